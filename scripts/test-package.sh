#!/usr/bin/env bash
# The Debian packages from start to end, as an administrator meets them:
#   scripts/test-package.sh [DIR]        (DIR: build-deb unless given)
# builds them with dpkg-buildpackage from a clean copy of the tree
# (scripts/build-deb.sh DIR), checks them with lintian (an error or a warning
# fails), installs the version before them through apt and upgrades it to
# them, tries the installed programs (here, and Debian's smoke tests in
# debian/tests with autopkgtest), then removes and purges them, checking what
# each step leaves. The version before is these packages repacked with a
# lower version number.
# Needs root or sudo, as it installs the packages system-wide; refuses to run
# where a kvtrn5 package is installed already.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-deb}
packages=(kvtrn5 kvtrn5-server kvtrn5-tango python3-kvtrn5)
programs=(kvtrn5 kvtrn5-demo kvtrn5-sim kvtrn5-server kvtrn5-tango)

source scripts/as-root.sh
source scripts/wait-for.sh
# lintian; hardening-check (devscripts); man; autopkgtest; unshare (util-linux).
scripts/install-deps.sh lintian devscripts man-db autopkgtest util-linux

installed() { dpkg-query -W -f='${Status}\n' "$1" 2>/dev/null | grep -q "install ok installed"; }
known() { [ -n "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -v not-installed)" ]; }
for package in "${packages[@]}"; do
  if known "$package"; then
    echo "test-package: $package is on this machine ($(dpkg-query -W -f='${Status}' "$package")); this test" \
      "installs, upgrades and purges it: purge it first (sudo apt purge ${packages[*]})" >&2
    exit 2
  fi
done

passed=0
failed=0
pass() { passed=$((passed + 1)); echo "ok - $*"; }
fail() { failed=$((failed + 1)); echo "FAIL - $*" >&2; }
check() {  # check DESCRIPTION COMMAND...: passes when the command succeeds
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}

