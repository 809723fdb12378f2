#!/usr/bin/env bash
# Makes the Debian package from a build tree that has been built, installs it
# on this machine and tries the installed programs:
#   scripts/test-package.sh BUILD_DIR        (e.g. build-test, after ./test)
# Needs root or sudo, as it installs the package system-wide. Removes it again
# at the end unless a kvtrn5 package was installed before.
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
cd "$(dirname "$0")/.."
dir=$(cd "$1" && pwd)
if [ ! -f "$dir/CPackConfig.cmake" ]; then
  echo "test-package: $dir has no CPackConfig.cmake; configure and build it first (scripts/build.sh $1)" >&2
  exit 2
fi

# cpack finds the run-time dependencies with dpkg-shlibdeps and file.
scripts/install-deps.sh dpkg-dev file

source scripts/as-root.sh

passed=0
failed=0
pass() { passed=$((passed + 1)); echo "ok - $*"; }
fail() { failed=$((failed + 1)); echo "FAIL - $*" >&2; }

work=$(mktemp -d)
# The programs tried keep their settings here, not in this user's home.
export XDG_CONFIG_HOME=$work/config
sim_pid=
tango_pid=
was_installed=no
if dpkg-query -W -f='${Status}' kvtrn5 2>/dev/null | grep -q "install ok installed"; then
  was_installed=yes
fi
tango_was_installed=no
if dpkg-query -W -f='${Status}' kvtrn5-tango 2>/dev/null | grep -q "install ok installed"; then
  tango_was_installed=yes
