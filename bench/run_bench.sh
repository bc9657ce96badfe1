#!/usr/bin/env bash
# Measures tarndown beside curl and wget on loopback, and the engine's own
# transfer loop (design_limit), in one run, and prints one table of figures
# and ratios. Absolute times drift on shared machines; the ratios, taken from
# runs that alternate in the same minute, are what to compare.
#
#   bench/run_bench.sh              full run (1 GiB, medians of 5)
#   BENCH_QUICK=1 bench/run_bench.sh   smoke test (smaller sizes, 3 runs)
#
# Other knobs: BENCH_RUNS, BENCH_SKIP_BUILD=1, TARNDOWN=/path/to/tarndown,
# BENCH_OUT=FILE (also write the table there). Everything happens on
# 127.0.0.1 in a scratch folder in RAM (/dev/shm, else TMPDIR), which is
# removed at exit together with nginx and anything else the script started.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
TOOLS=$ROOT/bench/tools
QUICK=${BENCH_QUICK:-0}

if [ "$QUICK" = 1 ]; then
  RUNS=${BENCH_RUNS:-3}
  BIG_MIB=128        # one large download
  MANY_MIB=2         # each of the 64 at once
  SLOW_SECONDS=8     # how long the trickled downloads last
  FAIR_RUNS=1
  MICRO_MIN_TIME=0.05
else
  RUNS=${BENCH_RUNS:-5}
  BIG_MIB=1024
  MANY_MIB=10
  SLOW_SECONDS=25
  FAIR_RUNS=3
  MICRO_MIN_TIME=0.3
fi
MANY_N=64
SLOW_N=10
SLOW_KIB_PER_S=100

log() { printf '[bench %s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }

# --- tools -------------------------------------------------------------------

need_tools() {
  local missing=()
  command -v curl >/dev/null || missing+=(curl)
  command -v wget >/dev/null || missing+=(wget)
  command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || missing+=(nginx)
  [ -x /usr/bin/time ] || missing+=(time)
  command -v openssl >/dev/null || missing+=(openssl)
  command -v python3 >/dev/null || missing+=(python3)
  command -v cmp >/dev/null || missing+=(diffutils)
  if [ ${#missing[@]} -gt 0 ]; then
    log "installing ${missing[*]}"
    local sudo=
    [ "$(id -u)" = 0 ] || sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
  fi
  PATH=$PATH:/usr/sbin
}

build() {
  if [ "${BENCH_SKIP_BUILD:-0}" = 1 ]; then return; fi
  log "building (bench preset, and tarndown with the release preset)"
  (cd "$ROOT" && cmake --preset bench >/dev/null && cmake --build --preset bench >/dev/null)
  (cd "$ROOT" && cmake --preset release >/dev/null && cmake --build --preset release --target tarndown >/dev/null)
}

# --- scratch folder, nginx and clean-up ----------------------------------------

WORK=
BG_PIDS=()
cleanup() {
  local pid
  for pid in "${BG_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${BG_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  if declare -F nginx_stop >/dev/null; then nginx_stop || true; fi
  if [ -n "$WORK" ] && [ -d "$WORK" ]; then rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

make_scratch() {
  local base=/dev/shm
  [ -d "$base" ] && [ -w "$base" ] || base=${TMPDIR:-/tmp}
  WORK=$(mktemp -d "$base/tarnel-bench.XXXXXX")
  chmod 755 "$WORK"  # nginx's workers read the files as another user
  mkdir -p "$WORK/www/m" "$WORK/www/slow" "$WORK/out" "$WORK/home" "$WORK/cwd" "$WORK/tmp"
  export TMPDIR=$WORK/tmp
  RAW=$WORK/raw.tsv
  : > "$RAW"
}

make_files() {
  log "making test files in RAM ($BIG_MIB MiB, $MANY_N x $MANY_MIB MiB, $SLOW_N trickled)"
  head -c "$((BIG_MIB << 20))" /dev/urandom > "$WORK/www/big.bin"
  local i
  for i in $(seq -w 1 "$MANY_N"); do
    head -c "$((MANY_MIB << 20))" /dev/urandom > "$WORK/www/m/f$i.bin"
  done
  for i in $(seq -w 1 "$SLOW_N"); do
    head -c "$((SLOW_KIB_PER_S * SLOW_SECONDS * 1024))" /dev/urandom > "$WORK/www/slow/s$i.bin"
  done
  BIG_BYTES=$((BIG_MIB << 20))
}

start_nginx() {
  # shellcheck source=../tests/support/nginx.sh
  source "$ROOT/tests/support/nginx.sh"
  mkdir -p "$WORK/nginx"
  ln -s "$WORK/www" "$WORK/nginx/www"
  cat > "$WORK/nginx/extra.conf" <<CONF
location /slow/ { limit_rate ${SLOW_KIB_PER_S}k; }
CONF
  nginx_start "$WORK/nginx" || { log "nginx did not start"; cat "$WORK/nginx/error.log" >&2; exit 1; }
  HTTP=http://127.0.0.1:$NGINX_HTTP_PORT
  HTTPS=https://127.0.0.1:$NGINX_HTTPS_PORT
  log "nginx on ports $NGINX_HTTP_PORT (http) and $NGINX_HTTPS_PORT (https)"
}

# --- running one measured command -----------------------------------------------

# measure CASE TOOL [measure.py options] -- COMMAND...: runs the command and
# appends "CASE<TAB>TOOL<TAB>fields" to the raw results.
measure() {
  local case=$1 tool=$2
  shift 2
  local line
  line=$(python3 "$TOOLS/measure.py" "$@" | tail -n 1)
  printf '%s\t%s\t%s\n' "$case" "$tool" "$line" >> "$RAW"
  LAST=$line
}

# Adds a field to the last result line.
note() { sed -i '$ s/$/ '"$1"'/' "$RAW"; }

# tarndown runs with its home and current folder in the scratch folder, where
# it keeps its two database files; they are removed before every run. Its
# standard output (progress and "saved" lines) is taken in by measure().
fresh_cwd() { rm -f "$WORK/cwd/VXDownload.db" "$WORK/cwd/VXDownDone.db"; }

same_file() { cmp -s "$1" "$2" && echo 1 || echo 0; }

# --- 1 and 2: one large download -------------------------------------------------

one_large() {
  local scheme=$1 base=$2 round tool out order
  local tools=(tarndown curl wget)
  [ "$scheme" = http ] && tools+=(design_limit)
  log "$scheme: $BIG_MIB MiB, $RUNS alternating rounds of ${tools[*]}"
  for round in $(seq 1 "$RUNS"); do
    # Rotate the order every round, so that no tool always runs first.
    order=("${tools[@]:$(((round - 1) % ${#tools[@]}))}" "${tools[@]:0:$(((round - 1) % ${#tools[@]}))}")
    for tool in "${order[@]}"; do
      out=$WORK/out/big.$tool
      rm -f "$out"
      case $tool in
        tarndown)
          fresh_cwd
          measure "big_$scheme" tarndown --cwd "$WORK/cwd" -- \
            env HOME="$WORK/home" SSL_CERT_FILE="$NGINX_CA" "$TARNDOWN" get "$base/big.bin" -o "$out" ;;
        curl)
          measure "big_$scheme" curl -- curl -s --cacert "$NGINX_CA" -o "$out" "$base/big.bin" ;;
        wget)
          measure "big_$scheme" wget -- wget -q --ca-certificate="$NGINX_CA" -O "$out" "$base/big.bin" ;;
        design_limit)
          measure "big_$scheme" design_limit -- \
            "$DESIGN_LIMIT" 127.0.0.1 "$NGINX_HTTP_PORT" /big.bin "$out" ;;
      esac
      # Every output of the first round is compared with the source.
      if [ "$round" = 1 ]; then note "same=$(same_file "$WORK/www/big.bin" "$out")"; fi
      note "bytes=$BIG_BYTES"
      rm -f "$out"
    done
  done
}

