#!/usr/bin/env bash
# Starts the built Tavrel (scripts/run.sh installs and builds first, then
# comes here). With no $DISPLAY the shell runs on a private Xvfb display with
# a tray host. When the reference controller is part of the build it runs as
# the local demo controller until the shell ends, on the same ports every run.
#
# Run as root on a machine with wireguard-go, the demo gateway is a real
# WireGuard peer: a gateway namespace holds wireguard-go with the tunnel
# address 10.0.0.1 and, with the V2Ray core installed, a V2Ray VLESS server
# for the TCP transport (testing/netns/tvr-gateway, the tunnel test's
# gateway); a window namespace holds the shell, its helpers and the demo
# controller, and a veth pair joins the two. The tunnel's interface,
# addresses and routes and the window side's resolver file all stay inside
# those namespaces, so the machine's own network is left as it was. The keys
# and the V2Ray user id are made for this run only.
#
# Everything made here (namespaces, veths, processes, files) goes when this
# script ends: at the shell's own end, on Ctrl-C, on SIGTERM or when its
# terminal closes. The shell runs in a session and process group of its own,
# which every program it starts stays in (the local service, the tunnel
# helpers, the web engine's processes); ending that group ends them all, with
# the namespaces or without them, as root or not.
#
#   scripts/start.sh [shell arguments...]
# Environment: BUILD_DIR (default build), TAVREL_DEPLOYMENT.
set -euo pipefail
# The programs run in a directory of their own: a deployment named relative
# to where this was called is named in full first.
if [ -n "${TAVREL_DEPLOYMENT:-}" ]; then
  TAVREL_DEPLOYMENT=$(realpath -m -- "$TAVREL_DEPLOYMENT")
