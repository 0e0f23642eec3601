#!/usr/bin/env bash
# File-server benchmark: the gateway's file server over the HTTP service layer
# against nginx serving the same files (same wrk load, same machine): a 1 KiB
# and a 64 KiB file under wrk, then single downloads of a 1 GiB file, with
# the server's resident-memory growth while it sends it. The two servers take
# turns round after round, so that other load on the machine hits both alike;
# each round gives requests/s and the servers' CPU time per request (user +
# system, from /proc), or the download time. Printed: min/median/max over the
# rounds of the pairwise ratios.
#   bench/fileserver-wrk.sh                 (build dir: $CSIT_RELEASE_DIR, default build/release)
# Environment: WRK_CONNECTIONS (32), WRK_THREADS (2), WRK_SECONDS (5), WRK_ROUNDS (5);
# FILESERVER_HOST names an already built host program (no build then);
# FILESERVER_ARGS are extra host options (--threads N, --workers N).
# Goals: requests/s at least those of nginx on both small files; the 1 GiB
# download within nginx's time; memory growth below 32 MiB.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${CSIT_RELEASE_DIR:-build/release}
CONNS=${WRK_CONNECTIONS:-32}
THREADS=${WRK_THREADS:-2}
SECONDS_RUN=${WRK_SECONDS:-5}
ROUNDS=${WRK_ROUNDS:-5}

HOST_BIN=${FILESERVER_HOST:-$BUILD/bin/fileserver_host}
if [ -n "${FILESERVER_HOST:-}" ]; then
  :
