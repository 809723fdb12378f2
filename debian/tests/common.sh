# Sourced by the tests: a folder of their own, and waiting on a condition.
work=${AUTOPKGTEST_TMP:-$(mktemp -d)}
sim_pid=
# The programs keep their settings and journals here, not in a home.
export XDG_CONFIG_HOME=$work/config XDG_STATE_HOME=$work/state

# The tests run in the source tree: wait_for polls a condition.
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/wait-for.sh"

# Starts kvtrn5-sim with the given options and sets sim_pid and sim_port,
# its pseudo-terminal.
start_simulator() {
  : >"$work/sim.out"
  kvtrn5-sim "$@" >>"$work/sim.out" &
  sim_pid=$!
  sim_port() { [[ $(head -n 1 "$work/sim.out") =~ ^/dev/pts/[0-9]+$ ]]; }
  if ! wait_for 10 sim_port; then
    echo "kvtrn5-sim printed no pseudo-terminal" >&2
    exit 1
  fi
  sim_port=$(head -n 1 "$work/sim.out")
}

# The version the programs report: the package's, without a Debian revision.
upstream_version() { dpkg-query -W -f='${Version}' "$1" | sed 's/-[^-]*$//'; }
