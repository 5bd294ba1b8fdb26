#!/usr/bin/env bash
# Sets up, builds and starts Tavrel on this machine: installs what is missing,
# builds the desktop shell (with the local service `client` beside it) and
# starts it. With no $DISPLAY the shell runs on a private Xvfb display with a
# tray host. When the reference controller is part of the tree it runs on
# 127.0.0.1 as the local demo controller until the shell ends.
#   scripts/run.sh [shell arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/install-deps.sh
build_dir=${BUILD_DIR:-build}
jobs=${JOBS:-$(nproc)}
cmake -S . -B "$build_dir" -G Ninja >/dev/null
targets=(Tavrel)
if ninja -C "$build_dir" -t targets all 2>/dev/null | grep -q '^tavrel-refctl:'; then
  targets+=(tavrel-refctl)
fi
cmake --build "$build_dir" -j "$jobs" --target "${targets[@]}"

export TAVREL_DEPLOYMENT=${TAVREL_DEPLOYMENT:-$root/$build_dir/deployment.json}
if [ ! -f "$TAVREL_DEPLOYMENT" ]; then
  cmake --build "$build_dir" --target deployment >/dev/null
fi

run_dir=$(mktemp -d "${TMPDIR:-/tmp}/tavrel-run.XXXXXX")
pids=()
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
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

refctl="$root/$build_dir/testing/controller/tavrel-refctl"
if [ -x "$refctl" ]; then
  "$refctl" --addr 127.0.0.1 --deployment "$TAVREL_DEPLOYMENT" --data "$root/testing/controller/demo-pages.json" \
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

# Chromium's sandbox refuses to run as root.
if [ "$(id -u)" -eq 0 ]; then
  export QTWEBENGINE_DISABLE_SANDBOX=1
fi
echo "Starting Tavrel (logs in ${XDG_DATA_HOME:-$HOME/.local/share}/com.morlek.dev/logs)."
# In the background and waited for, so an interrupt stops everything at once.
"$root/$build_dir/shell/Tavrel" "$@" &
shell_pid=$!
pids+=("$shell_pid")
status=0
wait "$shell_pid" || status=$?
exit "$status"