fi
cleanup() {
  for pid in "$tango_pid" "$sim_pid"; do
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid"; fi
  done
  if [ "$tango_was_installed" = no ] && dpkg-query -W kvtrn5-tango >/dev/null 2>&1; then
    DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get remove -y -qq kvtrn5-tango >/dev/null
  fi
  if [ "$was_installed" = no ] && dpkg-query -W kvtrn5 >/dev/null 2>&1; then
    DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get remove -y -qq kvtrn5 >/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Polls until the command succeeds, at most $1 seconds.
wait_for() {
  local bound=$1
  shift
  local deadline=$((SECONDS + bound))
  until "$@"; do
    [ $SECONDS -ge $deadline ] && return 1
    sleep 0.05
  done
}

# --- The package -------------------------------------------------------------
rm -f "$dir"/kvtrn5_*.deb "$dir"/kvtrn5-tango_*.deb
if ! cpack --config "$dir/CPackConfig.cmake" -B "$dir" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  echo "test-package: cpack failed" >&2
  exit 1
fi
debs=("$dir"/kvtrn5_*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  echo "test-package: expected one kvtrn5_*.deb in $dir, found: ${debs[*]}" >&2
  exit 1
fi
deb=${debs[0]}
echo "Made $deb"

depends=$(dpkg-deb -f "$deb" Depends)
for library in libqt6core6 libqt6gui6 libqt6widgets6 libqt6serialport6; do
  if [[ ", $depends," == *", $library "* || ", $depends," == *", $library,"* ]]; then
    pass "the package depends on $library"
  else
    fail "the package does not depend on $library (Depends: $depends)"
  fi
done
if [[ ", $depends," == *", python3 (>= "* ]]; then
  pass "the package depends on python3 for its Python module"
else
  fail "the package does not depend on python3 (Depends: $depends)"
fi

# apt takes a local package by a path with a slash; --reinstall replaces an
# installed copy of the same version.
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --reinstall "$deb" >"$work/apt.log" 2>&1 || {
  cat "$work/apt.log" >&2
  echo "test-package: apt-get install $deb failed" >&2
  exit 1
}
pass "apt-get installs $(basename "$deb")"

# --- What it installed ---------------------------------------------------------
listed=$(dpkg -L kvtrn5)
for file in /usr/bin/kvtrn5 /usr/bin/kvtrn5-demo /usr/bin/kvtrn5-sim /usr/bin/kvtrn5-server \
            /usr/lib/systemd/system/kvtrn5-server@.service \
            /usr/share/applications/kvtrn5.desktop /usr/share/applications/kvtrn5-demo.desktop \
            /usr/share/icons/hicolor/256x256/apps/kvtrn5.png /usr/share/kvtrn5/KAVRO_logo.ico; do
  if grep -qx "$file" <<<"$listed" && [ -e "$file" ]; then pass "installed $file"; else fail "$file is not installed"; fi
done
for program in kvtrn5 kvtrn5-demo kvtrn5-sim kvtrn5-server; do
  if missing=$(ldd "/usr/bin/$program" | grep "not found"); then
    fail "$program lacks libraries: $missing"
  else
    pass "$program finds all its libraries"
  fi
done
# Plugins Qt loads at run time, which no linker sees: the desktop platform
# and the reader of the window icon.
for plugin in platforms/libqxcb.so imageformats/libqico.so; do
  if dpkg -L libqt6gui6 | grep -q "/qt6/plugins/$plugin\$"; then
    pass "the Qt plugin $plugin comes with the dependencies"
  else
    fail "no dependency ships the Qt plugin $plugin"
  fi
done

# --- The Python module ------------------------------------------------------------
if grep -qE '^/usr/lib/python3/dist-packages/kvtrn5\.cpython-[^/]*\.so$' <<<"$listed"; then
  pass "installed the Python module in /usr/lib/python3/dist-packages"
else
  fail "the Python module is not installed in /usr/lib/python3/dist-packages"
fi
# Isolated (-I): no PYTHONPATH, no user site, not the working directory; and
# that is outside the source tree.
cat >"$work/module_check.py" <<'PYTHON'
import kvtrn5

assert kvtrn5.__file__.startswith("/usr/lib/python3/dist-packages/"), kvtrn5.__file__
with kvtrn5.Simulator(speedup=1000) as sim:
    with kvtrn5.Motor(sim.port, 3, ["TS-HLQ", "RBX-ONK", "TS-HLQ"], settle_wait=0) as m:
        m.run(0, 30.0)
    assert sim.eeprom == [3148, 0, 0], sim.eeprom
print("kvtrn5", kvtrn5.__version__, "moved Motor1 by 30 degrees")
PYTHON
if (cd "$work" && env -u LD_PRELOAD timeout 60 /usr/bin/python3 -I module_check.py) >"$work/module.out" 2>&1; then
  pass "/usr/bin/python3 imports kvtrn5 from the package and moves a simulated Motor1"
else
  fail "the installed Python module does not work: $(cat "$work/module.out")"
fi

# --- The window's command line, read before any display is needed --------------
version=$(dpkg-deb -f "$deb" Version)
if [ "$(env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb kvtrn5 --version)" = "kvtrn5 $version" ]; then
  pass "kvtrn5 --version"
else
  fail "kvtrn5 --version did not print kvtrn5 $version"
fi

# --- The simulator ---------------------------------------------------------------
if kvtrn5-sim --help >"$work/sim-help.txt" && grep -q "^Usage: kvtrn5-sim" "$work/sim-help.txt"; then
  pass "kvtrn5-sim --help"
else
  fail "kvtrn5-sim --help did not show its usage and exit 0"
fi

kvtrn5-sim >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
sim_port() { local line; line=$(head -n 1 "$work/sim.out"); [[ $line =~ ^/dev/pts/[0-9]+$ ]]; }
if wait_for 10 sim_port && [ -c "$(head -n 1 "$work/sim.out")" ]; then
  pass "kvtrn5-sim serves on $(head -n 1 "$work/sim.out")"
else
  fail "kvtrn5-sim printed no pseudo-terminal: $(cat "$work/sim.out" "$work/sim.err")"
fi
kill -TERM "$sim_pid"
# The shell reaps its child when it ends and keeps the status for wait.
sim_gone() { ! kill -0 "$sim_pid" 2>/dev/null; }
if wait_for 10 sim_gone; then
  status=0
  wait "$sim_pid" || status=$?
  if [ $status -eq 0 ]; then pass "kvtrn5-sim ends cleanly on SIGTERM"; else fail "kvtrn5-sim exited with $status on SIGTERM"; fi
else
  fail "kvtrn5-sim still runs 10 s after SIGTERM"
fi
sim_pid=

# --- The remote control without a window -----------------------------------------
unit=/usr/lib/systemd/system/kvtrn5-server@.service
if grep -q '^ExecStart=/usr/bin/kvtrn5-server --port /dev/%I ' "$unit"; then
  pass "the service unit starts the installed kvtrn5-server on its instance's port"
else
  fail "the service unit does not start /usr/bin/kvtrn5-server --port /dev/%I"
fi
kvtrn5-sim --speedup 100 >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
if wait_for 10 sim_port; then
  kvtrn5-server --port "$(head -n 1 "$work/sim.out")" --remote-listen 127.0.0.1:0 --no-journal >"$work/server.out" 2>&1 &
  server_pid=$!
  server_ready() { grep -qs "Device Connected!" "$work/server.out"; }
  if wait_for 20 server_ready; then
    tcp_port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$work/server.out")
    answer=$(cd "$work" && timeout 30 /usr/bin/python3 -I -c "
import socket
with socket.create_connection(('127.0.0.1', $tcp_port), timeout=20) as s:
    s.sendall(b'*IDN?;:MOT1:MOVE 30;*OPC?;STEP?\\n')
    print(s.makefile().readline().strip())" 2>&1 || true)
    if [ "$answer" = "KAVRO,KV-TRN5,0,$(dpkg-query -W -f='${Version}' kvtrn5 | cut -d- -f1);1;3148" ]; then
      pass "kvtrn5-server answers a remote client and moves Motor1 ($answer)"
    else
      fail "kvtrn5-server answered '$answer'"
    fi
  else
    fail "kvtrn5-server did not connect: $(cat "$work/server.out")"
  fi
  kill -TERM "$server_pid"
  status=0
  wait "$server_pid" || status=$?
  if [ $status -eq 0 ]; then pass "kvtrn5-server stores and ends cleanly on SIGTERM"; else fail "kvtrn5-server exited with $status on SIGTERM"; fi
else
  fail "kvtrn5-sim printed no pseudo-terminal for the server check"
fi
kill -TERM "$sim_pid"
wait "$sim_pid" || true
sim_pid=

# --- The demo, started as its desktop entry starts it --------------------------------
entry=/usr/share/applications/kvtrn5-demo.desktop
read -ra exec_command <<<"$(sed -n 's/^Exec=//p' "$entry")"
start_dir=$(sed -n 's/^Path=//p' "$entry")
if [ -f "$start_dir/KAVRO_logo.ico" ]; then
  pass "the demo's desktop entry starts it where its icon is ($start_dir)"
else
  fail "the demo's desktop entry starts it in '$start_dir', which has no KAVRO_logo.ico"
fi
status=0
(cd "$start_dir" && QT_QPA_PLATFORM=offscreen timeout 120 "${exec_command[@]}" --self-test) \
  >"$work/demo.out" 2>"$work/demo.err" || status=$?
if [ $status -eq 0 ] && grep -q "self-test passed" "$work/demo.out"; then
  pass "kvtrn5-demo --self-test connects, moves Motor1 and closes"
else
  fail "kvtrn5-demo --self-test exited with $status: $(cat "$work/demo.err")"
fi
if grep -q "KAVRO_logo.ico" "$work/demo.err"; then
  fail "kvtrn5-demo did not find its icon: $(grep KAVRO_logo.ico "$work/demo.err")"
else
  pass "kvtrn5-demo finds its icon"
fi

# --- The Tango device server, a package of its own ------------------------------------
tango_debs=("$dir"/kvtrn5-tango_*.deb)
if [ -f "${tango_debs[0]}" ]; then
  tango_deb=${tango_debs[0]}
  if [[ "$depends" == *libtango* ]]; then
    fail "the desktop package depends on Tango (Depends: $depends)"
  else
    pass "the desktop package does not depend on Tango"
  fi
  if [[ "$(dpkg-deb -f "$tango_deb" Depends)" == *"libtango9 "* ]]; then
    pass "kvtrn5-tango depends on libtango9"
  else
    fail "kvtrn5-tango does not depend on libtango9: $(dpkg-deb -f "$tango_deb" Depends)"
  fi
  if DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --reinstall "$tango_deb" \
    >"$work/apt-tango.log" 2>&1; then
    pass "apt-get installs $(basename "$tango_deb")"
  else
    fail "apt-get install $tango_deb failed: $(cat "$work/apt-tango.log")"
  fi
  for file in /usr/bin/kvtrn5-tango /usr/lib/systemd/system/kvtrn5-tango@.service /etc/default/kvtrn5-tango \
              /usr/share/doc/kvtrn5-tango/tango.md; do
    if [ -e "$file" ]; then pass "installed $file"; else fail "$file is not installed"; fi
  done
  if grep -qx /etc/default/kvtrn5-tango /var/lib/dpkg/info/kvtrn5-tango.conffiles 2>/dev/null; then
    pass "/etc/default/kvtrn5-tango is a conffile, kept across upgrades"
  else
    fail "/etc/default/kvtrn5-tango is not marked a conffile"
  fi
  if grep -q '^ExecStart=/usr/bin/kvtrn5-tango .*%i -ORBendPoint ${KVTRN5_ENDPOINT}$' \
    /usr/lib/systemd/system/kvtrn5-tango@.service; then
    pass "the Tango service unit starts the installed server by its instance name, where it is told to listen"
  else
    fail "the Tango service unit does not start /usr/bin/kvtrn5-tango INSTANCE -ORBendPoint ..."
  fi
  if [ "$(kvtrn5-tango --version)" = "kvtrn5-tango $(dpkg-deb -f "$tango_deb" Version | cut -d- -f1)" ]; then
    pass "kvtrn5-tango --version"
  else
    fail "kvtrn5-tango --version printed '$(kvtrn5-tango --version)'"
  fi

  # Without a database, on loopback, driven by PyTango.
  kvtrn5-sim --speedup 100 >"$work/sim.out" 2>"$work/sim.err" &
  sim_pid=$!
  if wait_for 10 sim_port; then
    orb_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    kvtrn5-tango --port "$(head -n 1 "$work/sim.out")" --no-journal pkg -nodb \
      -dlist Kvtrn5Controller::pkg/kvtrn5/ctrl,Kvtrn5Motor::pkg/kvtrn5/m1 \
      -ORBendPoint "giop:tcp:127.0.0.1:$orb_port" >"$work/tango.out" 2>&1 &
    tango_pid=$!
    tango_ready() { grep -qs "kvtrn5-tango: serving" "$work/tango.out"; }
    if wait_for 20 tango_ready; then
      answer=$(cd "$work" && timeout 60 /usr/bin/python3 -I -c "
import time, tango
base = 'tango://127.0.0.1:$orb_port/pkg/kvtrn5/'
ctrl, m1 = tango.DeviceProxy(base + 'ctrl#dbase=no'), tango.DeviceProxy(base + 'm1#dbase=no')
ctrl.Connect()
while ctrl.state() != tango.DevState.ON:
    time.sleep(0.05)
m1.write_attribute('Position', 30.0)
while m1.state() != tango.DevState.ON:
    time.sleep(0.05)
print(m1.read_attribute('Steps').value)" 2>&1 || true)
      if [ "$answer" = "3148" ]; then
        pass "kvtrn5-tango serves a PyTango client and moves Motor1"
      else
        fail "kvtrn5-tango answered '$answer'"
      fi
    else
      fail "kvtrn5-tango did not start: $(cat "$work/tango.out")"
    fi
    kill -TERM "$tango_pid"
    status=0
    wait "$tango_pid" || status=$?
    tango_pid=
    if [ $status -eq 0 ]; then pass "kvtrn5-tango stores and ends cleanly on SIGTERM"; else fail "kvtrn5-tango exited with $status on SIGTERM"; fi
  else
    fail "kvtrn5-sim printed no pseudo-terminal for the Tango check"
  fi
  kill -TERM "$sim_pid"
  wait "$sim_pid" || true
  sim_pid=
fi

echo "test-package: $passed passed, $failed failed"
[ $failed -eq 0 ]
