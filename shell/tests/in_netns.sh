#!/bin/sh
# Runs a command in a network namespace of its own (root only): the loopback
# and one local link, a veth pair whose both ends stay inside, holding a
# documentation address (192.0.2.10/24) so that the local service finds a LAN
# address. No route leads anywhere else, so nothing the command sends can
# leave the namespace.
#   in_netns.sh COMMAND [ARG...]
set -eu
exec unshare --net -- sh -c '
  set -e
  ip link set lo up
  ip link add lan0 type veth peer name lan1
  ip addr add 192.0.2.10/24 dev lan0
  ip link set lan0 up
  ip link set lan1 up
  exec "$@"' in_netns "$@"
