#!/usr/bin/env bash
# Starts the built Tavrel (scripts/run.sh installs and builds first, then
# comes here). With no $DISPLAY the shell runs on a private Xvfb display with
# a tray host. When the reference controller is part of the build it runs as
# the local demo controller until the shell ends.
#
# Run as root on a machine with wireguard-go, the demo gateway is a real
# WireGuard peer: a gateway namespace holds wireguard-go with the tunnel
# address 10.0.0.1, a window namespace holds the shell, its helpers and the
# demo controller, and a veth pair joins the two. The tunnel's interface,
# addresses and routes and the window side's resolver file all stay inside
# those namespaces, so the machine's own network is left as it was. The keys
# are made for this run only. Everything made here (namespaces, veths,
# processes, files) goes when this script ends, also on Ctrl-C.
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
demo_data=$root/testing/controller/demo-pages.json
for f in "$shell_binary" "$TAVREL_DEPLOYMENT"; do
  [ -e "$f" ] || { echo "start.sh: $f is missing (scripts/run.sh builds it)" >&2; exit 1; }
done

# The demo tunnel's layout (the same as the tunnel test's).
wire_window=192.168.77.1/24
wire_gateway=192.168.77.2
wg_port=51820
gateway_tunnel=10.0.0.1
client_tunnel=10.0.0.2

run_dir=$(mktemp -d "${TMPDIR:-/tmp}/tavrel-run.XXXXXX")
pids=()
namespaces=()
cleanup() {
  # A second Ctrl-C must not cut the removal short.
  trap '' INT TERM
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  # Removing a namespace ends what still runs inside it: the local service
  # and the tunnel helpers (which outlive the shell by design) and the
  # gateway's wireguard-go.
  for ((i = ${#namespaces[@]} - 1; i >= 0; i--)); do
    "$netns" del "${namespaces[i]}" || true
  done
  rm -rf "$run_dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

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
  [ -x "$refctl" ] || { echo "this build has no demo controller"; return; }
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

# Makes the gateway and window namespaces, the gateway (fresh keys) and the
# organisation file whose "Demo gateway" hands the client its real
# configuration. Sets window_ns, gateway_ns and data.
demo_tunnel() {
  window_ns=tvd$$w
  gateway_ns=tvd$$g
  "$netns" add "$window_ns"
  namespaces+=("$window_ns")
  "$netns" add "$gateway_ns"
  namespaces+=("$gateway_ns")
  "$netns" link "$window_ns" "$wire_window" "$gateway_ns" "$wire_gateway/24"

  (umask 077 && wg genkey >"$run_dir/gateway.key" && wg genkey >"$run_dir/client.key")
  local gateway_public client_public
  gateway_public=$(wg pubkey <"$run_dir/gateway.key")
  client_public=$(wg pubkey <"$run_dir/client.key")
  # wireguard-go goes to the background once the interface exists; removing
  # the namespace ends it.
  "$netns" exec "$gateway_ns" env WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 \
    wireguard-go wg0 >"$run_dir/wireguard-go.log" 2>&1
  "$netns" exec "$gateway_ns" wg set wg0 private-key "$run_dir/gateway.key" listen-port "$wg_port" \
    peer "$client_public" allowed-ips "$client_tunnel/32"
  "$netns" exec "$gateway_ns" ip address add "$gateway_tunnel/24" dev wg0
  "$netns" exec "$gateway_ns" ip link set wg0 up

  # What the controller hands the client: only the keys the tunnel helper
  # keeps, and no DNS line, so no resolver file is rewritten anywhere.
  (
    umask 077
    printf '[Interface]\nPrivateKey = %s\nAddress = %s/32\n\n[Peer]\nPublicKey = %s\nAllowedIPs = %s[ProtectServer]\nEndpoint = %s:%s\n' \
      "$(<"$run_dir/client.key")" "$client_tunnel" "$gateway_public" "${gateway_tunnel%.*}.0/24" "$wire_gateway" "$wg_port" \
      >"$run_dir/client-wg.conf"
  )
  data=$run_dir/organisation.json
  # The demo organisation with its first gateway's configuration read from
  # that file; every other gateway, and all else, as the demo has them.
  python3 - "$demo_data" "$data" "Endpoint = $wire_gateway:$wg_port" <<'EOF'
import json
import sys

demo, out, end_point = sys.argv[1:4]
with open(demo, encoding='utf-8') as f:
    gateways = json.load(f)['gateways']
gateway = next(g for g in gateways if g['id'] == 1)
gateway.pop('config', None)
gateway['configFile'] = 'client-wg.conf'
gateway['endPoint'] = end_point
with open(out, 'w', encoding='utf-8') as f:
    json.dump({'extends': demo, 'gateways': gateways}, f, ensure_ascii=False)
EOF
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
if [ -x "$refctl" ]; then
  why=$(tunnel_unavailable)
  if [ -z "$why" ]; then
    demo_tunnel
  else
    echo "Demo tunnel: not set up, $why; the tunnel status of the gateway account stays 连接中."
  fi
fi

if [ -x "$refctl" ]; then
  in_window "$refctl" --addr 127.0.0.1 --deployment "$TAVREL_DEPLOYMENT" --data "$data" \
    >"$run_dir/refctl.out" 2>"$run_dir/refctl.err" &
  pids+=($!)
  for _ in $(seq 100); do grep -q '"listening"' "$run_dir/refctl.out" 2>/dev/null && break; sleep 0.1; done
  if grep -q '"listening"' "$run_dir/refctl.out"; then
    echo "Demo controller (tavrel-refctl) on 127.0.0.1: $(head -n1 "$run_dir/refctl.out")"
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
fi

# Chromium's sandbox refuses to run as root.
if [ "$(id -u)" -eq 0 ]; then
  export QTWEBENGINE_DISABLE_SANDBOX=1
fi
echo "Starting Tavrel (logs in ${XDG_DATA_HOME:-$HOME/.local/share}/com.morlek.dev/logs)."
# In the background and waited for, so an interrupt stops everything at once.
in_window "$shell_binary" "$@" &
shell_pid=$!
pids+=("$shell_pid")
status=0
wait "$shell_pid" || status=$?
exit "$status"
