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
  tmux -L "$session" kill-server 2>/dev/null || true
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
# An interrupted download and its continuation: only a request without a
# Range is slowed, so the first run can be cut off while the second runs at
# full speed; their answers are logged with the Range they were asked for.
head -c 4000000 /dev/urandom > "$work/srv/www/files/resume.bin"
cat > "$work/srv/extra-http.conf" <<'CONF'
map $http_range $resume_rate { "" 1m; default 0; }
log_format resume '$status "$http_range" "$http_if_range" $body_bytes_sent';
CONF
cat >> "$work/srv/extra.conf" <<CONF
location = /files/resume.bin { set \$limit_rate \$resume_rate; access_log $work/srv/resume.log resume; }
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
! grep -q "Error:" "$work/404.log" || fail "404: an error box's line before the cause"
grep -q "none.bin: 404 Not Found" "$work/404.log" || fail "404 cause"

# Ctrl-C during a download keeps the partial file and its row; get -c of the
# same link and file asks nginx for the rest only. The history is kept apart
# from the runs above.
resume_home=$work/resume-home
resume_file=$out/resume.bin
mkdir -p "$resume_home"
HOME=$resume_home XDG_DATA_HOME='' TARNDOWN_DB_DIR='' "$tarndown" get "$http/files/resume.bin" \
  -o "$resume_file" > "$work/resume1.log" 2>&1 &
pid=$!
for _ in $(seq 200); do
  [ "$(stat -c %s "$resume_file" 2>/dev/null || echo 0)" -ge 500000 ] && break
  sleep 0.05
done
kill -INT "$pid"
code=0
wait "$pid" || code=$?
[ "$code" = 130 ] || { cat "$work/resume1.log"; fail "interrupted get exited $code"; }
partial=$(stat -c %s "$resume_file" 2>/dev/null || echo 0)
size=$(stat -c %s "$work/srv/www/files/resume.bin")
[ "$partial" -ge 500000 ] && [ "$partial" -lt "$size" ] || fail "partial file of $partial bytes"
HOME=$resume_home XDG_DATA_HOME='' TARNDOWN_DB_DIR='' "$tarndown" list > "$work/resume-list.log" 2>&1 ||
  { cat "$work/resume-list.log"; fail "list"; }
grep "resume.bin" "$work/resume-list.log" | grep -q "can continue" ||
  { cat "$work/resume-list.log"; fail "list does not mark resume.bin as continuable"; }
HOME=$resume_home XDG_DATA_HOME='' TARNDOWN_DB_DIR='' "$tarndown" get -c "$http/files/resume.bin" \
  -o "$resume_file" > "$work/resume2.log" 2>&1 || { code=$?; cat "$work/resume2.log"; fail "get -c exited $code"; }
cmp "$resume_file" "$work/srv/www/files/resume.bin" || fail "continued resume.bin differs"
# nginx logs a request once it is over for nginx, which may be a moment after
# the client has it all (or has gone): two lines, the second run's a 206 with
# the If-Range and only the missing bytes.
want="206 \"bytes=$partial-\" \"[^\"-][^\"]*\" $((size - partial))"
for _ in $(seq 40); do
  [ "$(wc -l < "$work/srv/resume.log")" -ge 2 ] && break
  sleep 0.05
done
[ "$(wc -l < "$work/srv/resume.log")" = 2 ] && grep -Eqx "$want" "$work/srv/resume.log" ||
  { cat "$work/srv/resume.log"; fail "nginx did not answer the continuation with 206 for the rest"; }

# A terminal session: the table fits the terminal, is redrawn in place, and
# follows its size. The session runs on a tmux server of its own.
if ! command -v tmux >/dev/null; then
  echo "tmux is not installed: terminal session not checked"
  echo "nginx end-to-end: 1 passed, 0 failed"
  exit 0
fi
tm() { tmux -L "$session" "$@"; }
in_terminal="cd '$work/run' && SSL_CERT_FILE='$NGINX_CA' HOME='$work/run' LANG=C.UTF-8 '$tarndown' get"
# The pane as lines the way they were printed: a line the terminal wrapped
# comes back whole.
pane() { tm capture-pane -p -J -t "$session"; }
# Display columns of the pane's widest line.
widest() {
  python3 -c 'import sys, unicodedata as u
print(max([sum(2 if u.east_asian_width(c) in "WF" else 1 for c in l.rstrip("\n")) for l in sys.stdin] + [0]))'
}
# Waits up to 20 s until the pane, redrawn since it last changed size, holds
# the table at most (or more than) the given width, with its header once.
table_at() {
  local op=$1 width=$2
  for _ in $(seq 100); do
    screen=$(pane)
    w=$(widest <<<"$screen")
    if [ "$(grep -c FileName <<<"$screen")" = 1 ] && grep -q '\[#' <<<"$screen" &&
      grep -q "0/2 files, 1 failed" <<<"$screen" && [ "$w" "$op" "$width" ]; then
      return 0
    fi
    sleep 0.2
  done
  return 1
}
# Everything the pane's program wrote, as tmux read it.
raw=$work/pane.raw
# Frames tmux has read so far: each redraw clears the screen below the
# table's top once ("ESC [ J").
frames() { python3 -c 'import sys; print(open(sys.argv[1], "rb").read().count(b"\x1b[J"))' "$raw"; }
# Waits until tmux has read count more frames than it had when called.
await_frames() {
  local want=$(($(frames) + $1))
  for _ in $(seq 600); do
    [ "$(frames)" -ge "$want" ] && return 0
    sleep 0.1
  done
  return 1
}
# Waits until tmux has handled everything the pane's program wrote so far:
# a title written to the terminal behind it is seen once tmux has read up
# to it.
await_drained() {
  local mark="drained-$RANDOM-$SECONDS"
  printf '\033]2;%s\033\\' "$mark" > "$tty"
  for _ in $(seq 600); do
    [ "$(tm display -p -t "$session" '#{pane_title}')" = "$mark" ] && return 0
    sleep 0.05
  done
  return 1
}
# Lines above the table: a terminal that rewraps it on a resize pushes its
# top up into them, where a redraw that misses the rewrapped rows leaves it.
# The 404 is reported while the table is on screen.
tm new-session -d -s "$session" -x 80 -y 30 \
  "seq 12; $in_terminal '$http/files/slow.bin' '$http/files/none.bin' -d '$out'; sleep 60"
