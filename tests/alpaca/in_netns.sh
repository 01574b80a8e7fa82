#!/bin/sh
# Runs the command in a private network namespace with loopback only, so the
# test's servers and datagrams cannot reach (or be reached from) any network.
# Exit 77 (skipped) where namespaces cannot be made.
if ! unshare -n true 2>/dev/null; then
  echo "in_netns: no private network namespace here (needs root or user namespaces)" >&2
  exit 77
fi
exec unshare -n sh -c 'ip link set lo up && exec "$@"' in_netns "$@"