elif [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCSIT_BENCH=ON -DCSIT_TESTS=OFF \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ > /tmp/fileserver-bench-cmake.log 2>&1 ||
    { cat /tmp/fileserver-bench-cmake.log >&2; exit 1; }
fi
if [ -z "${FILESERVER_HOST:-}" ]; then
  cmake --build "$BUILD" --target fileserver_host -j2 > /tmp/fileserver-bench-build.log 2>&1 ||
    { tail -40 /tmp/fileserver-bench-build.log >&2; exit 1; }
fi

WORK=$(mktemp -d /tmp/fileserver-bench-XXXXXX)
HOST_PID=""
NGINX_PID=""
cleanup() {
  [ -n "$HOST_PID" ] && kill -TERM "$HOST_PID" 2>/dev/null && wait "$HOST_PID" 2>/dev/null || true
  [ -n "$NGINX_PID" ] && kill -QUIT "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/html" "$WORK/nginx"
head -c 65536 /dev/urandom > "$WORK/html/file64k.bin"
head -c 1024 /dev/urandom > "$WORK/html/file1k.bin"
truncate -s 1G "$WORK/html/big.bin"   # sparse: costs no disk
chmod -R a+rX "$WORK"   # nginx workers started by root read as an unprivileged user

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

# Our server.
"$HOST_BIN" --dir "$WORK/html" --port 0 ${FILESERVER_ARGS:-} > "$WORK/host.out" &
HOST_PID=$!
for _ in $(seq 200); do grep -q '^PORT ' "$WORK/host.out" 2>/dev/null && break; sleep 0.05; done
OUR_PORT=$(awk '/^PORT /{print $2}' "$WORK/host.out")
[ -n "$OUR_PORT" ] || { echo "fileserver_host did not start" >&2; exit 1; }

# nginx, in the foreground with its own configuration and temp folders.
NGINX_PORT=$(free_port)
cat > "$WORK/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  types { application/octet-stream bin; }
  server { listen 127.0.0.1:$NGINX_PORT; root $WORK/html; location / { } }
}
CONF
nginx -p "$WORK/nginx" -e "$WORK/nginx/error.log" -c "$WORK/nginx/nginx.conf" &
NGINX_PID=$!
for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$NGINX_PORT/file64k.bin" && break; sleep 0.05; done

check() { # url bytes
  local n
  n=$(curl -sf -o /dev/null -w '%{size_download}' "$1")
  [ "$n" = "$2" ] || { echo "bad answer from $1 ($n bytes)" >&2; exit 1; }
}
for f in file1k.bin:1024 file64k.bin:65536; do
  check "http://127.0.0.1:$OUR_PORT/soap/${f%%:*}" "${f##*:}"
  check "http://127.0.0.1:$NGINX_PORT/${f%%:*}" "${f##*:}"
done

# CPU ticks (user + system) used so far by the given processes.
ticks() { local t=0 p; for p in "$@"; do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done; echo "$t"; }
HZ=$(getconf CLK_TCK)
# One wrk run: prints "requests/s us-per-request" for the server processes given after the url.
run() { # url pids...
  local url=$1; shift
  local t0 out t1
  t0=$(ticks "$@")
  out=$(wrk -t"$THREADS" -c"$CONNS" -d"${SECONDS_RUN}s" "$url")
  t1=$(ticks "$@")
  local rps n
  rps=$(echo "$out" | awk '/^Requests\/sec:/{print $2}')
  n=$(echo "$out" | awk '/requests in/{print $1}')
  echo "$rps $(awk -v t=$((t1 - t0)) -v n="$n" -v hz="$HZ" 'BEGIN{printf "%.1f", (n > 0 ? t * 1e6 / hz / n : 0)}')"
}
NGINX_PIDS="$NGINX_PID $(pgrep -P "$NGINX_PID" | tr '\n' ' ')"
rss_kib() { awk '/^VmRSS:/{print $2}' "/proc/$HOST_PID/status"; }
# One download of the 1 GiB file: prints "seconds peak-growth-KiB" (growth
# of our server only; 0 for nginx).
download() { # url watch(0/1)
  local before peak now pid
  before=$(rss_kib); peak=$before
  curl -sf -o /dev/null -w '%{size_download} %{time_total}\n' "$1" > "$WORK/big.out" &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    if [ "$2" = 1 ]; then now=$(rss_kib); [ "$now" -gt "$peak" ] && peak=$now; fi
    sleep 0.02
  done
  wait "$pid"
  read -r sent secs < "$WORK/big.out"
  [ "$sent" = "1073741824" ] || { echo "1 GiB download from $1 incomplete: $sent bytes" >&2; exit 1; }
  echo "$secs $((peak - before))"
}

: > "$WORK/rounds"
# shellcheck disable=SC2086
for f in file1k.bin file64k.bin; do
  run "http://127.0.0.1:$OUR_PORT/soap/$f" "$HOST_PID" > /dev/null  # warm-up
  run "http://127.0.0.1:$NGINX_PORT/$f" $NGINX_PIDS > /dev/null
done
cat "$WORK/html/big.bin" > /dev/null  # both read the 1 GiB file from the page cache
for round in $(seq "$ROUNDS"); do
  for f in file1k.bin file64k.bin; do
    read -r A CA < <(run "http://127.0.0.1:$OUR_PORT/soap/$f" "$HOST_PID")
    # shellcheck disable=SC2086
    read -r B CB < <(run "http://127.0.0.1:$NGINX_PORT/$f" $NGINX_PIDS)
    echo "$f $A $CA $B $CB" >> "$WORK/rounds"
    echo "  round $round $f (load $(cut -d' ' -f1 /proc/loadavg)): ours $A rps $CA us | nginx $B rps $CB us"
  done
  # Each round in the other order, so that neither download always follows the other.
  if [ $((round % 2)) = 1 ]; then
    read -r TA GA < <(download "http://127.0.0.1:$OUR_PORT/soap/big.bin" 1)
    read -r TB _ < <(download "http://127.0.0.1:$NGINX_PORT/big.bin" 0)
  else
    read -r TB _ < <(download "http://127.0.0.1:$NGINX_PORT/big.bin" 0)
    read -r TA GA < <(download "http://127.0.0.1:$OUR_PORT/soap/big.bin" 1)
  fi
  echo "big.bin $TA $GA $TB 0" >> "$WORK/rounds"
  echo "  round $round 1 GiB: ours ${TA}s (memory growth $GA KiB) | nginx ${TB}s"
done

echo "wrk -t$THREADS -c$CONNS -d${SECONDS_RUN}s, $ROUNDS alternating rounds"
python3 - "$WORK/rounds" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    f, *v = line.split()
    rows.setdefault(f, []).append(list(map(float, v)))
ok = lambda good: "ok" if good else "MISSED"
def spread(values):
    return f"min {min(values):.2f}  median {statistics.median(values):.2f}  max {max(values):.2f}"
for f, label in (("file1k.bin", "1 KiB"), ("file64k.bin", "64 KiB")):
    r = rows[f]
    ratio = [a / b for a, _, b, _ in r]
    print(f"{label}: requests/s ours {spread([x[0] for x in r])}; nginx {spread([x[2] for x in r])}")
    print(f"{label}: CPU us/request ours {spread([x[1] for x in r])}; nginx {spread([x[3] for x in r])}")
    print(f"{label}: requests/s ours / nginx (pairwise): {spread(ratio)}  "
          f"(goal >= 1: {ok(statistics.median(ratio) >= 1)})")
r = rows["big.bin"]
ratio = [a / b for a, _, b, _ in r]
growth = [g / 1024 for _, g, _, _ in r]
print(f"1 GiB: seconds ours {spread([x[0] for x in r])}; nginx {spread([x[2] for x in r])}")
print(f"1 GiB: time ours / nginx (pairwise): {spread(ratio)}  (goal <= 1: {ok(statistics.median(ratio) <= 1)})")
print(f"1 GiB: resident memory growth MiB {spread(growth)}  (goal < 32: {ok(max(growth) < 32)})")
PY
