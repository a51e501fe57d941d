# A private nginx for benchmarks and tests: nginx_conf prints a configuration that runs in the
# foreground, keeps its pid, error log and temporary folders under DIR, and wraps the given
# http-block directives.
#   nginx_conf DIR WORKERS CONNECTIONS 'http directives...' >DIR/nginx.conf
nginx_conf() {
  local dir="$1" workers="$2" connections="$3" body="$4"
  mkdir -p "$dir/nginx-tmp"
  cat <<CONF
daemon off;
worker_processes $workers;
pid $dir/nginx.pid;
error_log $dir/nginx-error.log;
events { worker_connections $connections; }
http {
  client_body_temp_path $dir/nginx-tmp/body;
  proxy_temp_path $dir/nginx-tmp/proxy;
  fastcgi_temp_path $dir/nginx-tmp/fastcgi;
  uwsgi_temp_path $dir/nginx-tmp/uwsgi;
  scgi_temp_path $dir/nginx-tmp/scgi;
$body
}
CONF
}
