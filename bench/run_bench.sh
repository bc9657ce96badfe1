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
# BENCH_OUT=FILE (also write the table there), BENCH_ONLY=CASE,... (run only
# these of large, many, fair, start, small, listed, micro, shaped, stalled, split, limit,
# window). Everything
# happens on 127.0.0.1, or for the shaped links on a veth pair into a network
# namespace the script makes, in a scratch folder in RAM (/dev/shm, else
# TMPDIR), which is removed at exit together with nginx, the namespace and
# anything else the script started.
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
LARGE_X=4            # the large download once more over this many connections
MANY_N=64
SLOW_N=10
SLOW_KIB_PER_S=100
if [ "$QUICK" = 1 ]; then
  SHAPED_MIB=2       # each of the 16 shaped downloads
  SHAPED_RUNS=1
  STALL_RUNS=1
else
  SHAPED_MIB=10
  SHAPED_RUNS=3
  STALL_RUNS=3
fi
SHAPED_N=16
SHAPED_MBIT=8
LISTED_KIB=16        # each file of the listed case
LISTED_SIZES="100 300 1000"  # links in one list; 300 is the case compared
LISTED_J=300         # aria2c -j and curl --parallel-max
LISTED_MAX=0
for n in $LISTED_SIZES; do [ "$n" -gt "$LISTED_MAX" ] && LISTED_MAX=$n; done        # each server port's rate (and ceiling)
STALL_N=4            # healthy downloads beside the stalled one
STALL_MIB=10
# One file from a server that limits each connection (nginx limit_rate):
# tarndown -x SPLIT_X against aria2c with as many connections, and curl.
SPLIT_X=8
SPLIT_KIB_PER_S=2048
if [ "$QUICK" = 1 ]; then
  SPLIT_MIB=32
  SPLIT_RUNS=1
else
  SPLIT_MIB=256
  SPLIT_RUNS=3
fi
# One connection of SLOWONE_X slowed to a tenth (bench/tools/paced_server.py,
# every connection at SPLIT_KIB_PER_S): tarndown -x and aria2c, with and
# without the slow one.
SLOWONE_X=8
if [ "$QUICK" = 1 ]; then SLOWONE_MIB=32; SLOWONE_RUNS=1; else SLOWONE_MIB=128; SLOWONE_RUNS=3; fi
# A speed limit: LIMIT_MIB at 1 MiB/s with --limit-rate 1M (tarndown, curl, wget).
if [ "$QUICK" = 1 ]; then LIMIT_MIB=4; LIMIT_RUNS=1; else LIMIT_MIB=10; LIMIT_RUNS=3; fi

# Every link is on 127.0.0.1 or in the script's own namespace: no proxy.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY

ALL_CASES="large many fair start small listed micro shaped stalled split slowone limit window"
ONLY=${BENCH_ONLY:-}
for c in ${ONLY//,/ }; do
  case " $ALL_CASES " in *" $c "*) ;; *) echo "BENCH_ONLY: unknown case $c (cases: $ALL_CASES)" >&2; exit 2 ;; esac
