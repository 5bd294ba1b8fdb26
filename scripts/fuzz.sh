#!/usr/bin/env bash
# Builds the libFuzzer targets in the ASan+UBSan build (scripts/asan-build.sh,
# build-asan/, the one scripts/test.sh --sanitize tests) and runs each one
# briefly from its seeds (the folder fuzz/seeds/<name> beside its source). A
# crash or a broken property fails.
#   scripts/fuzz.sh                 every target, FUZZ_SECONDS (default 20) each
#   scripts/fuzz.sh tavrel_fuzz_knock
# New inputs a run finds stay in build-asan/fuzz-corpus/<target> for the next.
set -euo pipefail
cd "$(dirname "$0")/.."
export BUILD_DIR=${FUZZ_BUILD_DIR:-${BUILD_DIR:-build-asan}}
build_dir=$BUILD_DIR
seconds=${FUZZ_SECONDS:-20}
started=$SECONDS
rm -f "$build_dir/fuzz-tally"
if (($#)); then
  BUILD_TARGETS="$*" scripts/asan-build.sh
  targets=("$@")
else
  BUILD_TARGETS=fuzz_targets scripts/asan-build.sh
  mapfile -t targets < <(cmake --build "$build_dir" --target help | sed -n 's/^\(tavrel_fuzz_[a-z0-9_]*\):.*/\1/p' | sort -u)
fi
((${#targets[@]})) || { echo "no fuzz targets"; exit 1; }
echo "fuzz: built in $((SECONDS - started)) s"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The targets run side by side, one per core: each is one process on one
# thread, so a target gets the same CPU time as when they run one by one.
run_target() {
  local t=$1 exe corpus seeds=() d
  exe=$(find "$build_dir" -type f -name "$t" -perm -u+x | head -n1)
  corpus="$build_dir/fuzz-corpus/$t"
  mkdir -p "$corpus"
  for d in $(find -H pkg client-api shell -type d -path "*/fuzz/seeds/${t#tavrel_fuzz_}" 2>/dev/null); do seeds+=("$d"); done
  # The time-out per input is wall-clock time: generous, so that a machine
  # busy with other work never passes for a hang.
  "$exe" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=120 -print_final_stats=1 \
    -artifact_prefix="$build_dir/$t-" "$corpus" "${seeds[@]}" 2>"$build_dir/$t.log"
}
jobs=${JOBS:-$(nproc)}
declare -A running=()
failed=()
wait_one() {
  local pid t
  wait -n -p pid "${!running[@]}" && status=0 || status=$?
  t=${running[$pid]}
  unset "running[$pid]"
  if ((status)); then
    tail -n 60 "$build_dir/$t.log"
    echo "fuzz: $t FAILED"
    failed+=("$t")
  else
    echo "fuzz: $t ran ${seconds}s: $(grep -E '^stat::number_of_executed_units' "$build_dir/$t.log" || true)"
  fi
}
for t in "${targets[@]}"; do
  while ((${#running[@]} >= jobs)); do wait_one; done
  run_target "$t" &
  running[$!]=$t
done
while ((${#running[@]})); do wait_one; done
# Targets that ran clean, and those that failed, for CI's closing count.
echo "$((${#targets[@]} - ${#failed[@]})) ${#failed[@]} 0" >"$build_dir/fuzz-tally"
((${#failed[@]} == 0)) || { echo "fuzz: failed: ${failed[*]}"; exit 1; }
echo "fuzz: all targets ran clean ($((SECONDS - started)) s)"
