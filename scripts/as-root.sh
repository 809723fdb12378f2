# Sourced: sets the array as_root to the prefix that runs a command as root
# (empty when root already, sudo otherwise); fails when neither is possible.
if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null; then
  as_root=(sudo)
else
  echo "$(basename "$0"): this needs root or sudo" >&2
  exit 1
fi
