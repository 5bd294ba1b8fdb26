#!/usr/bin/env bash
# Sets up, builds and starts Tavrel on this machine: installs what is missing,
# builds the desktop shell (with the local service `client` beside it) and the
# reference controller when it is part of the tree, then starts them
# (scripts/start.sh: the demo controller, and as root the demo tunnel).
#   scripts/run.sh [shell arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/install-deps.sh
build_dir=${BUILD_DIR:-build}
jobs=${JOBS:-$(nproc)}
cmake -S . -B "$build_dir" -G Ninja >/dev/null
targets=(Tavrel)
# The whole list first, then the look: a reader that stops at its first match
# (grep -q) closes the pipe on ninja, whose end by SIGPIPE under pipefail
# would read as "no demo controller".
all_targets=$(ninja -C "$build_dir" -t targets all)
if [[ $'\n'$all_targets == *$'\n'tavrel-refctl:* ]]; then
  targets+=(tavrel-refctl)
fi
cmake --build "$build_dir" -j "$jobs" --target "${targets[@]}"

export TAVREL_DEPLOYMENT=${TAVREL_DEPLOYMENT:-$root/$build_dir/deployment.json}
if [ ! -f "$TAVREL_DEPLOYMENT" ]; then
  cmake --build "$build_dir" --target deployment >/dev/null
fi

export BUILD_DIR=$build_dir
exec scripts/start.sh "$@"
