#!/usr/bin/env bash
# tarndown's logins against nginx's auth_basic on loopback: --user, wget's
# --http-user and --http-password, a link's userinfo and ~/.netrc; refusals
# and their exit code; one 401 for the files of a run; credentials that stay
# on their origin across a redirect; -v without the password.
# Usage: nginx_login_e2e.sh TARNDOWN. Exits 77 (skipped) when nginx is not
# installed.
set -euo pipefail
tarndown=$1
command -v nginx >/dev/null || { echo "nginx is not installed"; exit 77; }
command -v openssl >/dev/null || { echo "openssl is not installed"; exit 77; }
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../support/nginx.sh"

work=$(mktemp -d /tmp/tarndown-login-XXXXXX)
chmod 755 "$work"  # nginx's workers read the files below it
cleanup() {
  nginx_stop
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAILED: $*"; exit 1; }

mkdir -p "$work/srv/www/vault" "$work/run"
head -c 2000000 /dev/urandom > "$work/srv/www/vault/a.bin"
head -c 300000 /dev/urandom > "$work/srv/www/vault/b.bin"
head -c 1000000 /dev/urandom > "$work/srv/www/vault/slow.bin"
# The password file as htpasswd writes it (apr1), made with openssl.
printf 'alice:%s\n' "$(openssl passwd -apr1 's3cret pw')" > "$work/srv/htpasswd"
chmod 644 "$work/srv/htpasswd"
cat > "$work/srv/extra-http.conf" <<CONF
log_format logins '\$scheme \$status \$request_uri "\$http_authorization"';
CONF
cat > "$work/srv/extra.conf" <<CONF
access_log $work/srv/access.log logins;
location /vault/ { auth_basic "vault"; auth_basic_user_file $work/srv/htpasswd; }
location = /vault/slow.bin { auth_basic "vault"; auth_basic_user_file $work/srv/htpasswd; limit_rate 200k; }
location = /away { return 302 https://127.0.0.1:\$https_port/vault/a.bin; }
CONF
nginx_start_with_https_port() {
  # /away names the HTTPS port, known only once nginx has its sockets.
  sed -i "s|\\\$https_port|@HTTPS_PORT@|" "$work/srv/extra.conf"
  nginx_start "$work/srv"
}
nginx_start_with_https_port || { cat "$work/srv/error.log"; fail "nginx did not start"; }
sed -i "s|@HTTPS_PORT@|$NGINX_HTTPS_PORT|" "$work/srv/extra.conf"
kill -HUP "$NGINX_PID"
http=http://127.0.0.1:$NGINX_HTTP_PORT
https=https://127.0.0.1:$NGINX_HTTPS_PORT
export SSL_CERT_FILE=$NGINX_CA
export HOME=$work/run LANG=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY LC_ALL LC_MESSAGES || true  # English messages
cd "$work/run"
log=$work/srv/access.log
# nginx writes its log lines as it answers; a reload may take a moment to
# reach its workers: wait until the new /away answers with the port.
for _ in $(seq 200); do
  curl -s -o /dev/null -w '%{redirect_url}' "$http/away" | grep -q ":$NGINX_HTTPS_PORT/" && break
  sleep 0.05
done
: > "$log"

lines() { wc -l < "$log"; }
get() {  # get NAME ARGS...: runs tarndown get -q, its exit code in $code
  local name=$1
  shift
  code=0
  "$tarndown" get -q "$@" > "$work/$name.log" 2>&1 || code=$?
}

# Each way of giving the login downloads the file whole, after one 401.
basic=$(printf 'alice:s3cret pw' | base64)
i=0
for way in user wget wget-user userinfo netrc https; do
  i=$((i + 1))
  out=$work/run/$way.bin
  rm -f "$HOME/.netrc"
  before=$(lines)
  case $way in
    user) get $way --no-netrc --user 'alice:s3cret pw' "$http/vault/a.bin" -o "$out" ;;
    wget) get $way --http-user alice --http-password 's3cret pw' "$http/vault/a.bin" -o "$out" ;;
    wget-user) get $way --password 's3cret pw' --user alice "$http/vault/a.bin" -o "$out" ;;
    userinfo) get $way "http://alice:s3cret%20pw@127.0.0.1:$NGINX_HTTP_PORT/vault/a.bin" -o "$out" ;;
    netrc)
      printf 'machine 127.0.0.1\n  login alice\n  password "s3cret pw"\n' > "$HOME/.netrc"
      chmod 600 "$HOME/.netrc"
      get $way "$http/vault/a.bin" -o "$out" ;;
    https) get $way --user 'alice:s3cret pw' "$https/vault/a.bin" -o "$out" ;;
  esac
  [ "$code" = 0 ] || { cat "$work/$way.log"; fail "$way: exit $code"; }
  cmp "$out" "$work/srv/www/vault/a.bin" || fail "$way: the file differs"
  if grep -q "can be read by other users" "$work/$way.log"; then fail "$way: a warning"; fi
  tail -n +$((before + 1)) "$log" > "$work/$way.access"
  [ "$(wc -l < "$work/$way.access")" = 2 ] || { cat "$work/$way.access"; fail "$way: not two requests"; }
  head -1 "$work/$way.access" | grep -q '^http[s]* 401 /vault/a.bin "-"$' ||
    { cat "$work/$way.access"; fail "$way: the first request was not the challenge's"; }
  tail -1 "$work/$way.access" | grep -q " 200 /vault/a.bin \"Basic $basic\"$" ||
    { cat "$work/$way.access"; fail "$way: the answer was not the login"; }
