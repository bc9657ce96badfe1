#!/usr/bin/env bash
# Downloads through proxies on loopback, tarndown beside curl through the
# same proxy in the same run: one large file through squid (forwarding an
# http:// link), and many files at once through microsocks (SOCKS5, the
# names handed to the proxy). Prints one table of figures and ratios.
#
#   bench/proxy_bench.sh [TARNDOWN]   (default build/release/host/tarndown)
#   PROXY_BENCH_QUICK=1 bench/proxy_bench.sh   (small files, one run each)
#
# Needs nginx, squid, microsocks and curl; files are kept in RAM (/dev/shm).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
TARNDOWN=${1:-$ROOT/build/release/host/tarndown}
BIG_MIB=${BIG_MIB:-1024}
MANY_N=${MANY_N:-64}
MANY_MIB=${MANY_MIB:-10}
RUNS=${RUNS:-3}
if [ -n "${PROXY_BENCH_QUICK:-}" ]; then BIG_MIB=64; MANY_N=8; MANY_MIB=2; RUNS=1; fi

log() { echo "proxy_bench: $*" >&2; }
for tool in nginx squid microsocks curl; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { log "$tool is missing"; exit 77; }
done
[ -x "$TARNDOWN" ] || { log "no tarndown at $TARNDOWN (cmake --preset release && cmake --build --preset release --target tarndown)"; exit 1; }

WORK=
SQUID_PID=
SOCKS_PID=
cleanup() {
  [ -n "$SQUID_PID" ] && kill "$SQUID_PID" 2>/dev/null && wait "$SQUID_PID" 2>/dev/null || true
  [ -n "$SOCKS_PID" ] && kill "$SOCKS_PID" 2>/dev/null && wait "$SOCKS_PID" 2>/dev/null || true
  if declare -F nginx_stop >/dev/null; then nginx_stop || true; fi
  [ -n "$WORK" ] && rm -rf "$WORK"
}
trap cleanup EXIT
base=/dev/shm
[ -d "$base" ] && [ -w "$base" ] || base=${TMPDIR:-/tmp}
WORK=$(mktemp -d "$base/tarnel-proxy-bench.XXXXXX")
chmod 777 "$WORK"
mkdir -p "$WORK/www/m" "$WORK/out" "$WORK/home"
chmod 755 "$WORK/www" "$WORK/www/m"

log "making files in RAM"
head -c "$((BIG_MIB << 20))" /dev/urandom > "$WORK/www/big.bin"
for i in $(seq -w 1 "$MANY_N"); do head -c "$((MANY_MIB << 20))" /dev/urandom > "$WORK/www/m/f$i.bin"; done

# shellcheck source=../tests/support/nginx.sh
source "$ROOT/tests/support/nginx.sh"
mkdir -p "$WORK/nginx"
ln -s "$WORK/www" "$WORK/nginx/www"
: > "$WORK/nginx/extra.conf"
nginx_start "$WORK/nginx" || { log "nginx did not start"; exit 1; }
ORIGIN=http://127.0.0.1:$NGINX_HTTP_PORT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 1 500); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.02; done; return 1; }

SQUID_PORT=$(free_port)
cat > "$WORK/squid.conf" <<CONF
http_port 127.0.0.1:$SQUID_PORT
pid_filename $WORK/squid.pid
cache_effective_user nobody
cache deny all
cache_mem 8 MB
access_log none
cache_log $WORK/squid_cache.log
cache_store_log none
coredump_dir $WORK
visible_hostname tarnel-bench
pinger_enable off
dns_nameservers 127.0.0.1
shutdown_lifetime 0 seconds
acl local src 127.0.0.1/32
http_access allow local
http_access deny all
CONF
squid -N -f "$WORK/squid.conf" >/dev/null 2>&1 &
SQUID_PID=$!
wait_port "$SQUID_PORT" || { log "squid did not start"; cat "$WORK/squid_cache.log" >&2; exit 1; }
SOCKS_PORT=$(free_port)
microsocks -i 127.0.0.1 -p "$SOCKS_PORT" >/dev/null 2>&1 &
SOCKS_PID=$!
wait_port "$SOCKS_PORT" || { log "microsocks did not start"; exit 1; }

