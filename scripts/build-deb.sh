#!/usr/bin/env bash
# Builds the Debian packages as Debian builds them, with dpkg-buildpackage,
# from a clean copy of this tree:
#   scripts/build-deb.sh [DIR]          (DIR: build-deb unless given)
# The packages (kvtrn5, kvtrn5-server, kvtrn5-tango, python3-kvtrn5), their
# .changes and .buildinfo land in DIR; DIR/build.log has the build's output.
# The copy holds the tracked files and the new ones git does not ignore, as
# they are in the working tree. Installs the Build-Depends of debian/control
# that are missing (root or sudo needed then).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-deb}
top=$PWD

scripts/install-deps.sh dpkg-dev devscripts
if ! dpkg-checkbuilddeps >/dev/null 2>&1; then
  source scripts/as-root.sh
  "${as_root[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get build-dep -y -qq --no-install-recommends ./
fi

version=$(dpkg-parsechangelog -S Version)
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
# dpkg-buildpackage writes the packages beside the folder it builds in.
rm -rf "$dir/src"
src=$dir/src/kvtrn5-$version
mkdir -p "$src"
if git -C "$top" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git -C "$top" ls-files -z --cached --others --exclude-standard |
    tar -C "$top" --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -C "$src" -xf -
else
  tar -C "$top" --exclude='./build*' -cf - . | tar -C "$src" -xf -
fi

# The system's tools only, as on a Debian build machine; ccache, where it is
# installed, through its compiler links (a tree built again reuses what it
# compiled before). debhelper gives the build a home of its own, so the
# cache and its settings are named for it.
path=/usr/sbin:/usr/bin:/sbin:/bin
if [ -d /usr/lib/ccache ] && command -v ccache >/dev/null; then
  path=/usr/lib/ccache:$path
  export CCACHE_DIR=${CCACHE_DIR:-$(ccache -k cache_dir)}
  config=$(ccache -p | sed -n 's/^(\(\/[^)]*\)) .*/\1/p' | sort -u | sed -n 1p)
  if [ -n "$config" ]; then export CCACHE_CONFIGPATH=${CCACHE_CONFIGPATH:-$config}; fi
fi

rm -f "$dir"/*.deb "$dir"/*.changes "$dir"/*.buildinfo
started=$SECONDS
if ! (cd "$src" && env PATH="$path" DEB_BUILD_OPTIONS="nocheck ${DEB_BUILD_OPTIONS:-}" \
      dpkg-buildpackage -us -uc -b -j"$(nproc)") >"$dir/build.log" 2>&1; then
  tail -n 60 "$dir/build.log" >&2
  echo "build-deb: dpkg-buildpackage failed; the whole output is in $dir/build.log" >&2
  exit 1
fi
mv "$dir"/src/*.deb "$dir"/src/*.changes "$dir"/src/*.buildinfo "$dir"/
echo "build-deb: built in $((SECONDS - started)) s:"
ls -1 "$dir"/*.deb