fi
cd "$(dirname "$0")/.."
root=$PWD
build=${BUILD_DIR:-build}
case $build in /*) ;; *) build=$root/$build ;; esac

export TAVREL_DEPLOYMENT=${TAVREL_DEPLOYMENT:-$build/deployment.json}
shell_binary=$build/shell/Tavrel
refctl=$build/testing/controller/tavrel-refctl
netns=$root/testing/netns/tvr-netns
gateway=$root/testing/netns/tvr-gateway
demo_data=$root/testing/controller/demo-pages.json
for f in "$shell_binary" "$TAVREL_DEPLOYMENT"; do
  [ -e "$f" ] || { echo "start.sh: $f is missing (scripts/run.sh builds it)" >&2; exit 1; }
done

run_dir=$(mktemp -d "${TMPDIR:-/tmp}/tavrel-run.XXXXXX")
pids=()
namespaces=()
shell_pid=

# Ends the process group $1, the shell's (its id is the shell's process id):
# asks every member to end, collects the shell, gives the others 5 s and then
# kills what is left. A program that made a group of its own would not be
# reached; none of the shell's helpers does, and in the namespaces their
# removal ends whatever is inside anyway.
end_group() {
  local group=$1 i
  # An interrupt before the shell made its group finds only the shell.
  kill -TERM -- "-$group" 2>/dev/null || kill -TERM "$group" 2>/dev/null || true
  wait "$group" 2>/dev/null || true
  for ((i = 0; i < 50; i++)); do
    kill -0 -- "-$group" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL -- "-$group" 2>/dev/null || true
  for ((i = 0; i < 20; i++)); do
    kill -0 -- "-$group" 2>/dev/null || return 0
    sleep 0.1
  done
}

cleanup() {
  # A second Ctrl-C must not cut the removal short.
  trap '' INT TERM HUP
  local i
  # The shell first, with all it started: the local service and the tunnel
  # helpers outlive a shell that did not quit from its tray.
  [ -z "$shell_pid" ] || end_group "$shell_pid"
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  # Removing a namespace ends what still runs inside it: the gateway's
  # wireguard-go and V2Ray server, and the window side's wireguard-go, which
  # runs on its own once the tunnel helper brought it up.
  for ((i = ${#namespaces[@]} - 1; i >= 0; i--)); do
    "$netns" del "${namespaces[i]}" || true
  done
  rm -rf "$run_dir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

if [ -z "${DISPLAY:-}" ]; then
  exec 3>"$run_dir/display"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >"$run_dir/xvfb.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$run_dir/display" ] && break; sleep 0.1; done
  exec 3>&-
  export DISPLAY=":$(tr -d '\n' <"$run_dir/display")"
  trayer --edge top --align right --widthtype request --height 32 --SetDockType true >/dev/null 2>&1 &
  pids+=($!)
  echo "No display was set: Tavrel runs on the private display $DISPLAY (Xvfb, with a tray host)."
  echo "  Look at it:  DISPLAY=$DISPLAY import -window root /tmp/tavrel-screen.png"
fi

# Why the demo tunnel cannot come up on this machine; nothing when it can.
tunnel_unavailable() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "not run as root (the demo gateway and the tunnel need network namespaces of their own)"
    return
  fi
  local tool
  for tool in wireguard-go wg wg-quick ip nsenter python3; do
    command -v "$tool" >/dev/null 2>&1 || { echo "$tool is not installed"; return; }
  done
  [ -x "$netns" ] || { echo "$netns is missing"; return; }
  # The window runs in a network namespace of its own: it reaches a local
  # display through the display's socket file, never over the network.
  local number
  if [[ $DISPLAY =~ ^(unix)?:([0-9]+)(\.[0-9]+)?$ ]]; then
    number=${BASH_REMATCH[2]}
  else
    echo "the display $DISPLAY is not a local one, which the window's namespace cannot reach"
    return
  fi
  [ -S "/tmp/.X11-unix/X$number" ] || echo "the display $DISPLAY has no socket file /tmp/.X11-unix/X$number"
}

# Makes the gateway and window namespaces, the gateway (fresh keys; the V2Ray
# server when the core is installed) and the organisation file whose "Demo
# gateway" hands the client its real texts. Sets window_ns, gateway_ns,
# gateway_tunnel, v2ray and data.
demo_tunnel() {
  window_ns=tvd$$w
  gateway_ns=tvd$$g
  "$netns" add "$window_ns"
  namespaces+=("$window_ns")
  "$netns" add "$gateway_ns"
  namespaces+=("$gateway_ns")
  v2ray=
  if command -v v2ray >/dev/null 2>&1; then
    v2ray=1
    "$gateway" up "$run_dir" "$window_ns" "$gateway_ns"
  else
    "$gateway" up --no-v2ray "$run_dir" "$window_ns" "$gateway_ns"
  fi

  data=$run_dir/organisation.json
  # The demo organisation with its first gateway's texts read from the files
  # the gateway script wrote; every other gateway, and all else, as the demo
  # has them. Answers the gateway's tunnel address.
  gateway_tunnel=$(python3 - "$demo_data" "$data" "$("$gateway" layout)" "$v2ray" <<'EOF'
import json
import sys

demo, out, layout, v2ray = sys.argv[1:5]
layout = json.loads(layout)
with open(demo, encoding='utf-8') as f:
    gateways = json.load(f)['gateways']
gateway = next(g for g in gateways if g['id'] == 1)
gateway.pop('config', None)
gateway['configFile'] = 'client-wg.conf'
gateway.pop('vlessCfg', None)
if v2ray:
    gateway['vlessCfgFile'] = 'v2ray-client.json'
else:
    # Nothing would answer a V2Ray client: the page starts none.
    gateway['vlessCfg'] = ''
gateway['endPoint'] = f"Endpoint = {layout['wireGateway']}:{layout['wgPort']}"
with open(out, 'w', encoding='utf-8') as f:
    json.dump({'extends': demo, 'gateways': gateways}, f, ensure_ascii=False)
print(layout['gatewayTunnel'])
EOF
  )
}

# Runs a program inside the window namespace when there is one, in the run's
# own directory: the local service writes its working files (dll.log,
# access.log, servers) where it starts, and they go with the run. Called as a
# background job: the job becomes the program, so $! is its process id.
in_window() {
  cd "$run_dir"
  if [ -n "${window_ns:-}" ]; then
    exec "$netns" exec "$window_ns" "$@"
  fi
  exec "$@"
}

data=$demo_data
window_ns=
if [ ! -x "$refctl" ]; then
  echo "Demo controller: none, this build has no $refctl (scripts/run.sh builds it); the window starts without it and without the demo tunnel."
else
  why=$(tunnel_unavailable)
  if [ -z "$why" ]; then
    demo_tunnel
  else
    echo "Demo tunnel: not set up, $why; the tunnel status of the gateway account stays 连接中."
  fi

  # Its default ports are the same on every run, so the address saved in the
  # window last time answers again; only while another program holds one
  # does it serve on a free one, and say so.
  in_window "$refctl" --addr 127.0.0.1 --deployment "$TAVREL_DEPLOYMENT" --data "$data" \
    >"$run_dir/refctl.out" 2>"$run_dir/refctl.err" &
  pids+=($!)
  for _ in $(seq 100); do grep -q '"listening"' "$run_dir/refctl.out" 2>/dev/null && break; sleep 0.1; done
  if grep -q '"listening"' "$run_dir/refctl.out"; then
    echo "Demo controller (tavrel-refctl) on 127.0.0.1: $(head -n1 "$run_dir/refctl.out")"
    # Written before the line above.
    grep -m1 '^tavrel-refctl: another program holds ' "$run_dir/refctl.err" || true
    echo "  In the window: 设置 → 控制器设置 → 添加控制器, enter its control address, go back and press 下一步."
    echo "  Log in as demo / Demo1234 (other accounts: testing/controller/demo-data.json)."
  else
    echo "The demo controller did not start:" >&2
    cat "$run_dir/refctl.err" >&2
  fi
fi
if [ -n "$window_ns" ]; then
  echo "Demo tunnel: a WireGuard gateway (wireguard-go, tunnel address $gateway_tunnel) in the network namespace $gateway_ns;"
  echo "  the window, its helpers and the demo controller in $window_ns. Log in as gateway / Demo1234: the status reads 已连接."
  echo "  Ping through the tunnel:  $netns exec $window_ns ping -I tavrel $gateway_tunnel"
  if [ -n "$v2ray" ]; then
    echo "  Over TCP too: the tray's 隧道协议切换 → TCP协议 carries it through V2Ray (a VLESS server in $gateway_ns), UDP协议 back."
  else
    echo "  Over UDP only: no V2Ray core is installed (Debian package v2ray), so after the tray's TCP协议 it stays 连接中."
  fi
fi

# Chromium's sandbox refuses to run as root.
if [ "$(id -u)" -eq 0 ]; then
  export QTWEBENGINE_DISABLE_SANDBOX=1
fi
echo "Starting Tavrel (logs in ${XDG_DATA_HOME:-$HOME/.local/share}/com.morlek.dev/logs)."
# In the background and waited for, so an interrupt stops everything at once.
# setsid (no rights needed) gives it a session and process group of its own:
# a background job of this script is no group leader, so setsid makes the
# group at once without a fork, and the group's id is the shell's process id.
in_window setsid "$shell_binary" "$@" &
shell_pid=$!
status=0
wait "$shell_pid" || status=$?
exit "$status"