now() { date +%s.%N; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
# run_timed OUTFILE COMMAND...: prints the seconds the command took.
run_timed() {
  local t0 t1
  t0=$(now)
  env -u http_proxy -u https_proxy -u all_proxy -u no_proxy HOME="$WORK/home" "$@" >/dev/null 2>"$WORK/last.err" ||
    { log "failed: $*"; cat "$WORK/last.err" >&2; exit 1; }
  t1=$(now)
  echo "$t1 - $t0" | bc -l
}

SQUID=http://127.0.0.1:$SQUID_PORT
SOCKS=socks5h://127.0.0.1:$SOCKS_PORT
declare -A T
log "$BIG_MIB MiB through squid, $RUNS runs each"
for tool in tarndown curl; do
  for _ in $(seq 1 "$RUNS"); do
    rm -f "$WORK/out/big.bin"
    if [ "$tool" = tarndown ]; then
      run_timed "$TARNDOWN" get -q --proxy "$SQUID" -o "$WORK/out/big.bin" "$ORIGIN/big.bin"
    else
      run_timed curl -sS -x "$SQUID" -o "$WORK/out/big.bin" "$ORIGIN/big.bin"
    fi
    cmp -s "$WORK/out/big.bin" "$WORK/www/big.bin" || { log "$tool: big.bin differs"; exit 1; }
  done > "$WORK/t.$tool.big"
  T[$tool.big]=$(median < "$WORK/t.$tool.big")
done

log "$MANY_N x $MANY_MIB MiB at once through microsocks, $RUNS runs each"
links=()
curl_args=()
for i in $(seq -w 1 "$MANY_N"); do
  links+=("$ORIGIN/m/f$i.bin")
  curl_args+=(-o "$WORK/out/m/f$i.bin" "$ORIGIN/m/f$i.bin")
done
for tool in tarndown curl; do
  for _ in $(seq 1 "$RUNS"); do
    rm -rf "$WORK/out/m"
    mkdir -p "$WORK/out/m"
    if [ "$tool" = tarndown ]; then
      run_timed "$TARNDOWN" get -q --proxy "$SOCKS" -d "$WORK/out/m" "${links[@]}"
    else
      run_timed curl -sS --parallel --parallel-max "$MANY_N" -x "$SOCKS" "${curl_args[@]}"
    fi
    for i in $(seq -w 1 "$MANY_N"); do
      cmp -s "$WORK/out/m/f$i.bin" "$WORK/www/m/f$i.bin" || { log "$tool: f$i.bin differs"; exit 1; }
    done
  done > "$WORK/t.$tool.many"
  T[$tool.many]=$(median < "$WORK/t.$tool.many")
done

rate() { echo "scale=1; $1 / $2" | bc -l; }
ratio() { printf '%.2f' "$(echo "$1 / $2" | bc -l)"; }
big_t=$(rate "$BIG_MIB" "${T[tarndown.big]}")
big_c=$(rate "$BIG_MIB" "${T[curl.big]}")
echo
echo "Proxy benchmarks, $(date -u +%F), $(nproc) cores, medians of $RUNS runs, files identical"
echo
echo "| measure | tarndown | curl | tarndown / curl |"
echo "|---|---|---|---|"
echo "| $BIG_MIB MiB through squid (http:// forwarded): MiB/s | $big_t | $big_c | $(ratio "$big_t" "$big_c") |"
printf '| %s x %s MiB at once through SOCKS5 (microsocks, socks5h): total s | %.2f | %.2f | %s |\n' \
  "$MANY_N" "$MANY_MIB" "${T[tarndown.many]}" "${T[curl.many]}" "$(ratio "${T[tarndown.many]}" "${T[curl.many]}")"
