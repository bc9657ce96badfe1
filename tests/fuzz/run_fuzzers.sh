#!/usr/bin/env bash
# Builds the parser's libFuzzer targets with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer in build/fuzz, then runs each one for a bounded
# time, starting from its seed corpus in tests/fuzz/corpus/<target>.
#
#   tests/fuzz/run_fuzzers.sh [seconds per target, default 60] [target ...]
#
# New inputs go to build/fuzz/corpus/<target>, crashing ones to
# build/fuzz/artifacts/<target>/. Exits non-zero when any target fails.
set -uo pipefail
cd "$(dirname "$0")/../.."

seconds=${1:-60}
shift $(($# > 0 ? 1 : 0))
build=build/fuzz
cc=${FUZZ_CC:-clang}
cxx=${FUZZ_CXX:-clang++}

cc=$(command -v "$cc") && cxx=$(command -v "$cxx") || { echo "no $cc / $cxx" >&2; exit 1; }
# A tree configured with another compiler is configured afresh: CMake would
# otherwise drop the options below along with its cache.
if [[ -f "$build/CMakeCache.txt" ]] &&
  [[ "$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")" != "$cxx" ]]; then
  rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
fi
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DTARNEL_SANITIZE=address,undefined -DTARNEL_FUZZ=ON >/dev/null || exit 1
cmake --build "$build" --target tarnel_fuzzers -j "$(nproc)" >/dev/null || exit 1

# Longest input per target: texts up to past the 65535-byte link limit, small
# fixed-size work for the byte and path helpers, a compressed body for zlib.
max_len_of() {
  case "$1" in
    byte_parser_fuzz | path_parser_fuzz | tokens_fuzz) echo 4096 ;;
    zlib_decompress_fuzz) echo 65536 ;;
    # A server's answers: headers, redirect hops and a body of several chunks.
    engine_turn_fuzz) echo 70000 ;;
    # The split's choices and one script per connection (a head at most 4 KiB).
    engine_split_fuzz) echo 8192 ;;
    *) echo 70000 ;;
  esac
}

# Longest a single input may run: a split download's stalls and refusals
# each hold it up a little, up to its 24 scripted connections.
timeout_of() {
  case "$1" in
    engine_split_fuzz) echo 40 ;;
    *) echo 10 ;;
  esac
}

targets=("$@")
if ((${#targets[@]} == 0)); then
  for f in tests/fuzz/*_fuzz.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi

failed=0
for t in "${targets[@]}"; do
  # Absolute paths: a target may change its working directory while it runs.
  bin="$PWD/$build/tests/fuzz/$t"
  work="$PWD/$build/corpus/$t"
  artifacts="$PWD/$build/artifacts/$t/"
  log="$build/$t.log"
  mkdir -p "$work" "$artifacts"
  # A hang counts as a failure too: no single input may take longer.
  "$bin" "$work" "$PWD/tests/fuzz/corpus/$t" -max_total_time="$seconds" -max_len="$(max_len_of "$t")" \
    -timeout="$(timeout_of "$t")" -rss_limit_mb=2048 -artifact_prefix="$artifacts" -print_final_stats=1 \
    >"$log" 2>&1
  rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  if ((rc == 0)); then
    echo "$t: ${runs:-?} executions, no crash"
  else
    failed=1
    echo "$t: FAILED (exit $rc) after ${runs:-?} executions; see $log and $artifacts"
    grep -m 5 -E "ERROR|SUMMARY|check failed" "$log" | sed 's/^/  /'
  fi
done
exit $failed