done
# want CASE: whether the case is to run this time.
want() { [ -z "$ONLY" ] || case ",$ONLY," in *",$1,"*) true ;; *) false ;; esac; }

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
  if want listed || want split || want slowone; then command -v aria2c >/dev/null || missing+=(aria2); fi
  if want listed; then
    command -v strace >/dev/null || missing+=(strace)
  fi
  if want shaped && [ "$(id -u)" = 0 ]; then
    { command -v ip >/dev/null || [ -x /usr/sbin/ip ] || [ -x /sbin/ip ]; } &&
      { command -v tc >/dev/null || [ -x /usr/sbin/tc ] || [ -x /sbin/tc ]; } || missing+=(iproute2)
  fi
  if [ ${#missing[@]} -gt 0 ]; then
    log "installing ${missing[*]}"
    local sudo=
    [ "$(id -u)" = 0 ] || sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
  fi
  PATH=$PATH:/usr/sbin:/sbin
}

build() {
  if [ "${BENCH_SKIP_BUILD:-0}" = 1 ]; then return; fi
  if want large || want micro || want window; then
    log "building (bench preset, and tarndown with the release preset)"
    (cd "$ROOT" && cmake --preset bench >/dev/null && cmake --build --preset bench >/dev/null)
  else
    log "building tarndown with the release preset"
  fi
  (cd "$ROOT" && cmake --preset release >/dev/null && cmake --build --preset release --target tarndown >/dev/null)
}

# --- scratch folder, nginx and clean-up ----------------------------------------

WORK=
BG_PIDS=()
MEASURE_PID=
cleanup() {
  local pid
  trap '' INT TERM  # a second interrupt does not cut the clean-up short
  # measure.py takes the command it runs (in its own session) down with it.
  if [ -n "$MEASURE_PID" ]; then kill "$MEASURE_PID" 2>/dev/null || true; wait "$MEASURE_PID" 2>/dev/null || true; fi
  for pid in "${BG_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${BG_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  shaped_down || true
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
  mkdir -p "$WORK/www/m" "$WORK/www/slow" "$WORK/www/shaped" "$WORK/www/h" "$WORK/out" "$WORK/home" \
    "$WORK/cwd" "$WORK/tmp" "$WORK/www/conn"
  export TMPDIR=$WORK/tmp
  RAW=$WORK/raw.tsv
  : > "$RAW"
}

make_files() {
  log "making test files in RAM"
  local i
  BIG_BYTES=$((BIG_MIB << 20))
  if want large || want fair; then
    head -c "$BIG_BYTES" /dev/urandom > "$WORK/www/big.bin"
  fi
  if want many || want start; then
    for i in $(seq -w 1 "$MANY_N"); do
      head -c "$((MANY_MIB << 20))" /dev/urandom > "$WORK/www/m/f$i.bin"
    done
  fi
  if want fair; then
    for i in $(seq -w 1 "$SLOW_N"); do
      head -c "$((SLOW_KIB_PER_S * SLOW_SECONDS * 1024))" /dev/urandom > "$WORK/www/slow/s$i.bin"
    done
  fi
  if want shaped && [ "$(id -u)" = 0 ]; then
    for i in $(seq -w 1 "$SHAPED_N"); do
      head -c "$((SHAPED_MIB << 20))" /dev/urandom > "$WORK/www/shaped/f$i.bin"
    done
  fi
  if want small; then
    head -c "$((1 << 20))" /dev/urandom > "$WORK/www/small.bin"
  fi
  if want split; then
    head -c "$((SPLIT_MIB << 20))" /dev/urandom > "$WORK/www/conn/split.bin"
  fi
  if want slowone; then
    mkdir -p "$WORK/paced"
    head -c "$((SLOWONE_MIB << 20))" /dev/urandom > "$WORK/paced/one.bin"
  fi
  if want limit; then
    head -c "$((LIMIT_MIB << 20))" /dev/urandom > "$WORK/www/limit.bin"
  fi
  if want listed; then
    mkdir -p "$WORK/www/l"
    for i in $(seq -w 1 "$LISTED_MAX"); do
      head -c "$((LISTED_KIB << 10))" /dev/urandom > "$WORK/www/l/p$i.bin"
    done
  fi
  if want stalled; then
    for i in $(seq 1 "$STALL_N"); do
      head -c "$((STALL_MIB << 20))" /dev/urandom > "$WORK/www/h/h$i.bin"
    done
  fi
}

start_nginx() {
  # shellcheck source=../tests/support/nginx.sh
  source "$ROOT/tests/support/nginx.sh"
  mkdir -p "$WORK/nginx"
  ln -s "$WORK/www" "$WORK/nginx/www"
  cat > "$WORK/nginx/extra.conf" <<CONF
location /slow/ { limit_rate ${SLOW_KIB_PER_S}k; }
location /conn/ { limit_rate ${SPLIT_KIB_PER_S}k; }
CONF
  nginx_start "$WORK/nginx" || { log "nginx did not start"; cat "$WORK/nginx/error.log" >&2; exit 1; }
  HTTP=http://127.0.0.1:$NGINX_HTTP_PORT
  HTTPS=https://127.0.0.1:$NGINX_HTTPS_PORT
  log "nginx on ports $NGINX_HTTP_PORT (http) and $NGINX_HTTPS_PORT (https)"
}

# --- running one measured command -----------------------------------------------

# measure CASE TOOL [measure.py options] -- COMMAND...: runs the command and
# appends "CASE<TAB>TOOL<TAB>fields" to the raw results.
# measure.py runs in the background and is waited for, so that an interrupt
# reaches the clean-up at once rather than after the command.
measure() {
  local case=$1 tool=$2
  shift 2
  local line
  python3 "$TOOLS/measure.py" "$@" > "$WORK/measure.out" &
  MEASURE_PID=$!
  wait "$MEASURE_PID"
  MEASURE_PID=
  line=$(tail -n 1 "$WORK/measure.out")
  printf '%s\t%s\t%s\n' "$case" "$tool" "$line" >> "$RAW"
  LAST=$line
}

# Adds a field to the last result line.
note() { sed -i '$ s/$/ '"$1"'/' "$RAW"; }

# tarndown runs with its home and current folder in the scratch folder; its
# history (the two database files) is under that home and removed before
# every run. Its standard output (progress and "saved" lines) is taken in by
# measure().
fresh_cwd() { rm -rf "$WORK/home/.local/share/tarndown"; }

same_file() { cmp -s "$1" "$2" && echo 1 || echo 0; }

# --- 1 and 2: one large download -------------------------------------------------

one_large() {
  local scheme=$1 base=$2 round tool out order
  local tools=(tarndown tarndown_x curl wget design_limit)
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
        tarndown_x)
          fresh_cwd
          measure "big_$scheme" tarndown_x --cwd "$WORK/cwd" -- \
            env HOME="$WORK/home" SSL_CERT_FILE="$NGINX_CA" "$TARNDOWN" get -q -x "$LARGE_X" \
            "$base/big.bin" -o "$out" ;;
        curl)
          measure "big_$scheme" curl -- curl -s --cacert "$NGINX_CA" -o "$out" "$base/big.bin" ;;
        wget)
          measure "big_$scheme" wget -- wget -q --ca-certificate="$NGINX_CA" -O "$out" "$base/big.bin" ;;
        design_limit)
          if [ "$scheme" = http ]; then
            measure "big_$scheme" design_limit -- \
              "$DESIGN_LIMIT" 127.0.0.1 "$NGINX_HTTP_PORT" /big.bin "$out"
          else
            measure "big_$scheme" design_limit -- \
              "$DESIGN_LIMIT" --tls "$NGINX_CA" 127.0.0.1 "$NGINX_HTTPS_PORT" /big.bin "$out"
          fi ;;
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

