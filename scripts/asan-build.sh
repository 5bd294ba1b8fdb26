#!/usr/bin/env bash
# The ASan+UBSan build in BUILD_DIR (default build-asan/): clang 16, every
# library also instrumented for fuzzing, so that the sanitizer tests
# (scripts/test.sh --sanitize) and the fuzz targets (scripts/fuzz.sh) come
# from one build. Without the shell, whose Qt libraries are not instrumented.
# BUILD_TARGETS as in scripts/build.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
# clang 15 or later: the error values use std::source_location.
if command -v clang++-16 >/dev/null; then cc=clang-16 cxx=clang++-16; else cc=clang cxx=clang++; fi
export CC=${SANITIZE_CC:-$cc} CXX=${SANITIZE_CXX:-$cxx}
export BUILD_DIR=${BUILD_DIR:-build-asan}
exec scripts/build.sh -DTAVREL_FUZZ=ON -DTAVREL_BUILD_BENCH=OFF -DTAVREL_BUILD_SHELL=OFF "$@"