: > "$raw"
tm pipe-pane -t "$session" "cat >> '$raw'"
tty=$(tm display -p -t "$session" '#{pane_tty}')
table_at -le 80 || { echo "$screen"; fail "no progress table within 80 columns"; }
grep -q "slow.bin" <<<"$screen" || { echo "$screen"; fail "no slow.bin row"; }
grep -q "URL" <<<"$screen" && { echo "$screen"; fail "the link column kept at 80 columns"; }
get_pid=$(pgrep -P "$(tm display -p -t "$session" '#{pane_pid}')" -x tarndown) ||
  fail "no tarndown process in the pane"
# Redrawn over itself a few times, the table is still there once.
await_frames 3 || fail "the table was not redrawn"
await_drained || fail "tmux did not read the pane's output"
screen=$(pane)
[ "$(grep -c FileName <<<"$screen")" = 1 ] || { echo "$screen"; fail "the header piled up"; }
grep -q "none.bin: 404 Not Found" <<<"$screen" || { echo "$screen"; fail "a redraw took the error"; }
[ "$(widest <<<"$screen")" -le 80 ] || { echo "$screen"; fail "a line wider than 80 columns"; }
tm resize-window -t "$session" -x 200 -y 30
table_at -gt 80 || { echo "$screen"; fail "the table did not widen to 200 columns"; }
grep -q "URL" <<<"$screen" || { echo "$screen"; fail "no link column at 200 columns"; }
# Narrower again: tmux rewraps the wide lines, and the redraw takes them all.
# tmux rewraps the screen first and tells the program's terminal the new size
# after, so a frame the program writes in between is laid out for the old
# size over a screen already rewrapped, and leaves rows of the last one
# behind: the redraw can only take what it knows of. The program is held
# still over the resize, with all it wrote read by tmux before it, and lets
# go once its terminal has the new size.
kill -STOP "$get_pid"
await_drained || { kill -CONT "$get_pid"; fail "tmux did not read the pane's output"; }
tm resize-window -t "$session" -x 80 -y 30
for _ in $(seq 600); do
  [ "$(stty -F "$tty" size)" = "30 80" ] && break
  sleep 0.05
done
kill -CONT "$get_pid"
[ "$(stty -F "$tty" size)" = "30 80" ] || fail "the terminal was not told its new size"
table_at -le 80 || { echo "$screen"; fail "the table did not narrow back to 80 columns"; }
tm send-keys -t "$session" C-c
for _ in $(seq 600); do
  kill -0 "$get_pid" 2>/dev/null || break
  sleep 0.05
done
kill -0 "$get_pid" 2>/dev/null && fail "tarndown did not end on Ctrl-C"
tm kill-session -t "$session" 2>/dev/null || true
[ -s "$out/slow.bin" ] || fail "no partial file after Ctrl-C"

# -q on a terminal: no table, no progress; the errors and the "saved" line
# of each file (on standard output) still.
mkdir -p "$out/quiet"
tm new-session -d -s "$session" -x 80 -y 30 \
  "$in_terminal -q '$http/files/small.txt' '$http/files/none.bin' -d '$out/quiet'; echo \"exit \$?\"; sleep 60"
for _ in $(seq 100); do
  screen=$(pane)
  grep -q "^exit " <<<"$screen" && break
  sleep 0.2
done
tm kill-session -t "$session" 2>/dev/null || true
grep -q "^exit 5$" <<<"$screen" || { echo "$screen"; fail "get -q did not end with 5"; }
grep -q "none.bin: 404 Not Found" <<<"$screen" || { echo "$screen"; fail "get -q hid the error"; }
grep -q "^saved $out/quiet/small.txt$" <<<"$screen" || { echo "$screen"; fail "get -q hid saved"; }
if grep -Eq "[0-9]+ files|FileName" <<<"$screen"; then
  echo "$screen"
  fail "get -q printed more than errors"
fi
cmp "$out/quiet/small.txt" "$work/srv/www/files/small.txt" || fail "get -q small.txt"

echo "nginx end-to-end: 1 passed, 0 failed"