# --- 5b: one small download ----------------------------------------------------------

# A 1 MiB file as people fetch one: into a folder under the server's name
# (tarndown get -d, curl -O), the whole command timed, in alternating rounds.
small_one() {
  log "small: 1 MiB, $((RUNS * 4)) alternating rounds of tarndown and curl"
  local round tool dir
  for round in $(seq 1 "$((RUNS * 4))"); do
    for tool in tarndown curl; do
      dir=$WORK/out/small
      rm -rf "$dir" && mkdir -p "$dir"
      case $tool in
        tarndown)
          fresh_cwd
          measure small tarndown --cwd "$WORK/cwd" -- \
            env HOME="$WORK/home" "$TARNDOWN" get -q "$HTTP/small.bin" -d "$dir" ;;
        curl)
          measure small curl --cwd "$dir" -- curl -s -O "$HTTP/small.bin" ;;
      esac
      note "same=$(same_file "$WORK/www/small.bin" "$dir/small.bin")"
    done
  done
  rm -rf "$WORK/out/small"
}

# --- 5c: many small files from one list -------------------------------------------

# listed_one TOOL N: the first N small files, their links in one list file,
# fetched into a folder by one command; compared with the sources afterwards.
listed_one() {
  local tool=$1 n=$2 dir=$WORK/out/listed i ok=1 list=$WORK/listed.$2.txt
  rm -rf "$dir" && mkdir -p "$dir"
  case $tool in
    tarndown)
      fresh_cwd
      measure "listed_$n" tarndown --cwd "$WORK/cwd" -- \
        env HOME="$WORK/home" "$TARNDOWN" get -q -i "$list" -d "$dir" ;;
    aria2c)
      measure "listed_$n" aria2c --cwd "$dir" --quiet -- \
        aria2c -q -j"$LISTED_J" -Z -i "$list" -d "$dir" --allow-overwrite=true \
        --auto-file-renaming=false --file-allocation=none ;;
    curl)
      measure "listed_$n" curl --cwd "$dir" --quiet -- \
        curl -s -Z --parallel-max "$LISTED_J" --remote-name-all $(cat "$list") ;;
  esac
  while read -r link; do
    cmp -s "$WORK/www/l/${link##*/}" "$dir/${link##*/}" || ok=0
  done < "$list"
  note "same=$ok"
  note "links=$n"
  rm -rf "$dir"
}

