# A real nginx on 127.0.0.1 for end-to-end tests and benchmarks; source this file.
#
#   nginx_start DIR     serves DIR/www over HTTP and HTTPS on free ports and sets
#                       NGINX_HTTP_PORT, NGINX_HTTPS_PORT, NGINX_CA (the test
#                       CA's certificate, to be trusted through SSL_CERT_FILE)
#                       and NGINX_PID (its master process);
#                       extra server-block lines may be put in DIR/extra.conf
#                       and extra http-block lines (log_format, map) in
#                       DIR/extra-http.conf before the call.
#   nginx_stop          stops it again (also run at exit).
#
# The CA and the server key are made with openssl at start and live only in
# DIR; nothing is committed. nginx's workers run as an unprivileged user, so
# DIR and the folders above it must be searchable by everyone (mktemp -d
# makes 0700 folders: chmod 755 them).
#
# nginx is handed its two listening sockets, bound here to ports of the
# system's choice, rather than told two ports found free: a port found free,
# released and bound again by nginx could be taken in between (by another
# test's connection, say). nginx takes the sockets named in $NGINX as its
# own, and then runs in the foreground; it is started in a session of its
# own and left running. Connections made before it is ready wait in the
# sockets' queues.

# Binds the two sockets, writes DIR/nginx.conf from DIR/nginx.conf.in with
# their ports for @HTTP_PORT@ and @HTTPS_PORT@, starts nginx on them and
# prints "HTTP_PORT HTTPS_PORT PID".
nginx_launch() {
  python3 - "$1" <<'PY'
import os, socket, subprocess, sys
folder = sys.argv[1]
sockets = []
for _ in range(2):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(511)
    # nginx makes the sockets it opens non-blocking, and takes those it is
    # handed as they are: on a blocking one, a worker that lost a connection
    # to the other would wait in accept() until the next.
    s.setblocking(False)
    os.set_inheritable(s.fileno(), True)
    sockets.append(s)
ports = [s.getsockname()[1] for s in sockets]
with open(folder + "/nginx.conf.in") as f:
    conf = f.read().replace("@HTTP_PORT@", str(ports[0])).replace("@HTTPS_PORT@", str(ports[1]))
with open(folder + "/nginx.conf", "w") as f:
    f.write(conf)
env = dict(os.environ, NGINX="".join("%d;" % s.fileno() for s in sockets))
with open(os.devnull, "r+b") as null:
    master = subprocess.Popen(
        ["nginx", "-c", folder + "/nginx.conf", "-p", folder, "-e", folder + "/error.log"],
        env=env, pass_fds=[s.fileno() for s in sockets], stdin=null, stdout=null, stderr=null,
        start_new_session=True)
print(ports[0], ports[1], master.pid)
PY
}

# True while process PID runs (a zombie has ended).
nginx_running() {
  local state
  state=$(sed -E 's/^[0-9]+ \(.*\) (.).*/\1/' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}

nginx_start() {
  local dir=$1
  mkdir -p "$dir/www" "$dir/tmp" "$dir/pki"
  chmod a+rx "$dir" "$dir/www"
  touch "$dir/extra.conf" "$dir/extra-http.conf"
  local pki=$dir/pki
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj "/CN=Tarnel nginx test CA" -keyout "$pki/ca.key" -out "$pki/ca.pem" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
    -keyout "$pki/server.key" -out "$pki/server.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' > "$pki/ext.cnf"
  openssl x509 -req -in "$pki/server.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" \
    -CAcreateserial -days 2 -extfile "$pki/ext.cnf" -out "$pki/server.pem" 2>/dev/null
  NGINX_CA=$pki/ca.pem
  cat > "$dir/nginx.conf.in" <<CONF
worker_processes 2;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
daemon off;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  default_type application/octet-stream;
  sendfile on;
  keepalive_timeout 30;
  include $dir/extra-http.conf;
  server {
    listen 127.0.0.1:@HTTP_PORT@;
    listen 127.0.0.1:@HTTPS_PORT@ ssl;
    ssl_certificate $pki/server.pem;
    ssl_certificate_key $pki/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $dir/www;
    include $dir/extra.conf;
  }
}
CONF
  local launched
  launched=$(nginx_launch "$dir") || return 1
  read -r NGINX_HTTP_PORT NGINX_HTTPS_PORT NGINX_PID <<<"$launched"
  # Started once it has written its pid file; a faulty configuration ends it
  # first.
  for _ in $(seq 1200); do
    [ -s "$dir/nginx.pid" ] && return 0
    nginx_running "$NGINX_PID" || return 1
    sleep 0.05
  done
  return 1
}

nginx_stop() {
  if [ -n "${NGINX_PID:-}" ]; then
    kill "$NGINX_PID" 2>/dev/null || true
    for _ in $(seq 1200); do
      nginx_running "$NGINX_PID" || break
      sleep 0.05
    done
  fi
  NGINX_PID=
}
