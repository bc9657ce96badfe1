# A real nginx on 127.0.0.1 for end-to-end tests and benchmarks; source this file.
#
#   nginx_start DIR     serves DIR/www over HTTP and HTTPS on free ports and sets
#                       NGINX_HTTP_PORT, NGINX_HTTPS_PORT and NGINX_CA (the test
#                       CA's certificate, to be trusted through SSL_CERT_FILE);
#                       extra server-block lines may be put in DIR/extra.conf
#                       and extra http-block lines (log_format, map) in
#                       DIR/extra-http.conf before the call.
#   nginx_stop          stops it again (also run at exit).
#
# The CA and the server key are made with openssl at start and live only in
# DIR; nothing is committed. nginx's workers run as an unprivileged user, so
# DIR and the folders above it must be searchable by everyone (mktemp -d
# makes 0700 folders: chmod 755 them).

nginx_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

nginx_start() {
  local dir=$1
  NGINX_DIR=$dir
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
  NGINX_HTTP_PORT=$(nginx_free_port)
  NGINX_HTTPS_PORT=$(nginx_free_port)
  cat > "$dir/nginx.conf" <<CONF
worker_processes 2;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
daemon on;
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
    listen 127.0.0.1:$NGINX_HTTP_PORT;
    listen 127.0.0.1:$NGINX_HTTPS_PORT ssl;
    ssl_certificate $pki/server.pem;
    ssl_certificate_key $pki/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $dir/www;
    include $dir/extra.conf;
  }
}
CONF
  nginx -c "$dir/nginx.conf" -p "$dir" -e "$dir/error.log" || return 1
  for _ in $(seq 50); do
    [ -s "$dir/nginx.pid" ] && return 0
    sleep 0.1
  done
  return 1
}

nginx_stop() {
  if [ -n "${NGINX_DIR:-}" ] && [ -s "$NGINX_DIR/nginx.pid" ]; then
    nginx -c "$NGINX_DIR/nginx.conf" -p "$NGINX_DIR" -e "$NGINX_DIR/error.log" -s stop 2>/dev/null || \
      kill "$(cat "$NGINX_DIR/nginx.pid")" 2>/dev/null
    for _ in $(seq 50); do
      [ -e "$NGINX_DIR/nginx.pid" ] || break
      sleep 0.1
    done
  fi
  NGINX_DIR=
}