done

# A .netrc that others can read is used, with a warning.
printf 'machine 127.0.0.1 login alice password "s3cret pw"\n' > "$HOME/.netrc"
chmod 644 "$HOME/.netrc"
get netrc-open "$http/vault/b.bin" -o "$work/run/open.bin"
[ "$code" = 0 ] || { cat "$work/netrc-open.log"; fail "netrc readable by others: exit $code"; }
grep -q "can be read by other users" "$work/netrc-open.log" || fail "no warning for an open .netrc"
rm -f "$HOME/.netrc"

# Two files of one run: the second sends the accepted login at once.
before=$(lines)
get two --user 'alice:s3cret pw' "$http/vault/a.bin" "$http/vault/b.bin" -d "$work/run/two" -j 1
[ "$code" = 0 ] || { cat "$work/two.log"; fail "two files: exit $code"; }
cmp "$work/run/two/a.bin" "$work/srv/www/vault/a.bin" || fail "two files: a.bin differs"
cmp "$work/run/two/b.bin" "$work/srv/www/vault/b.bin" || fail "two files: b.bin differs"
tail -n +$((before + 1)) "$log" > "$work/two.access"
[ "$(grep -c ' 401 ' "$work/two.access")" = 1 ] || { cat "$work/two.access"; fail "two files: not one 401"; }
[ "$(grep -c ' 200 ' "$work/two.access")" = 2 ] || { cat "$work/two.access"; fail "two files: not two files"; }

# Refusals: a wrong password, and no login at all, exit 9 and leave nothing.
get wrong --no-netrc --user alice:wrong "$http/vault/a.bin" -o "$work/run/wrong.bin"
[ "$code" = 9 ] || { cat "$work/wrong.log"; fail "wrong password: exit $code, not 9"; }
[ ! -e "$work/run/wrong.bin" ] || fail "wrong password: a file was left"
grep -q "refused the login" "$work/wrong.log" || { cat "$work/wrong.log"; fail "wrong password: no reason"; }
get none --no-netrc "$http/vault/a.bin" -o "$work/run/none.bin"
[ "$code" = 9 ] || { cat "$work/none.log"; fail "no login: exit $code, not 9"; }
get alone --http-password pw "$http/vault/a.bin" -o "$work/run/alone.bin"
[ "$code" = 2 ] || { cat "$work/alone.log"; fail "a password alone: exit $code, not 2"; }
get missing --netrc-file "$work/run/no-such-netrc" "$http/vault/a.bin" -o "$work/run/m.bin"
[ "$code" = 2 ] || { cat "$work/missing.log"; fail "a missing --netrc-file: exit $code, not 2"; }

# A redirect to another origin (the HTTPS port) leaves the login behind.
before=$(lines)
get away --user 'alice:s3cret pw' "$http/away" -o "$work/run/away.bin"
[ "$code" = 9 ] || { cat "$work/away.log"; fail "redirect away: exit $code, not 9"; }
tail -n +$((before + 1)) "$log" > "$work/away.access"
grep -q '^https 401 /vault/a.bin "-"$' "$work/away.access" || { cat "$work/away.access"; fail "redirect away: no request there"; }
if grep '^https ' "$work/away.access" | grep -v '"-"$'; then fail "redirect away: the login reached another origin"; fi

# -v shows the field, never the password or its encoding.
code=0
"$tarndown" get -v --user 'alice:s3cret pw' "$http/vault/b.bin" -o "$work/run/v.bin" > "$work/v.log" 2>&1 || code=$?
[ "$code" = 0 ] || { cat "$work/v.log"; fail "-v: exit $code"; }
grep -q '^> Authorization: \*\*\*' "$work/v.log" || { cat "$work/v.log"; fail "-v: no hidden Authorization"; }
grep -q '^< WWW-Authenticate: Basic realm="vault"' "$work/v.log" || { cat "$work/v.log"; fail "-v: no challenge shown"; }
if grep -e "$basic" -e 's3cret' "$work/v.log"; then fail "-v: the password was shown"; fi
# While it downloads, other users see no password in its command line.
"$tarndown" get -q --user 'alice:s3cret pw' "$http/vault/slow.bin" -o "$work/run/slow.bin" \
  > "$work/slow.log" 2>&1 &
pid=$!
for _ in $(seq 600); do
  [ -s "$work/run/slow.bin" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
tr '\0' ' ' < "/proc/$pid/cmdline" > "$work/slow.cmdline" 2>/dev/null || true
code=0
wait "$pid" || code=$?
[ "$code" = 0 ] || { cat "$work/slow.log"; fail "slow: exit $code"; }
cmp "$work/run/slow.bin" "$work/srv/www/vault/slow.bin" || fail "slow: the file differs"
grep -q 'alice:' "$work/slow.cmdline" || { cat "$work/slow.cmdline"; fail "slow: command line not read"; }
if grep -q 's3cret' "$work/slow.cmdline"; then fail "the password was in the command line"; fi
echo "all login cases passed"
