#!/bin/sh
# Runs a test in a network namespace of its own, where the only interface is
# a loopback holding two documentation addresses besides 127.0.0.1:
# 192.0.2.1 stands for this machine's address on the lab network, 192.0.2.2
# for another machine. Nothing the test sends can leave the namespace.
# Exit status 77 (skipped) where namespaces cannot be made.
#   in_netns.sh TEST [ARGUMENT]...
if ! unshare --user --map-root-user --net true 2>/dev/null; then
  echo "skipped: this machine does not let a test make a network namespace (unshare -rn failed);" \
       "the test would need addresses other than loopback"
  exit 77
fi
exec unshare --user --map-root-user --net sh -c '
  if ! ip link set lo up || ! ip addr add 192.0.2.1/32 dev lo || ! ip addr add 192.0.2.2/32 dev lo; then
    echo "skipped: cannot give the namespace its addresses (is iproute2 installed?)"
    exit 77
  fi
  exec "$@"' in_netns "$@"
