#!/usr/bin/env bash
# tarndown against a real nginx on loopback, and in a real terminal under tmux.
# Usage: nginx_e2e.sh TARNDOWN. Exits 77 (skipped) when nginx is not installed.
set -euo pipefail
tarndown=$1
command -v nginx >/dev/null || { echo "nginx is not installed"; exit 77; }
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../support/nginx.sh"

work=$(mktemp -d /tmp/tarndown-nginx-XXXXXX)
chmod 755 "$work"  # nginx's workers read the files below it
session=tarndown-e2e-$$
cleanup() {
  tmux kill-session -t "$session" 2>/dev/null || true
  nginx_stop
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAILED: $*"; exit 1; }

mkdir -p "$work/srv/www/files" "$work/run"
head -c 3000000 /dev/urandom > "$work/srv/www/files/big.bin"
head -c 4095 /dev/urandom > "$work/srv/www/files/odd.bin"
printf 'small\n' > "$work/srv/www/files/small.txt"
head -c 20000000 /dev/urandom > "$work/srv/www/files/slow.bin"
head -c 104857600 /dev/urandom > "$work/srv/www/files/huge.bin"
cat > "$work/srv/extra.conf" <<'CONF'
location = /r1 { return 302 /r2; }
location = /r2 { return 301 /r3; }
location = /r3 { return 307 /files/big.bin; }
location = /named { add_header Content-Disposition 'attachment; filename="annual report.bin"'; rewrite ^ /files/odd.bin break; }
location = /evil { add_header Content-Disposition 'attachment; filename="../../evil.bin"'; rewrite ^ /files/small.txt break; }
location /files/slow.bin { limit_rate 400k; }
# sub_filter drops the length: nginx then sends the body chunked, or without
# chunks until it closes the connection. The pattern never occurs.
location /chunked/ {
  rewrite ^/chunked/(.*)$ /files/$1 break;
  sub_filter 'tarnel-pattern-that-never-occurs' 'x'; sub_filter_once off; sub_filter_types *;
}
location /close/ {
  rewrite ^/close/(.*)$ /files/$1 break;
  sub_filter 'tarnel-pattern-that-never-occurs' 'x'; sub_filter_once off; sub_filter_types *;
  chunked_transfer_encoding off;
}
CONF
nginx_start "$work/srv" || { cat "$work/srv/error.log"; fail "nginx did not start"; }
http=http://127.0.0.1:$NGINX_HTTP_PORT
https=https://127.0.0.1:$NGINX_HTTPS_PORT
export SSL_CERT_FILE=$NGINX_CA
export HOME=$work/run LANG=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY LC_ALL LC_MESSAGES || true  # English messages
cd "$work/run"

# Several links at once, over both schemes, redirects and offered names.
out=$work/run/out
mkdir -p "$out"
"$tarndown" get "$http/files/big.bin" "$https/files/odd.bin" "$http/r1" "$http/named" \
  "$https/evil" -d "$out" > "$work/get.log" 2>&1 || { code=$?; cat "$work/get.log"; fail "get exited $code"; }
cmp "$out/big.bin" "$work/srv/www/files/big.bin" || fail "big.bin differs"
cmp "$out/odd.bin" "$work/srv/www/files/odd.bin" || fail "odd.bin differs"
cmp "$out/big (1).bin" "$work/srv/www/files/big.bin" || fail "redirected file differs"
cmp "$out/annual report.bin" "$work/srv/www/files/odd.bin" || fail "named file differs"
cmp "$out/evil.bin" "$work/srv/www/files/small.txt" || fail "evil.bin not kept inside the folder"
[ ! -e "$work/run/evil.bin" ] && [ ! -e "$work/evil.bin" ] || fail "a file escaped its folder"

# Bodies without a length: 100 MiB in chunks, over HTTP and HTTPS, and one
# that ends where nginx closes the connection.
curl -s -D "$work/chunked.head" -o /dev/null "$http/chunked/odd.bin"
grep -qi "^transfer-encoding: chunked" "$work/chunked.head" || fail "nginx did not send chunks"
mkdir -p "$out/framed"
"$tarndown" get "$http/chunked/huge.bin" "$https/chunked/big.bin" "$http/close/big.bin" -d "$out/framed" \
  > "$work/framed.log" 2>&1 || { code=$?; cat "$work/framed.log"; fail "framed get exited $code"; }
cmp "$out/framed/huge.bin" "$work/srv/www/files/huge.bin" || fail "chunked huge.bin differs"
cmp "$out/framed/big.bin" "$work/srv/www/files/big.bin" || fail "chunked big.bin differs"
cmp "$out/framed/big (1).bin" "$work/srv/www/files/big.bin" || fail "close-delimited big.bin differs"

# The default folder, and a 404.
"$tarndown" get "$https/files/small.txt" > "$work/default.log" 2>&1 || { cat "$work/default.log"; fail "default get"; }
cmp "$work/run/Tarndown/small.txt" "$work/srv/www/files/small.txt" || fail "default folder"
set +e
"$tarndown" get "$http/files/none.bin" -d "$out" > "$work/404.log" 2>&1
code=$?
set -e
[ "$code" = 5 ] || { cat "$work/404.log"; fail "404 exited $code"; }
grep -q "Invalid download link" "$work/404.log" || fail "404 message"
grep -q "none.bin: 404 Not Found" "$work/404.log" || fail "404 cause"

# A terminal session shows the table while the download runs.
if ! command -v tmux >/dev/null; then
  echo "tmux is not installed: terminal session not checked"
  echo "nginx end-to-end: 1 passed, 0 failed"
  exit 0
fi
tmux new-session -d -s "$session" -x 160 -y 30 \
  "cd '$work/run' && SSL_CERT_FILE='$NGINX_CA' HOME='$work/run' '$tarndown' get '$http/files/slow.bin' -d '$out'; sleep 60"
seen=
for _ in $(seq 100); do
  screen=$(tmux capture-pane -p -t "$session")
  if grep -q "FileName" <<<"$screen" && grep -q "slow.bin" <<<"$screen" && grep -q '\[#' <<<"$screen"; then
    seen=yes
    break
  fi
  sleep 0.2
done
[ -n "$seen" ] || { echo "$screen"; fail "no progress table on the terminal"; }
tmux send-keys -t "$session" C-c
sleep 1
tmux kill-session -t "$session" 2>/dev/null || true
[ -s "$out/slow.bin" ] || fail "no partial file after Ctrl-C"

echo "nginx end-to-end: 1 passed, 0 failed"