# One tarndown run of the 100-link list under strace -f -c: the flushes and
# lock waits per download (not timed).
listed_strace() {
  local n=100 dir=$WORK/out/listed list=$WORK/listed.100.txt counts
  rm -rf "$dir" && mkdir -p "$dir"
  fresh_cwd
  counts=$WORK/strace.txt
  (cd "$WORK/cwd" && env HOME="$WORK/home" strace -f -c -o "$counts" \
    "$TARNDOWN" get -q -i "$list" -d "$dir" >/dev/null 2>&1) || true
  # strace -c: "% time seconds usecs/call calls errors syscall"
  syscalls() { awk -v s="$1" '$NF == s { print $4; found = 1 } END { if (!found) print 0 }' "$counts" | head -n 1; }
  printf 'listed_strace\ttarndown\tlinks=%s fdatasync=%s fsync=%s futex=%s recvfrom=%s\n' "$n" \
    "$(syscalls fdatasync)" "$(syscalls fsync)" "$(syscalls futex)" "$(syscalls recvfrom)" >> "$RAW"
  rm -rf "$dir"
}

listed() {
  local n i round tool order tools=(tarndown aria2c curl)
  log "listed: ${LISTED_SIZES// /, } links of $LISTED_KIB KiB from one list, $RUNS alternating rounds of ${tools[*]}"
  for n in $LISTED_SIZES; do
    : > "$WORK/listed.$n.txt"
    for i in $(seq -w 1 "$n"); do
      printf '%s/l/p%s.bin\n' "$HTTP" "$(printf '%0*d' "${#LISTED_MAX}" "$((10#$i))")" >> "$WORK/listed.$n.txt"
    done
  done
  for round in $(seq 1 "$RUNS"); do
    order=("${tools[@]:$(((round - 1) % ${#tools[@]}))}" "${tools[@]:0:$(((round - 1) % ${#tools[@]}))}")
    for n in $LISTED_SIZES; do
      for tool in "${order[@]}"; do listed_one "$tool" "$n"; done
    done
  done
  listed_strace
}

# --- 6: micro-benchmarks -------------------------------------------------------------

micro() {
  log "micro-benchmarks"
  "$MICRO" --benchmark_min_time="$MICRO_MIN_TIME" --benchmark_format=console \
    --benchmark_out="$WORK/micro.json" --benchmark_out_format=json >/dev/null 2>&1 || true
}

# --- 7: shaped links ------------------------------------------------------------------

# The shaped links' server lives in a network namespace of its own, reached
# over a veth pair whose /30 exists on this machine only; on the namespace's
# end of the pair one htb class per server port holds that port's traffic to
# SHAPED_MBIT. Nothing else is routed there, so every byte stays on the pair.
NS=tarnel-bench-srv
VETH_HOST=tarnel-bh
VETH_NS=tarnel-bn
NET=10.213.0.0/30
HOST_IP=10.213.0.1
NS_IP=10.213.0.2
SHAPED_PORT0=8000    # ports 8001..8016, inside the namespace only
SHAPED_UP=0

nsx() { ip netns exec "$NS" "$@"; }

# Removes the namespace (with nginx in it, its end of the veth pair and the
# qdisc on it) and the other end of the pair; also what a run that was killed
# outright left behind.
shaped_down() {
  [ "$SHAPED_UP" = 1 ] || return 0
  local pid
  if [ -n "$WORK" ] && [ -s "$WORK/nsnginx/nginx.pid" ]; then
    kill "$(cat "$WORK/nsnginx/nginx.pid")" 2>/dev/null || true
    for _ in $(seq 50); do
      [ -e "$WORK/nsnginx/nginx.pid" ] || break
      sleep 0.1
    done
  fi
  # Whatever still runs in the namespace was started there by this script.
  for pid in $(ip netns pids "$NS" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
  ip netns del "$NS" 2>/dev/null || true
  ip link del "$VETH_HOST" 2>/dev/null || true
  SHAPED_UP=0
}

shaped_up() {
  SHAPED_UP=1  # from here on the clean-up removes whatever of it exists
  local d=$WORK/nsnginx i port
  ip netns add "$NS"
  ip link add "$VETH_HOST" type veth peer name "$VETH_NS" netns "$NS"
  ip addr add "$HOST_IP/30" dev "$VETH_HOST"
  ip link set "$VETH_HOST" up
  nsx ip link set lo up
  nsx ip addr add "$NS_IP/30" dev "$VETH_NS"
  nsx ip link set "$VETH_NS" up
  # Unclassified packets (ARP) pass unshaped; each port's answers go to its
  # own class, rate = ceil, so no class borrows from another.
  nsx tc qdisc add dev "$VETH_NS" root handle 1: htb
  for i in $(seq 1 "$SHAPED_N"); do
    port=$((SHAPED_PORT0 + i))
    nsx tc class add dev "$VETH_NS" parent 1: classid "1:$i" htb \
      rate "${SHAPED_MBIT}mbit" ceil "${SHAPED_MBIT}mbit" quantum 1514
    nsx tc filter add dev "$VETH_NS" parent 1: protocol ip prio 1 u32 \
      match ip sport "$port" 0xffff flowid "1:$i"
  done

  mkdir -p "$d/tmp"
  {
    cat <<CONF
worker_processes 2;
pid $d/nginx.pid;
error_log $d/error.log warn;
daemon on;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $d/tmp/body;
  proxy_temp_path $d/tmp/proxy;
  fastcgi_temp_path $d/tmp/fastcgi;
  uwsgi_temp_path $d/tmp/uwsgi;
  scgi_temp_path $d/tmp/scgi;
  default_type application/octet-stream;
  sendfile on;
  keepalive_timeout 30;
CONF
    for i in $(seq 1 "$SHAPED_N"); do
      printf '  server { listen %s:%d; root %s; }\n' "$NS_IP" "$((SHAPED_PORT0 + i))" "$WORK/www/shaped"
    done
    echo '}'
  } > "$d/nginx.conf"
  nsx nginx -c "$d/nginx.conf" -p "$d" -e "$d/error.log" || { log "nginx in $NS did not start"; cat "$d/error.log" >&2; exit 1; }
  for _ in $(seq 50); do
    [ -s "$d/nginx.pid" ] && break
    sleep 0.1
  done
  [ -s "$d/nginx.pid" ] || { log "nginx in $NS did not start"; exit 1; }
  curl -s --max-time 5 -o /dev/null -r 0-0 "http://$NS_IP:$((SHAPED_PORT0 + 1))/f01.bin" ||
    { log "nginx in $NS does not answer on $NS_IP"; exit 1; }
  log "nginx in namespace $NS on $NS_IP, ports $((SHAPED_PORT0 + 1))..$((SHAPED_PORT0 + SHAPED_N)), ${SHAPED_MBIT} Mbit/s each"
}

# shaped_one TOOL LIMIT: one run of the sixteen shaped downloads.
shaped_one() {
  local tool=$1 limit=$2 dir=$WORK/out/shaped.$1 i ok=1
  rm -rf "$dir" && mkdir -p "$dir"
  if [ "$tool" = tarndown ]; then
    fresh_cwd
    measure shaped tarndown --cwd "$WORK/cwd" --timeout "$limit" -- \
      env HOME="$WORK/home" "$TARNDOWN" get "${SHAPED_LINKS[@]}" -d "$dir"
  else
    measure shaped curl --cwd "$dir" --quiet --timeout "$limit" -- \
      curl -s --parallel --parallel-max "$SHAPED_N" "${SHAPED_CURL[@]}"
  fi
  for i in $(seq -w 1 "$SHAPED_N"); do
    cmp -s "$WORK/www/shaped/f$i.bin" "$dir/f$i.bin" || ok=0
  done
  note "same=$ok"
  log "  $tool: $(tail -n 1 "$RAW" | cut -f 3)"
  rm -rf "$dir"
}

shaped_links() {
  if [ "$(id -u)" != 0 ]; then
    log "shaped-links case skipped: needs root"
    return
  fi
  if ip netns list | awk '{print $1}' | grep -qx "$NS" || ip link show "$VETH_HOST" >/dev/null 2>&1; then
    log "removing namespace $NS and veth $VETH_HOST left by an earlier run"
    SHAPED_UP=1
    shaped_down
  fi
  if [ -n "$(ip -o addr show to "$NET")" ]; then
    log "shaped-links case skipped: $NET is already in use on this machine"
    return
  fi
  # One file at the shaped rate takes per_file seconds; even one after the
  # other all of them fit twice into the limit.
  local per_file=$(((SHAPED_MIB * 8388608) / (SHAPED_MBIT * 1000000) + 1))
  local limit=$((SHAPED_N * per_file * 2 + 30)) i port round
  log "$SHAPED_N downloads of $SHAPED_MIB MiB over links shaped to $SHAPED_MBIT Mbit/s each" \
    "(under $per_file s a file), $SHAPED_RUNS alternating rounds"
  shaped_up
  SHAPED_LINKS=()
  SHAPED_CURL=()
  for i in $(seq -w 1 "$SHAPED_N"); do
    port=$((SHAPED_PORT0 + 10#$i))
    SHAPED_LINKS+=("http://$NS_IP:$port/f$i.bin")
    SHAPED_CURL+=(-o "f$i.bin" "http://$NS_IP:$port/f$i.bin")
  done
  for round in $(seq 1 "$SHAPED_RUNS"); do
    if [ $((round % 2)) = 1 ]; then
      shaped_one tarndown "$limit"
      shaped_one curl "$limit"
    else
      shaped_one curl "$limit"
      shaped_one tarndown "$limit"
    fi
  done
  shaped_down
}

# --- 8: beside a stalled server ----------------------------------------------------------

# Starts bench/tools/stall_server.py on 127.0.0.1 and sets STALL_LINK.
start_stall() {
  rm -f "$WORK/stall.port"
  python3 "$TOOLS/stall_server.py" --port-file "$WORK/stall.port" --length "$STALL_BYTES" \
    --lifetime 180 &
  STALL_PID=$!
  BG_PIDS+=("$STALL_PID")
  for _ in $(seq 50); do
    [ -s "$WORK/stall.port" ] && break
    sleep 0.1
  done
  [ -s "$WORK/stall.port" ] || { log "the stalled server did not start"; exit 1; }
  STALL_LINK=http://127.0.0.1:$(cat "$WORK/stall.port")/stall.bin
}

stop_stall() {
  local keep=() pid
  kill "$STALL_PID" 2>/dev/null || true
  wait "$STALL_PID" 2>/dev/null || true
  for pid in "${BG_PIDS[@]}"; do [ "$pid" = "$STALL_PID" ] || keep+=("$pid"); done
  BG_PIDS=("${keep[@]}")
}

# stall_one TOOL alone|beside: the healthy downloads, alone or with the
# stalled link first among them in the same command. Only the moment the
# last healthy file holds all its bytes counts; beside the stalled link the
# command is then ended, since it would only end once that one gives up.
stall_one() {
  local tool=$1 how=$2 dir=$WORK/out/stall i ok=1 links=() args=() watch=()
  rm -rf "$dir" && mkdir -p "$dir"
  if [ "$how" = beside ]; then
    start_stall
    links+=("$STALL_LINK")
    args+=(-o stall.bin "$STALL_LINK")
    watch+=(--stop-when-complete)
  fi
  for i in $(seq 1 "$STALL_N"); do
    links+=("$HTTP/h/h$i.bin")
    args+=(-o "h$i.bin" "$HTTP/h/h$i.bin")
    watch+=(--complete "$dir/h$i.bin" "$STALL_BYTES")
  done
  if [ "$tool" = tarndown ]; then
    fresh_cwd
    measure "stall_$how" tarndown --cwd "$WORK/cwd" "${watch[@]}" --timeout 150 -- \
      env HOME="$WORK/home" "$TARNDOWN" get "${links[@]}" -d "$dir"
  else
    measure "stall_$how" curl --cwd "$dir" --quiet "${watch[@]}" --timeout 150 -- \
      curl -s --parallel --parallel-max "${#links[@]}" "${args[@]}"
  fi
  for i in $(seq 1 "$STALL_N"); do
    cmp -s "$WORK/www/h/h$i.bin" "$dir/h$i.bin" || ok=0
  done
  note "same=$ok"
  if [ "$how" = beside ]; then
    # 1000 here shows tarndown's stalled download under way, not failed
    # (curl keeps the 1000 bytes in its stdio buffer: 0).
    note "stalled_bytes=$(stat -c %s "$dir/stall.bin" 2>/dev/null || echo 0)"
    stop_stall
  fi
  log "  $tool $how: $(tail -n 1 "$RAW" | cut -f 3)"
  rm -rf "$dir"
}

stalled() {
  log "$STALL_N downloads of $STALL_MIB MiB alone and beside a stalled server, $STALL_RUNS alternating rounds"
  local round tool order
  STALL_BYTES=$((STALL_MIB << 20))
  for round in $(seq 1 "$STALL_RUNS"); do
    order=(tarndown curl)
    [ $((round % 2)) = 1 ] || order=(curl tarndown)
    for tool in "${order[@]}"; do
      stall_one "$tool" alone
      stall_one "$tool" beside
    done
  done
}

# --- 9: one file over several connections ---------------------------------------------

# nginx holds every connection to SPLIT_KIB_PER_S; tarndown -x and aria2c -x
# -s with the same count fetch ranges over several, curl over one. The whole
# command is timed, in rotating order.
split_case() {
  log "split: $SPLIT_MIB MiB at $SPLIT_KIB_PER_S KiB/s per connection, $SPLIT_RUNS rounds of tarndown -x $SPLIT_X, aria2c, curl"
  local round tool out order tools=(tarndown aria2c curl) bytes=$((SPLIT_MIB << 20))
  local link=$HTTP/conn/split.bin
  for round in $(seq 1 "$SPLIT_RUNS"); do
    order=("${tools[@]:$(((round - 1) % 3))}" "${tools[@]:0:$(((round - 1) % 3))}")
    for tool in "${order[@]}"; do
      out=$WORK/out/split.$tool
      rm -f "$out"
      case $tool in
        tarndown)
          fresh_cwd
          measure split tarndown --cwd "$WORK/cwd" --timeout 600 --progress "$bytes" -- \
            env HOME="$WORK/home" "$TARNDOWN" get -q -x "$SPLIT_X" "$link" -o "$out" ;;
        aria2c)
          measure split aria2c --cwd "$WORK/out" --timeout 600 --progress "$bytes" -- \
            aria2c -q -x "$SPLIT_X" -s "$SPLIT_X" -k 1M --file-allocation=none \
            --allow-overwrite=true -d "$WORK/out" -o "split.$tool" "$link" ;;
        curl)
          measure split curl --timeout 600 -- curl -s -o "$out" "$link" ;;
      esac
      note "same=$(same_file "$WORK/www/conn/split.bin" "$out")"
      note "bytes=$bytes"
      log "  $tool: $(tail -n 1 "$RAW" | cut -f 3)"
      rm -f "$out"
    done
  done
}

# --- 10b: one connection slowed to a tenth --------------------------------------------

# bench/tools/paced_server.py paces every connection to SPLIT_KIB_PER_S; a
# link whose query has "slow" gets its second connection at a tenth of that
# (each round's link is its own, so each run has its slow connection). The
# whole command is timed, tarndown and aria2c in rotating order, with and
# without the slow connection.
slowone_case() {
  log "slowone: $SLOWONE_MIB MiB over $SLOWONE_X connections of $SPLIT_KIB_PER_S KiB/s, one of them at a tenth, $SLOWONE_RUNS rounds of tarndown and aria2c"
  local round tool how out order link tools=(tarndown aria2c) bytes=$((SLOWONE_MIB << 20)) pid
  rm -f "$WORK/paced.port"
  python3 "$TOOLS/paced_server.py" --root "$WORK/paced" --port-file "$WORK/paced.port" \
    --rate "$((SPLIT_KIB_PER_S << 10))" --lifetime 1200 &
  pid=$!
  BG_PIDS+=("$pid")
  for _ in $(seq 50); do
    [ -s "$WORK/paced.port" ] && break
    sleep 0.1
  done
  [ -s "$WORK/paced.port" ] || { log "the paced server did not start"; exit 1; }
  for round in $(seq 1 "$SLOWONE_RUNS"); do
    order=("${tools[@]:$(((round - 1) % 2))}" "${tools[@]:0:$(((round - 1) % 2))}")
    for how in even slow; do
      for tool in "${order[@]}"; do
        out=$WORK/out/slowone.$tool
        link="http://127.0.0.1:$(cat "$WORK/paced.port")/one.bin?run=$round.$tool"
        [ "$how" = slow ] && link+="&slow"
        rm -f "$out"
        case $tool in
          tarndown)
            fresh_cwd
            measure "slowone_$how" tarndown --cwd "$WORK/cwd" --timeout 600 --progress "$bytes" -- \
              env HOME="$WORK/home" "$TARNDOWN" get -q -x "$SLOWONE_X" "$link" -o "$out" ;;
          aria2c)
            measure "slowone_$how" aria2c --cwd "$WORK/out" --timeout 600 --progress "$bytes" -- \
              aria2c -q -x "$SLOWONE_X" -s "$SLOWONE_X" -k 1M --file-allocation=none \
              --allow-overwrite=true -d "$WORK/out" -o "slowone.$tool" "$link" ;;
        esac
        note "same=$(same_file "$WORK/paced/one.bin" "$out")"
        log "  $how $tool: $(tail -n 1 "$RAW" | cut -f 3)"
        rm -f "$out"
      done
    done
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# --- 10: a speed limit ---------------------------------------------------------------

