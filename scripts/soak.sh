#!/usr/bin/env bash
# Long runs that stay out of the default test run: the soak sizes of the
# tests that have one (TAVREL_SOAK=1), then the live tests many times in a
# row. Uses an existing build (BUILD_DIR, default build/; build-asan/ for a
# sanitizer build).
#   scripts/soak.sh            both
#   scripts/soak.sh sizes      2,000 controller checks (one by one and 50 in
#                              flight), 10,000 dials, 200 rounds of probes
#   scripts/soak.sh repeats    the live tests REPEATS (default 30) times each
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
what=${1:-all}
jobs=${JOBS:-4}

soak_tests='WirelaceClient\.EveryDialOnAThreadPoolEnds|ControllerSync\.|CheckPingTCP\.ProbesAtOnceOnAThreadPool|GatewayOperations\.PingOnAThreadPoolGivesTheSameFiguresEveryTime|WebsocketBacklog\.'
# The tests that drive the real sidecar program against the reference controller.
live_tests='AccountTest\.|AppsTest\.|LoginTest\.|Selection\.|ControllerSync\.|GatewaysOverWebsocket\.|ClientTest\.'

if [ "$what" = all ] || [ "$what" = sizes ]; then
  TAVREL_SOAK=1 ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --timeout 1800 -R "$soak_tests"
fi
if [ "$what" = all ] || [ "$what" = repeats ]; then
  ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --timeout 150 -R "$live_tests" \
    --repeat "until-fail:${REPEATS:-30}"
fi