# --- 3: many at once ---------------------------------------------------------------

# many_one TOOL: one run of all the small downloads at once, compared with the
# sources afterwards.
many_one() {
  local tool=$1 dir=$WORK/out/many.$1 i ok=1
  rm -rf "$dir" && mkdir -p "$dir"
  if [ "$tool" = tarndown ]; then
    fresh_cwd
    measure many tarndown --cwd "$WORK/cwd" -- \
      env HOME="$WORK/home" "$TARNDOWN" get "${MANY_LINKS[@]}" -d "$dir"
  else
    # curl draws its progress meter in parallel mode even with -s.
    measure many curl --cwd "$dir" --quiet -- curl -s --parallel --parallel-max "$MANY_N" "${MANY_CURL[@]}"
  fi
  for i in $(seq -w 1 "$MANY_N"); do
    cmp -s "$WORK/www/m/f$i.bin" "$dir/f$i.bin" || ok=0
  done
  note "same=$ok"
  rm -rf "$dir"
}

many_at_once() {
  log "$MANY_N downloads of $MANY_MIB MiB at once, $RUNS alternating rounds"
  local i round
  MANY_LINKS=()
  MANY_CURL=()
  for i in $(seq -w 1 "$MANY_N"); do
    MANY_LINKS+=("$HTTP/m/f$i.bin")
    MANY_CURL+=(-o "f$i.bin" "$HTTP/m/f$i.bin")
  done
  for round in $(seq 1 "$RUNS"); do
    if [ $((round % 2)) = 1 ]; then
      many_one tarndown && many_one curl
    else
      many_one curl && many_one tarndown
    fi
  done
}

# --- 4: fairness -------------------------------------------------------------------