# The same file at a limit of its own (--max-download-limit 1M) over four
# connections, tarndown against aria2c's option of that name.
limit_case() {
  log "limit: $LIMIT_MIB MiB at --limit-rate 1M, $LIMIT_RUNS rounds of tarndown, curl, wget;" \
    "at --max-download-limit 1M with -x 4: tarndown, aria2c"
  local round tool out link=$HTTP/limit.bin
  for round in $(seq 1 "$LIMIT_RUNS"); do
    for tool in tarndown curl wget tarndown_own aria2c_own; do
      out=$WORK/out/limit.$tool
      rm -f "$out"
      case $tool in
        tarndown)
          fresh_cwd
          measure limit tarndown --cwd "$WORK/cwd" --timeout 120 -- \
            env HOME="$WORK/home" "$TARNDOWN" get -q --limit-rate 1M "$link" -o "$out" ;;
        curl) measure limit curl --timeout 120 -- curl -s --limit-rate 1M -o "$out" "$link" ;;
        wget) measure limit wget --timeout 120 -- wget -q --limit-rate=1m -O "$out" "$link" ;;
        tarndown_own)
          fresh_cwd
          measure limit tarndown_own --cwd "$WORK/cwd" --timeout 120 -- \
            env HOME="$WORK/home" "$TARNDOWN" get -q -x 4 --min-split-size 1M \
            --max-download-limit 1M "$link" -o "$out" ;;
        aria2c_own)
          measure limit aria2c_own --cwd "$WORK/out" --timeout 120 -- \
            aria2c -q -x 4 -s 4 -k 1M --file-allocation=none --max-download-limit=1M \
            -d "$WORK/out" -o "limit.$tool" "$link" ;;
      esac
      note "same=$(same_file "$WORK/www/limit.bin" "$out")"
      log "  $tool: $(tail -n 1 "$RAW" | cut -f 3)"
      rm -f "$out"
    done
  done
}

