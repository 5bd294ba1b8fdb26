#!/bin/sh
# Runs one shell test apart from every other test of this machine, so that
# shell tests can run side by side (root only):
# - its own PID namespace, /proc showing only its processes: the page stops
#   the local service and the tunnel helpers by image name, and that must
#   only ever reach this test's own. What the test leaves running ends with it.
# - its own network namespace: the loopback and one local link, a veth pair
#   whose both ends stay inside, holding a documentation address
#   (192.0.2.10/24) so that the local service finds a LAN address. The port
#   the page picks for its local service (the first free one) cannot be
#   another test's, and no route leads anywhere else, so nothing the test
#   causes leaves the machine.
# - its own D-Bus session bus, without service activation: a shell never
#   meets the desktop's bus or another test's, and a test that wants a
#   Secret Service starts one (harness.mjs).
# Each test already has an X display of its own (Xvfb picks a free number).
# The namespace's first process only reaps: helpers the shell leaves behind
# are collected at once as they end, as a machine's init would, so no ended
# process still answers to its name. When the test ends, or the runner
# ends this script, the namespace and everything in it ends.
# Not for tests that make named network namespaces (testing/netns/tvr-netns):
# binding a mount namespace's handle, as that script does, fails now and then
# inside a mount namespace other than the machine's, and those names derive
# from process ids, which PID namespaces make alike.
#   isolated.sh COMMAND [ARG...]
set -eu
PATH=$PATH:/usr/sbin:/sbin
reaper='
  defined(my $test = fork) or die "fork: $!";
  if (!$test) { exec @ARGV or die "exec: $!" }
  while ((my $pid = waitpid(-1, 0)) > 0) {
    next if $pid != $test;
    exit($? & 127 ? 128 + ($? & 127) : $? >> 8);
  }
  exit 1;'
exec unshare --pid --fork --kill-child --mount-proc --net --propagation private -- perl -e "$reaper" sh -c '
  set -e
  ip link set lo up
  ip link add lan0 type veth peer name lan1
  ip addr add 192.0.2.10/24 dev lan0
  ip link set lan0 up
  ip link set lan1 up
  bus=$(mktemp -d)
  cat >"$bus/session.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  status=0
  dbus-run-session --config-file="$bus/session.conf" -- "$@" || status=$?
  rm -rf "$bus"
  exit "$status"' isolated "$@"
