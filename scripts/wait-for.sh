# Sourced: wait_for SECONDS COMMAND [ARG...] polls until the command
# succeeds, at most SECONDS; it fails when the time is up.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -ge $deadline ] && return 1
    sleep 0.05
  done
}