# --- 12: the desktop window's event loop ----------------------------------------------

# bench/window_gaps on Qt's offscreen platform, a process per measurement:
# the longest gap of the window's event loop while 64 downloads end, and
# while 10 000 finished rows are filled, scrolled and sorted.
window_case() {
  log "window: longest event-loop gap, $RUNS rounds of 64 downloads ending and 10 000 rows"
  local round kind line rc
  for round in $(seq 1 "$RUNS"); do
    for kind in ends rows; do
      rc=0
      line=$(cd "$WORK/cwd" && env QT_QPA_PLATFORM=offscreen TMPDIR="$WORK/tmp" \
        "$WINDOW_GAPS" "$kind" 2>>"$WORK/window_gaps.log") || rc=$?
      printf 'window\t%s\t%s rc=%d\n' "$kind" "$line" "$rc" >> "$RAW"
      log "  $kind: $line (rc $rc)"
    done
  done
}

# --- main ---------------------------------------------------------------------------

need_tools
build
BUILD=$ROOT/build/bench
DESIGN_LIMIT=$BUILD/bench/tools/design_limit
MICRO=$BUILD/bench/micro/tarnel_micro
WINDOW_GAPS=$BUILD/bench/window_gaps
if [ -z "${TARNDOWN:-}" ]; then
  TARNDOWN=$ROOT/build/release/host/tarndown
  [ -x "$TARNDOWN" ] || TARNDOWN=$BUILD/host/tarndown
