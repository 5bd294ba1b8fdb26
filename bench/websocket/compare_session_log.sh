#!/usr/bin/env bash
# Runs the websocket benchmark's scripted session against two `client`
# programs and compares their dll.log: the same lines in the same order. What
# differs between any two runs or builds is masked: the time, the source
# folder and line of each line, the port, the build's version and durations.
#   bench/websocket/compare_session_log.sh CLIENT_A CLIENT_B [BENCH]
set -euo pipefail
a=$1 b=$2
bench=${3:-build/bench/websocket/websocket_bench}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$bench" --session "$out/a.log" --client "$a" >/dev/null
"$bench" --session "$out/b.log" --client "$b" >/dev/null
mask() {
  sed -E 's/^time=[^ ]+ /time=T /; s/file="?[^ "]*\/(client-api|pkg)\/([^ ":]*):[0-9]+"?/file=\1\/\2:N/;
    s/127\.0\.0\.1:[0-9]+/127.0.0.1:P/g; s/SDK VERSION:[0-9a-f]+/SDK VERSION:V/; s/\([0-9.]+[µmn]?s\)/(D)/g' "$1"
}
mask "$out/a.log" >"$out/a.masked"
mask "$out/b.log" >"$out/b.masked"
echo "$(wc -l <"$out/a.masked") lines and $(wc -l <"$out/b.masked") lines"
if diff -u "$out/a.masked" "$out/b.masked"; then echo "same lines in the same order"; else exit 1; fi
