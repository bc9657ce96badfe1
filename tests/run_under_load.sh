#!/usr/bin/env bash
# Runs the whole test suite of a build tree several times at once, for a few
# rounds, so that tests that lean on the clock, share a file name or a port
# between copies, or race under a busy machine show up.
#
#   tests/run_under_load.sh [BUILD_DIR]        # default: build/default
#
# Each round starts LOAD_COPIES (8) copies of `ctest --test-dir BUILD_DIR -j
# LOAD_JOBS` (8) at once, so up to 64 test processes run side by side, for
# LOAD_ROUNDS (3) rounds. LOAD_REGEX=RE passes -R RE to every ctest (only the
# tests it names), LOAD_BUSY=N adds N busy loops beside them for the run.
# Every copy's output is kept in LOAD_LOGS (default: a new folder under
# TMPDIR, named at the end). Prints, for every test that failed, how often and
# in which logs, and exits 1 if any did (2 on a usage error).
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${1:-$ROOT/build/default}
COPIES=${LOAD_COPIES:-8}
ROUNDS=${LOAD_ROUNDS:-3}
JOBS=${LOAD_JOBS:-8}
REGEX=${LOAD_REGEX:-}
BUSY=${LOAD_BUSY:-0}

if [ ! -f "$BUILD/CTestTestfile.cmake" ]; then
  echo "run_under_load: $BUILD is not a build tree with tests (build it first:" \
    "cmake --preset default && cmake --build --preset default)" >&2
  exit 2
fi
for n in "$COPIES" "$ROUNDS" "$JOBS" "$BUSY"; do
  case $n in '' | *[!0-9]*) echo "run_under_load: counts must be numbers" >&2; exit 2 ;; esac
done
LOGS=${LOAD_LOGS:-$(mktemp -d "${TMPDIR:-/tmp}/tarnel-load.XXXXXX")}
mkdir -p "$LOGS"

PIDS=()
BUSY_PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}" "${BUSY_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

for ((b = 0; b < BUSY; ++b)); do
  (while :; do :; done) &
  BUSY_PIDS+=($!)
done

args=(--test-dir "$BUILD" -j "$JOBS" --output-on-failure --no-tests=error)
[ -n "$REGEX" ] && args+=(-R "$REGEX")
started=$(date +%s)
for ((round = 1; round <= ROUNDS; ++round)); do
  PIDS=()
  for ((copy = 1; copy <= COPIES; ++copy)); do
    ctest "${args[@]}" > "$LOGS/round$round.copy$copy.log" 2>&1 &
    PIDS+=($!)
  done
  failed_copies=0
  for pid in "${PIDS[@]}"; do wait "$pid" || failed_copies=$((failed_copies + 1)); done
  PIDS=()
  echo "round $round of $ROUNDS: $failed_copies of $COPIES copies failed" \
    "($(($(date +%s) - started)) s so far)"
done

# ctest lists what failed after "The following tests FAILED:", one a line:
# "<tab>  42 - name (Failed)" (or Timeout, SEGFAULT, Subprocess aborted, ...).
summary=$LOGS/failed.txt
: > "$summary"
for log in "$LOGS"/round*.log; do
  sed -n '/^The following tests FAILED:/,$p' "$log" | grep -E '^[[:space:]]+[0-9]+ - ' |
    sed -E 's/^[[:space:]]+[0-9]+ - //' | while IFS= read -r line; do
      printf '%s\t%s\n' "$line" "$(basename "$log")" >> "$summary"
    done
  # A copy that ended without its summary (killed, or ctest itself failed).
  if ! grep -q '^Total Test time' "$log"; then
    printf '%s\t%s\n' "(ctest ended without a summary)" "$(basename "$log")" >> "$summary"
  fi
done

runs=$((COPIES * ROUNDS))
if [ ! -s "$summary" ]; then
  echo "every test passed in all $runs runs of the suite ($COPIES at once, $ROUNDS rounds);" \
    "logs in $LOGS"
  exit 0
fi
echo "failures in $runs runs of the suite ($COPIES at once, $ROUNDS rounds); logs in $LOGS:"
cut -f 1 "$summary" | sort | uniq -c | sort -rn | while read -r count name; do
  where=$(awk -F '\t' -v n="$name" '$1 == n { print $2 }' "$summary" | sort -u | head -n 4 |
    tr '\n' ' ')
  printf '  %3d x %s   (%s)\n' "$count" "$name" "$where"
done
exit 1