fi
needed=("$TARNDOWN")
want large && needed+=("$DESIGN_LIMIT")
want micro && needed+=("$MICRO")
want window && needed+=("$WINDOW_GAPS")
for bin in "${needed[@]}"; do
  [ -x "$bin" ] || { log "missing $bin"; exit 1; }
done

make_scratch
make_files
start_nginx
started=$(date +%s)
# (if, not &&: a function run as part of an && list runs without set -e)
if want large; then
  one_large http "$HTTP"
  one_large https "$HTTPS"
fi
if want many; then many_at_once; fi
if want fair; then fairness; fi
if want start; then start_up; fi
if want small; then small_one; fi
if want listed; then listed; fi
if want micro; then micro; fi
if want shaped; then shaped_links; fi
if want stalled; then stalled; fi
if want split; then split_case; fi
if want slowone; then slowone_case; fi
if want limit; then limit_case; fi
if want window; then window_case; fi
log "measured in $(($(date +%s) - started)) s"

python3 "$TOOLS/report.py" --raw "$RAW" --micro "$WORK/micro.json" --runs "$RUNS" \
  --big-mib "$BIG_MIB" --large-x "$LARGE_X" --many "$MANY_N" --many-mib "$MANY_MIB" --slow "$SLOW_N" \
  --shaped "$SHAPED_N" --shaped-mib "$SHAPED_MIB" --shaped-mbit "$SHAPED_MBIT" \
  --stall-healthy "$STALL_N" --stall-mib "$STALL_MIB" \
  --split-x "$SPLIT_X" --split-mib "$SPLIT_MIB" --split-kib-per-s "$SPLIT_KIB_PER_S" \
  --slowone-x "$SLOWONE_X" --slowone-mib "$SLOWONE_MIB" \
  --limit-mib "$LIMIT_MIB" \
  --listed-sizes "$LISTED_SIZES" --listed-kib "$LISTED_KIB" --listed-j "$LISTED_J" \
  --cores "$(nproc)" ${BENCH_OUT:+--out "$BENCH_OUT"}