work=$(mktemp -d)
chmod 755 "$work"
# The programs tried keep their settings and journals here, not in a home.
export XDG_CONFIG_HOME=$work/config XDG_STATE_HOME=$work/state
# What a service instance would have made, for the upgrade and purge to find.
state_dirs=(/var/lib/kvtrn5-server /var/lib/private/kvtrn5-server /var/lib/kvtrn5-tango /var/lib/private/kvtrn5-tango)
wants=/etc/systemd/system/multi-user.target.wants
enabled_units=("$wants/kvtrn5-server@ttyUSB0.service" "$wants/kvtrn5-tango@lab1.service")
wants_made=no
[ -d "$wants" ] || wants_made=yes
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    if kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid"; fi
  done
  local left=()
  for package in "${packages[@]}"; do known "$package" && left+=("$package"); done
  if [ ${#left[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get purge -y -qq "${left[@]}" >/dev/null 2>&1 || true
  fi
  "${as_root[@]}" rm -rf "${state_dirs[@]}" "${enabled_units[@]}"
  if [ $wants_made = yes ]; then "${as_root[@]}" rmdir --ignore-fail-on-non-empty "$wants" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'echo "test-package: a command failed at line $LINENO" >&2' ERR


# apt on local package files. A maintainer script that called systemctl or
# deb-systemd-invoke where systemd does not run would leave a line in
# $work/systemd-calls: these stand-ins come first on PATH.
fake_bin=$work/fake-bin
mkdir -p "$fake_bin"
for tool in systemctl deb-systemd-invoke; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$work/systemd-calls" >"$fake_bin/$tool"
  chmod 755 "$fake_bin/$tool"
done
apt_get() {
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive PATH="$fake_bin:$PATH" apt-get -y -q "$@" \
    </dev/null >"$work/apt.log" 2>&1 || {
    cat "$work/apt.log" >&2
    echo "test-package: apt-get $* failed" >&2
    exit 1
  }
}
version_of() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null; }
status_of() { dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null | tr -d ' '; }

# --- The packages --------------------------------------------------------------
started=$SECONDS
scripts/build-deb.sh "$dir"
echo "test-package: the packages took $((SECONDS - started)) s to build"
dir=$(cd "$dir" && pwd)
version=$(dpkg-deb -f "$dir"/kvtrn5_*.deb Version)
upstream=${version%-*}
debs=()
for package in "${packages[@]}"; do
  deb=("$dir/${package}_${version}"_*.deb)
  if [ -f "${deb[0]}" ]; then debs+=("${deb[0]}"); else fail "no package $package was built"; fi
done
[ $failed -eq 0 ] || exit 1

# Every tag down to the informational ones is shown; an error or a warning
# fails.
if lintian -I --fail-on error,warning "$dir"/kvtrn5_"${version}"_*.changes >"$dir/lintian.log" 2>&1; then
  pass "lintian has no error and no warning"
else
  fail "lintian:"
fi
grep -v "running with root privileges" "$dir/lintian.log" || true

summaries=$(for deb in "${debs[@]}"; do dpkg-deb -f "$deb" Description | sed -n 1p; done)
check "each package has a summary of its own" test "$(sort -u <<<"$summaries" | wc -l)" -eq ${#debs[@]}

depends_of() { dpkg-deb -f "$dir/${1}_${version}"_*.deb Depends; }
depends_on() { [[ ", $(depends_of "$1")," == *", $2"[\ ,]* ]]; }
for library in libqt6core6 libqt6gui6 libqt6widgets6 libqt6serialport6; do
  check "kvtrn5 depends on $library" depends_on kvtrn5 "$library"
done
check "kvtrn5-tango depends on libtango9" depends_on kvtrn5-tango libtango9
for package in kvtrn5 kvtrn5-server python3-kvtrn5; do
  check "$package does not depend on Tango" eval '[[ "$(depends_of '"$package"')" != *libtango* ]]'
done
python_minor=$(/usr/bin/python3 -c 'import sys; print(f"{sys.version_info[0]}.{sys.version_info[1]}")')
check "python3-kvtrn5 depends on the python3 $python_minor it is built for" \
  eval '[[ "$(depends_of python3-kvtrn5)" == *"python3 (>= $python_minor~)"* && "$(depends_of python3-kvtrn5)" == *"python3 (<< "* ]]'

# --- The version before, installed, then upgraded ----------------------------
previous=${upstream}~previous
mkdir -p "$work/previous"
for deb in "${debs[@]}"; do
  tree=$work/previous/tree
  rm -rf "$tree"
  dpkg-deb -R "$deb" "$tree"
  sed -i "s/^Version: .*/Version: $previous/" "$tree/DEBIAN/control"
  dpkg-deb -b "$tree" "$work/previous/$(basename "${deb/_${version}_/_${previous}_}")" >/dev/null
done
rm -rf "$work/previous/tree"
apt_get install "$work"/previous/*.deb
for package in "${packages[@]}"; do
  check "apt installs $package $previous" test "$(version_of "$package")" = "$previous"
done

# What an administrator and the services leave between the two: settings of
# their own, an instance enabled, a service's state (systemd keeps that of a
# DynamicUser service under /var/lib/private and links it from /var/lib).
for service in kvtrn5-server kvtrn5-tango; do
  echo "# set here" | "${as_root[@]}" tee -a "/etc/default/$service" >/dev/null
done
"${as_root[@]}" mkdir -p "$wants"
"${as_root[@]}" ln -sf /lib/systemd/system/kvtrn5-server@.service "${enabled_units[0]}"
"${as_root[@]}" ln -sf /lib/systemd/system/kvtrn5-tango@.service "${enabled_units[1]}"
for instance in kvtrn5-server/ttyUSB0 kvtrn5-tango/lab1; do
  "${as_root[@]}" mkdir -p "/var/lib/private/$instance" "/var/lib/$(dirname "$instance")"
  echo '{}' | "${as_root[@]}" tee "/var/lib/private/$instance/settings.json" >/dev/null
  "${as_root[@]}" ln -sfn "../private/$instance" "/var/lib/$instance"
done

apt_get install "${debs[@]}"
for package in "${packages[@]}"; do
  check "apt upgrades $package to $version" test "$(version_of "$package")" = "$version"
done
for service in kvtrn5-server kvtrn5-tango; do
  check "the upgrade keeps the administrator's /etc/default/$service" grep -qx "# set here" "/etc/default/$service"
  check "/etc/default/$service is a conffile" grep -qx "/etc/default/$service" "/var/lib/dpkg/info/$service.conffiles"
done
check "the upgrade keeps the services' state" \
  test -f /var/lib/kvtrn5-server/ttyUSB0/settings.json -a -f /var/lib/kvtrn5-tango/lab1/settings.json

# --- What they installed ---------------------------------------------------------
listed=$(dpkg -L "${packages[@]}")
for file in /usr/bin/kvtrn5 /usr/bin/kvtrn5-demo /usr/bin/kvtrn5-sim /usr/bin/kvtrn5-server /usr/bin/kvtrn5-tango \
            /lib/systemd/system/kvtrn5-server@.service /lib/systemd/system/kvtrn5-tango@.service \
            /etc/default/kvtrn5-server /etc/default/kvtrn5-tango \
            /usr/share/applications/kvtrn5.desktop /usr/share/applications/kvtrn5-demo.desktop \
            /usr/share/icons/hicolor/256x256/apps/kvtrn5.png /usr/share/kvtrn5/KAVRO_logo.ico \
            /usr/share/doc/kvtrn5/README.md /usr/share/doc/kvtrn5-server/remote.md \
            /usr/share/doc/kvtrn5-tango/tango.md /usr/share/doc/python3-kvtrn5/python.md; do
  check "installed $file" eval 'grep -qx "$file" <<<"$listed" && [ -e "$file" ]'
done
check "installed the Python module in /usr/lib/python3/dist-packages" \
  grep -qE '^/usr/lib/python3/dist-packages/kvtrn5\.cpython-[^/]*\.so$' <<<"$listed"
module=$(grep -E '^/usr/lib/python3/dist-packages/kvtrn5\.cpython-[^/]*\.so$' <<<"$listed" || true)

for program in "${programs[@]}"; do
  check "$program finds all its libraries" eval '! ldd "/usr/bin/$program" | grep "not found"'
  # As a packaging build runs them: no display.
  check "$program --version says $program $upstream" \
    test "$(env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb "$program" --version)" = "$program $upstream"
  check "man knows $program" test "$(man -w "$program")" = "/usr/share/man/man1/$program.1.gz"
  check "man $program shows its options" \
    grep -qE "^ +(-h, )?--help( |\$)" <<<"$(MANPAGER=cat MANWIDTH=80 man "$program" 2>/dev/null)"
done
# Plugins Qt loads at run time, which no linker sees: the desktop platform
# and the reader of the window icon.
for plugin in platforms/libqxcb.so imageformats/libqico.so; do
  check "the Qt plugin $plugin comes with the dependencies" grep -q "/qt6/plugins/$plugin\$" <<<"$(dpkg -L libqt6gui6)"
done

# The flags dpkg-buildflags gives reach every program and the module: PIE,
# the stack protector, fortified functions, relro and bindnow. Not control
# flow integrity, which Debian 12 cannot give: its C start files carry no
# IBT/SHSTK marks, so no program linked there has them, whatever its flags.
for binary in "${programs[@]/#//usr/bin/}" $module; do
  if hardening-check --nocfprotection "$binary" >"$work/hardening.txt" 2>&1; then
    pass "hardening-check $binary"
  else
    fail "hardening-check $binary: $(grep -v ': yes' "$work/hardening.txt")"
  fi
done

# --- Desktop entries and units -----------------------------------------------------
entry=/usr/share/applications/kvtrn5-demo.desktop
check "the demo's desktop entry starts the installed demo" grep -qx 'Exec=/usr/bin/kvtrn5-demo' "$entry"
check "the demo's desktop entry starts it where its icon is" \
  test -f "$(sed -n 's/^Path=//p' "$entry")/KAVRO_logo.ico"
unit=/lib/systemd/system/kvtrn5-server@.service
check "the server's unit starts it on its instance's port, with a settings file in its state folder" \
  grep -q '^ExecStart=/usr/bin/kvtrn5-server --port /dev/%I .*--settings %S/kvtrn5-server/%i/settings.json ' "$unit"
check "the server's unit has that state folder made for it" grep -qx 'StateDirectory=kvtrn5-server/%i' "$unit"
unit=/lib/systemd/system/kvtrn5-tango@.service
check "the Tango unit starts the server by its instance name, with a settings file in its state folder" \
  grep -q '^ExecStart=/usr/bin/kvtrn5-tango --settings %S/kvtrn5-tango/%i/settings.json .*%i -ORBendPoint ${KVTRN5_ENDPOINT}$' \
  "$unit"
check "the Tango unit has that state folder made for it" grep -qx 'StateDirectory=kvtrn5-tango/%i' "$unit"
# systemd reads the units as it would start an instance: options, commands,
# the manual pages they name.
if command -v systemd-analyze >/dev/null; then
  for unit in kvtrn5-server@ttyUSB0 kvtrn5-tango@lab1; do
    if systemd-analyze verify "$unit.service" >"$work/verify.txt" 2>&1 && ! grep -q . "$work/verify.txt"; then
      pass "systemd-analyze verify $unit"
    else
      fail "systemd-analyze verify $unit: $(cat "$work/verify.txt")"
    fi
  done
fi

# --- The simulator and the server, as installed --------------------------------
check "kvtrn5-sim --help" grep -q "^Usage: kvtrn5-sim" <<<"$(kvtrn5-sim --help)"
: >"$work/sim.out"
kvtrn5-sim --speedup 100 >>"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
pids+=("$sim_pid")
sim_port() { [[ $(head -n 1 "$work/sim.out") =~ ^/dev/pts/[0-9]+$ ]]; }
if ! wait_for 10 sim_port; then
  fail "kvtrn5-sim printed no pseudo-terminal: $(cat "$work/sim.out" "$work/sim.err")"
  exit 1
fi
port=$(head -n 1 "$work/sim.out")
pass "kvtrn5-sim serves on $port"

# A server keeps what clients set in its --settings file: a service, started
# again, finds the limits set before.
ask_server() {  # ask_server LINE: sends the line to the server, prints the answer
  kvtrn5-server --port "$port" --remote-listen 127.0.0.1:0 --no-journal --settings "$work/service/settings.json" \
    >"$work/server.out" 2>&1 &
  local server_pid=$!
  pids+=("$server_pid")
  server_ready() { grep -qs "Device Connected!" "$work/server.out"; }
  if ! wait_for 20 server_ready; then
    echo "kvtrn5-server did not connect: $(cat "$work/server.out")"
    kill -KILL "$server_pid"
    return
  fi
  local tcp_port
  tcp_port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$work/server.out")
  /usr/bin/python3 -I - "$tcp_port" "$1" <<'PYTHON' 2>&1 || true
import socket
import sys
with socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20) as s:
    s.sendall(sys.argv[2].encode() + b"\n")
    print(s.makefile().readline().strip())
PYTHON
  kill -TERM "$server_pid"
  local status=0
  wait "$server_pid" || status=$?
  [ $status -eq 0 ] || echo "kvtrn5-server exited with $status on SIGTERM"
}
mkdir -m 700 "$work/service"
answer=$(ask_server "*IDN?;:MOT1:MOVE 30;*OPC?;STEP?;:MOT1:LIM -10,30;LIM?")
check "kvtrn5-server answers a client, moves Motor1 and ends cleanly ($answer)" \
  test "$answer" = "KAVRO,KV-TRN5,0,$upstream;1;3148;-10.0,30.0"
answer=$(ask_server "MOT1:LIM?")
check "kvtrn5-server started again keeps the limits set before ($answer)" test "$answer" = "-10.0,30.0"
kill -TERM "$sim_pid"
sim_gone() { ! kill -0 "$sim_pid" 2>/dev/null; }
if wait_for 10 sim_gone; then
  status=0
  wait "$sim_pid" || status=$?
  check "kvtrn5-sim ends cleanly on SIGTERM" test $status -eq 0
else
  fail "kvtrn5-sim still runs 10 s after SIGTERM"
fi

# --- Debian's smoke tests ------------------------------------------------------------
# On this machine (the null runner), with the packages installed above: they
# satisfy the tests' dependencies as they are.
if "${as_root[@]}" autopkgtest --no-built-binaries "$dir/src/kvtrn5-$version" -- null \
  >"$dir/autopkgtest.log" 2>&1; then
  pass "autopkgtest: the smoke tests pass ($(grep -E '^[a-z-]+ +PASS' "$dir/autopkgtest.log" | sort -u |
    awk '{print $1}' | paste -sd ' '))"
else
  cat "$dir/autopkgtest.log" >&2
  fail "autopkgtest (its output is in $dir/autopkgtest.log)"
fi

# --- The services' maintainer scripts where systemd runs ------------------------------
# In a mount namespace of their own, /run/systemd/system exists (systemd's
# sign that it runs) and systemctl and deb-systemd-invoke write down what
# they were asked.
calls_under_systemd() {  # calls_under_systemd SCRIPT ARGUMENT...
  rm -f "$work/systemd-calls"
  "${as_root[@]}" unshare --mount --propagation private env PATH="$fake_bin:$PATH" sh -c \
    'mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system && exec "$@"' sh "$@" >/dev/null
  cat "$work/systemd-calls" 2>/dev/null | tr '\n' ';' || true
}
if "${as_root[@]}" unshare --mount true 2>/dev/null; then
  check "no maintainer script called systemctl where systemd does not run" test ! -s "$work/systemd-calls"
  for service in kvtrn5-server kvtrn5-tango; do
    scripts=/var/lib/dpkg/info/$service
    reload="systemctl --system daemon-reload;"
    calls=$(calls_under_systemd "$scripts.postinst" configure "")
    check "$service.postinst on a first install reloads systemd's units ($calls)" test "$calls" = "$reload"
    calls=$(calls_under_systemd "$scripts.postinst" configure "$previous")
    check "$service.postinst on an upgrade restarts the running instances ($calls)" \
      test "$calls" = "${reload}deb-systemd-invoke try-restart $service@*.service;"
    calls=$(calls_under_systemd "$scripts.prerm" remove)
    check "$service.prerm stops the instances before a removal ($calls)" \
      test "$calls" = "deb-systemd-invoke stop $service@*.service;"
    calls=$(calls_under_systemd "$scripts.prerm" upgrade "$version")
    check "$service.prerm leaves the instances running for an upgrade ($calls)" test -z "$calls"
    calls=$(calls_under_systemd "$scripts.postrm" remove)
    check "$service.postrm reloads systemd's units after a removal ($calls)" test "$calls" = "$reload"
  done
else
  echo "test-package: no mount namespaces here (unshare); the maintainer scripts are not tried under systemd"
fi
rm -f "$work/systemd-calls"

# --- Removed, then purged -------------------------------------------------------------
apt_get remove "${packages[@]}"
for package in "${packages[@]}"; do
  check "apt removes $package" eval '! installed "$package"'
done
# A package with no conffiles is gone with its removal; the services keep
# theirs until purged.
for package in kvtrn5 python3-kvtrn5; do
  check "the removal leaves nothing of $package for a purge" eval '! known "$package"'
done
for package in kvtrn5-server kvtrn5-tango; do
  check "the removal keeps the conffiles of $package" test "$(status_of "$package")" = rc
done
for program in "${programs[@]}"; do
  check "the removal takes /usr/bin/$program" test ! -e "/usr/bin/$program"
done
for service in kvtrn5-server kvtrn5-tango; do
  check "the removal leaves the administrator's /etc/default/$service" grep -qx "# set here" "/etc/default/$service"
done
check "the removal leaves the services' state" \
  test -f /var/lib/kvtrn5-server/ttyUSB0/settings.json -a -f /var/lib/kvtrn5-tango/lab1/settings.json

apt_get purge kvtrn5-server kvtrn5-tango
for package in "${packages[@]}"; do
  check "apt purges $package" eval '! known "$package"'
done
for path in /etc/default/kvtrn5-server /etc/default/kvtrn5-tango "${state_dirs[@]}" "${enabled_units[@]}"; do
  check "the purge takes $path" test ! -e "$path" -a ! -L "$path"
done
left=$(while read -r path; do [ -e "$path" ] && [ ! -d "$path" ] && echo "$path"; done <<<"$listed" || true)
check "nothing the packages installed is left${left:+: $left}" test -z "$left"
check "no maintainer script called systemctl where systemd does not run" test ! -s "$work/systemd-calls"

echo "test-package: $passed passed, $failed failed"
[ $failed -eq 0 ]