fairness() {
  log "fairness: one fast download alone and beside $SLOW_N trickled at ${SLOW_KIB_PER_S} KiB/s"
  local slow=() i round dir limit=$((SLOW_SECONDS + 40))
  for i in $(seq -w 1 "$SLOW_N"); do slow+=("$HTTP/slow/s$i.bin"); done
  for round in $(seq 1 "$FAIR_RUNS"); do
    # tarndown alone, then the same download as the last of eleven in one
    # tarndown, where every task takes its turns under the engine's one lock.
    dir=$WORK/out/fair && rm -rf "$dir" && mkdir -p "$dir"
    fresh_cwd
    measure fair_alone tarndown --cwd "$WORK/cwd" --first-byte "$dir/big.bin" \
      --complete "$dir/big.bin" "$BIG_BYTES" --timeout "$limit" -- \
      env HOME="$WORK/home" "$TARNDOWN" get "$HTTP/big.bin" -d "$dir"
    note "bytes=$BIG_BYTES"
    rm -rf "$dir" && mkdir -p "$dir"
    fresh_cwd
    measure fair_beside tarndown --cwd "$WORK/cwd" --first-byte "$dir/big.bin" \
      --complete "$dir/big.bin" "$BIG_BYTES" --stop-when-complete --timeout "$limit" -- \
      env HOME="$WORK/home" "$TARNDOWN" get "${slow[@]}" "$HTTP/big.bin" -d "$dir"
    note "bytes=$BIG_BYTES"
    note "fast_bytes_at_end=$(stat -c %s "$dir/big.bin" 2>/dev/null || echo 0)"

    # curl: each download its own process, beside ten trickled ones in another.
    rm -rf "$dir" && mkdir -p "$dir"
    measure fair_alone curl --first-byte "$dir/big.bin" --complete "$dir/big.bin" "$BIG_BYTES" -- \
      curl -s -o "$dir/big.bin" "$HTTP/big.bin"
    note "bytes=$BIG_BYTES"
    rm -rf "$dir" && mkdir -p "$dir"
    local args=()
    for i in $(seq -w 1 "$SLOW_N"); do args+=(-o "$dir/s$i.bin" "$HTTP/slow/s$i.bin"); done
    curl -s --parallel --parallel-max "$SLOW_N" "${args[@]}" 2>/dev/null &
    local slow_pid=$!
    BG_PIDS+=("$slow_pid")
    sleep 2  # the trickles are under way
    measure fair_beside curl --first-byte "$dir/big.bin" --complete "$dir/big.bin" "$BIG_BYTES" -- \
      curl -s -o "$dir/big.bin" "$HTTP/big.bin"
    note "bytes=$BIG_BYTES"
    kill "$slow_pid" 2>/dev/null || true
    wait "$slow_pid" 2>/dev/null || true
    rm -rf "$dir"
  done
}

# --- 5: start-up -------------------------------------------------------------------

start_up() {
  log "start-up: time to the first body byte, $RUNS rounds"
  local scheme base round out line ttfb
  for scheme in http https; do
    base=$HTTP && [ "$scheme" = https ] && base=$HTTPS
    for round in $(seq 1 "$RUNS"); do
      out=$WORK/out/start.bin
      rm -f "$out"
      fresh_cwd
      measure "start_$scheme" tarndown --cwd "$WORK/cwd" --first-byte "$out" -- \
        env HOME="$WORK/home" SSL_CERT_FILE="$NGINX_CA" "$TARNDOWN" get "$base/m/f01.bin" -o "$out"
      rm -f "$out"
      # curl's own figure, and the same outside view as tarndown's.
      line=$(python3 "$TOOLS/measure.py" --first-byte "$out" -- \
        curl -s --cacert "$NGINX_CA" -o "$out" -w '%{time_starttransfer}\n' "$base/m/f01.bin")
      ttfb=$(printf '%s\n' "$line" | head -n 1)
      printf 'start_%s\tcurl\t%s starttransfer=%s\n' "$scheme" "$(printf '%s\n' "$line" | tail -n 1)" \
        "$ttfb" >> "$RAW"
      rm -f "$out"
    done
  done
}

# --- 6: micro-benchmarks -------------------------------------------------------------

micro() {
  log "micro-benchmarks"
  "$MICRO" --benchmark_min_time="$MICRO_MIN_TIME" --benchmark_format=console \
    --benchmark_out="$WORK/micro.json" --benchmark_out_format=json >/dev/null 2>&1 || true
}

# --- main ---------------------------------------------------------------------------

need_tools
build
BUILD=$ROOT/build/bench
DESIGN_LIMIT=$BUILD/bench/tools/design_limit
MICRO=$BUILD/bench/micro/tarnel_micro
if [ -z "${TARNDOWN:-}" ]; then
  TARNDOWN=$ROOT/build/release/host/tarndown
  [ -x "$TARNDOWN" ] || TARNDOWN=$BUILD/host/tarndown
fi
for bin in "$DESIGN_LIMIT" "$MICRO" "$TARNDOWN"; do
  [ -x "$bin" ] || { log "missing $bin"; exit 1; }
done

make_scratch
make_files
start_nginx
started=$(date +%s)
one_large http "$HTTP"
one_large https "$HTTPS"
many_at_once
fairness
start_up
micro
log "measured in $(($(date +%s) - started)) s"

python3 "$TOOLS/report.py" --raw "$RAW" --micro "$WORK/micro.json" --runs "$RUNS" \
  --big-mib "$BIG_MIB" --many "$MANY_N" --many-mib "$MANY_MIB" --slow "$SLOW_N" \
  --cores "$(nproc)" ${BENCH_OUT:+--out "$BENCH_OUT"}
