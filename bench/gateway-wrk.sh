#!/usr/bin/env bash
# Gateway load benchmark: wrk posts a one-row CT_SQL select to vemsd (the
# whole path: HTTP layer, SOAP parsing, logon check, SQL, XML rows, envelope)
# and the same load to two references on kept-alive connections:
#   - kdh1_fixed_host, a service of the same HTTP layer that answers with a
#     fixed SOAP document of the size of vemsd's answer (the HTTP layer's own
#     share of the cost);
#   - gsoap_peer, a dedicated SOAP server of the gSOAP runtime (thread per
#     connection, keep-alive) that parses the same request and answers the
#     same table without a store (bench/peers/).
# The servers take turns, round after round, so that other load on the machine
# hits all alike; each round gives requests/s and the server's CPU time per
# request (user + system, from /proc). Printed: vemsd's errors (transport
# errors, non-2xx answers and answers without the row; goal 0), its
# resident-memory growth over the rounds after a warm-up (goal under 5%), and
# min/median/max over the rounds of the ratios: requests/s vemsd / fixed
# reply, requests/s vemsd / gSOAP (goal at least 1, over HTTPS 0.9) and CPU
# per request vemsd / gSOAP (goal at most 1, over HTTPS 1/0.9).
# GATEWAY_AUTH says how vemsd's requests are authenticated: `password` (the
# default: userid and password in the body, a logon per request), `token`
# (`Authorization: Bearer TOKEN`, the token taken once with ?action=token, no
# credentials in the body), or `both` (each round measures vemsd both ways and
# prints requests/s token / password, goal at least 1). The references always
# get the body with credentials, which they do not check.
#   bench/gateway-wrk.sh       (build dir: $CSIT_RELEASE_DIR, default build/release)
# GATEWAY_TLS=1 runs vemsd and the gSOAP peer over HTTPS (a P-256 certificate
# made for the run; vemsd through its engine's TLS, the peer on the gSOAP
# runtime built with OpenSSL: gsoap_peer_tls); the fixed reply stays plain
# HTTP, for information.
# Environment: GATEWAY_AUTH (password), GATEWAY_TLS (0), WRK_CONNECTIONS (64),
# WRK_THREADS (2), WRK_SECONDS (10 per round), WRK_ROUNDS (5), WARMUP_SECONDS
# (5 per server).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${CSIT_RELEASE_DIR:-build/release}
CONNS=${WRK_CONNECTIONS:-64}
THREADS=${WRK_THREADS:-2}
SECONDS_RUN=${WRK_SECONDS:-10}
ROUNDS=${WRK_ROUNDS:-5}
WARMUP=${WARMUP_SECONDS:-5}
AUTH=${GATEWAY_AUTH:-password}
case "$AUTH" in password | token | both) ;; *) echo "GATEWAY_AUTH is password, token or both, not '$AUTH'" >&2; exit 2 ;; esac
TLS=${GATEWAY_TLS:-0}
PEER=gsoap_peer
[ "$TLS" = 1 ] && PEER=gsoap_peer_tls

command -v wrk >/dev/null && command -v soapcpp2 >/dev/null || scripts/install-deps
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCSIT_BENCH=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ > /tmp/gateway-bench-cmake.log 2>&1 ||
  { cat /tmp/gateway-bench-cmake.log >&2; exit 1; }
cmake --build "$BUILD" --target vemsd createsit kdh1_fixed_host "$PEER" -j2 > /tmp/gateway-bench-build.log 2>&1 ||
  { tail -40 /tmp/gateway-bench-build.log >&2; exit 1; }

WORK=$(mktemp -d /tmp/gateway-bench-XXXXXX)
PIDS=()
cleanup() {
  local p
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

PASSWORD=bench-Pass1
cat > "$WORK/body.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?><SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/"><SOAP-ENV:Body><CT_SQL><userid>sysadmin</userid><password>$PASSWORD</password><table>O4SRV.TSITDESC</table><sql><![CDATA[SELECT SITNAME, REEV_TIME FROM O4SRV.TSITDESC WHERE SITNAME = "ZAG_CPU_Busy"]]></sql></CT_SQL></SOAP-ENV:Body></SOAP-ENV:Envelope>
XML
sed 's|<userid>sysadmin</userid><password>[^<]*</password>||' "$WORK/body.xml" > "$WORK/body-token.xml"
# The same script for every run: every answer is looked at, and one that is
# not 2xx or lacks the expected text counts as an error.
cat > "$WORK/post.lua" <<'LUA'
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args)
  needle = args[1]
  bad = 0
  local f = io.open(args[2], "rb")
  wrk.method = "POST"
  wrk.body = f:read("*a")
  f:close()
  wrk.headers["Content-Type"] = "text/xml; charset=utf-8"
  if args[3] then  -- a file whose first line is the Authorization header's value
    local h = io.open(args[3], "rb")
    wrk.headers["Authorization"] = h:read("*l")
    h:close()
  end
end
function response(status, headers, body)
  if status < 200 or status > 299 or not string.find(body, needle, 1, true) then bad = bad + 1 end
end
function done(summary, latency, requests)
  local b = 0
  for _, t in ipairs(threads) do b = b + t:get("bad") end
  local e = summary.errors
  io.write(string.format("RESULT requests=%d seconds=%.2f rps=%.1f bad=%d sockerr=%d p99ms=%.2f\n",
    summary.requests, summary.duration / 1e6, summary.requests / (summary.duration / 1e6), b,
    e.connect + e.read + e.write + e.timeout, latency:percentile(99) / 1000))
end
LUA

wait_port() {  # file pattern
  for _ in $(seq 600); do
    local p
    p=$(grep -o "$2" "$1" 2>/dev/null | grep -o '[0-9]*$' | head -1) || true
    [ -n "$p" ] && { echo "$p"; return 0; }
    sleep 0.05
  done
  return 1
}
rss_kib() { awk '/^VmRSS:/{print $2}' "/proc/$1/status"; }
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
field() { sed -n "s/.*$2=\([0-9.]*\).*/\1/p" <<< "$1"; }
run_wrk() {  # url needle seconds [body [authorization-file]]
  wrk -t"$THREADS" -c"$CONNS" -d"${3}s" --latency -s "$WORK/post.lua" "$1" -- "$2" "${4:-$WORK/body.xml}" ${5:+"$5"} |
    grep '^RESULT'
}
# One measured run: "RESULT ... cpu_us=N" with the server's CPU per request.
measure() {  # url needle pid [body [authorization-file]]
  local t0 out t1
  t0=$(ticks "$3")
  out=$(run_wrk "$1" "$2" "$SECONDS_RUN" "${4:-}" "${5:-}")
  t1=$(ticks "$3")
  echo "$out cpu_us=$(awk -v t=$((t1 - t0)) -v n="$(field "$out" requests)" -v hz="$(getconf CLK_TCK)" \
    'BEGIN{printf "%.1f", (n > 0 ? t * 1e6 / hz / n : 0)}')"
}

# Over HTTPS: one certificate for both servers, trusted by curl's checks.
SCHEME=http
VEMSD_TLS=()
PEER_TLS=()
if [ "$TLS" = 1 ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$WORK/key.pem" \
    -out "$WORK/cert.pem" -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2> /dev/null
  cat "$WORK/key.pem" "$WORK/cert.pem" > "$WORK/peer.pem"
  SCHEME=https
  VEMSD_TLS=(--tls-cert "$WORK/cert.pem" --tls-key "$WORK/key.pem")
  PEER_TLS=(--pem "$WORK/peer.pem")
  export CURL_CA_BUNDLE="$WORK/cert.pem"
fi

# vemsd with a store of its own; traces off the hot path (errors only, to a
# file); no per-address limit, all connections come from one address.
RAS1_LOG="$WORK/vemsd-trace.log" "$BUILD/bin/vemsd" --home "$WORK/home" --port 0 --max-conns-per-ip 0 \
  --admin-password "$PASSWORD" "${VEMSD_TLS[@]}" > "$WORK/vemsd.out" 2>&1 &
VEMSD_PID=$!
PIDS+=("$VEMSD_PID")
VEMSD_PORT=$(wait_port "$WORK/vemsd.out" 'listening on https\?://[0-9.]*:[0-9]*') ||
  { cat "$WORK/vemsd.out" >&2; exit 1; }
VEMSD_URL="$SCHEME://127.0.0.1:$VEMSD_PORT/"
ROW='<SITNAME>ZAG_CPU_Busy</SITNAME>'
curl -sf -X POST --data-binary @"$WORK/body.xml" "$VEMSD_URL" -o "$WORK/answer.xml" && grep -q "$ROW" "$WORK/answer.xml" ||
  { echo "vemsd does not answer the select" >&2; exit 1; }
SIZE=$(stat -c %s "$WORK/answer.xml")
# vemsd's requests one way or the other: "BODY [AUTHORIZATION-FILE]".
PASSWORD_WAY=("$WORK/body.xml")
TOKEN_WAY=("$WORK/body-token.xml" "$WORK/bearer")
if [ "$AUTH" != password ]; then
  TOKEN=$(curl -sf -u "sysadmin:$PASSWORD" "${VEMSD_URL}?action=token") && [[ "$TOKEN" =~ ^[0-9a-f]{64}$ ]] ||
    { echo "vemsd hands out no client token (GET ?action=token)" >&2; exit 1; }
  (umask 077 && echo "Bearer $TOKEN" > "$WORK/bearer" && echo "Authorization: Bearer $TOKEN" > "$WORK/bearer.h")
  curl -sf -X POST -H @"$WORK/bearer.h" -H "Content-Type: text/xml; charset=utf-8" --data-binary @"$WORK/body-token.xml" "$VEMSD_URL" -o "$WORK/answer-token.xml" &&
    grep -q "$ROW" "$WORK/answer-token.xml" || { echo "vemsd does not answer the select with the token" >&2; exit 1; }
fi
# The first vemsd column of the rounds: with a password, or the token alone.
MAIN_WAY=("${PASSWORD_WAY[@]}")
[ "$AUTH" = token ] && MAIN_WAY=("${TOKEN_WAY[@]}")

"$BUILD/bin/kdh1_fixed_host" --port 0 --size "$SIZE" > "$WORK/fixed.out" 2>&1 &
FIXED_PID=$!
PIDS+=("$FIXED_PID")
FIXED_PORT=$(wait_port "$WORK/fixed.out" '^PORT [0-9]*') || { cat "$WORK/fixed.out" >&2; exit 1; }
FIXED_URL="http://127.0.0.1:$FIXED_PORT/"

"$BUILD/bin/$PEER" --port 0 "${PEER_TLS[@]}" > "$WORK/gsoap.out" 2>&1 &
GSOAP_PID=$!
PIDS+=("$GSOAP_PID")
GSOAP_PORT=$(wait_port "$WORK/gsoap.out" '^PORT [0-9]*') || { cat "$WORK/gsoap.out" >&2; exit 1; }
GSOAP_URL="$SCHEME://127.0.0.1:$GSOAP_PORT/"
curl -sf -X POST --data-binary @"$WORK/body.xml" "$GSOAP_URL" -o "$WORK/gsoap.xml" && grep -q "$ROW" "$WORK/gsoap.xml" ||
  { echo "the gSOAP peer does not answer the select" >&2; exit 1; }
echo "answers: vemsd $SIZE bytes, fixed reply $SIZE bytes, gSOAP $(stat -c %s "$WORK/gsoap.xml") bytes"

echo "warm-up: ${WARMUP}s on each server"
run_wrk "$VEMSD_URL" "$ROW" "$WARMUP" "${MAIN_WAY[@]}" > /dev/null
[ "$AUTH" = both ] && run_wrk "$VEMSD_URL" "$ROW" "$WARMUP" "${TOKEN_WAY[@]}" > /dev/null
run_wrk "$FIXED_URL" '</SOAP-ENV:Envelope>' "$WARMUP" > /dev/null
run_wrk "$GSOAP_URL" "$ROW" "$WARMUP" > /dev/null
RSS_BEFORE=$(rss_kib "$VEMSD_PID")

echo "$ROUNDS rounds of ${SECONDS_RUN}s per server, $CONNS connections, wrk threads $THREADS, vemsd authenticated by $AUTH," \
  "vemsd and gSOAP over $SCHEME"
ERRORS=0
: > "$WORK/rounds"
for round in $(seq "$ROUNDS"); do
  TK=""
  # With both ways, they take turns at going first, so that neither always
  # meets the store or the machine as the other left it.
  [ "$AUTH" = both ] && [ $((round % 2)) = 0 ] && TK=$(measure "$VEMSD_URL" "$ROW" "$VEMSD_PID" "${TOKEN_WAY[@]}")
  GW=$(measure "$VEMSD_URL" "$ROW" "$VEMSD_PID" "${MAIN_WAY[@]}")
  if [ "$AUTH" = both ]; then
    [ -z "$TK" ] && TK=$(measure "$VEMSD_URL" "$ROW" "$VEMSD_PID" "${TOKEN_WAY[@]}")
    ERRORS=$((ERRORS + $(field "$TK" bad) + $(field "$TK" sockerr)))
    printf '  round %d vemsd with the token: %s rps %s us\n' "$round" "$(field "$TK" rps)" "$(field "$TK" cpu_us)"
    TK="$(field "$TK" rps) $(field "$TK" cpu_us)"
  fi
  FX=$(measure "$FIXED_URL" '</SOAP-ENV:Envelope>' "$FIXED_PID")
  GS=$(measure "$GSOAP_URL" "$ROW" "$GSOAP_PID")
  ERRORS=$((ERRORS + $(field "$GW" bad) + $(field "$GW" sockerr)))
  printf '  round %d (load %s): vemsd %s rps %s us | fixed %s rps %s us | gSOAP %s rps %s us\n' "$round" \
    "$(cut -d' ' -f1 /proc/loadavg)" "$(field "$GW" rps)" "$(field "$GW" cpu_us)" "$(field "$FX" rps)" \
    "$(field "$FX" cpu_us)" "$(field "$GS" rps)" "$(field "$GS" cpu_us)"
  echo "$(field "$GW" rps) $(field "$GW" cpu_us) $(field "$FX" rps) $(field "$FX" cpu_us) $(field "$GS" rps) $(field "$GS" cpu_us) $TK" >> "$WORK/rounds"
done
RSS_AFTER=$(rss_kib "$VEMSD_PID")

python3 - "$WORK/rounds" "$RSS_BEFORE" "$RSS_AFTER" "$ERRORS" "$TLS" <<'PY'
import statistics, sys
rows = [list(map(float, l.split())) for l in open(sys.argv[1]) if l.strip()]
before, after, errors = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
# Goals against the gSOAP peer: at least as fast over HTTP; within 10% over HTTPS.
rps_goal = 0.9 if sys.argv[5] == "1" else 1.0
cpu_goal = 1 / rps_goal
ok = lambda good: "ok" if good else "MISSED"
def spread(values):
    return min(values), statistics.median(values), max(values)
def line(name, values, goal, good):
    lo, med, hi = spread(values)
    print(f"{name}: min {lo:.3f}  median {med:.3f}  max {hi:.3f}  ({goal}: {ok(good(med))})")
growth = (after - before) * 100.0 / before
print(f"errors of the vemsd runs: {errors}  (goal 0: {ok(errors == 0)})")
print(f"vemsd resident memory after warm-up {before} KiB, after the rounds {after} KiB: "
      f"growth {growth:.2f}%  (goal < 5%: {ok(growth < 5)})")
for i, name in ((0, "vemsd"), (2, "fixed reply"), (4, "gSOAP")):
    rps, cpu = spread([r[i] for r in rows]), spread([r[i + 1] for r in rows])
    print(f"{name:12s} requests/s min {rps[0]:.0f} median {rps[1]:.0f} max {rps[2]:.0f}; "
          f"CPU us/request min {cpu[0]:.1f} median {cpu[1]:.1f} max {cpu[2]:.1f}")
line("requests/s vemsd / fixed reply (pairwise)", [r[0] / r[2] for r in rows], "for information", lambda m: True)
line("requests/s vemsd / gSOAP (pairwise)", [r[0] / r[4] for r in rows], f"goal >= {rps_goal:.2f}",
     lambda m: m >= rps_goal)
line("CPU per request vemsd / gSOAP (pairwise)", [r[1] / r[5] for r in rows], f"goal <= {cpu_goal:.2f}",
     lambda m: m <= cpu_goal)
if all(len(r) == 8 for r in rows):
    rps, cpu = spread([r[6] for r in rows]), spread([r[7] for r in rows])
    print(f"{'vemsd token':12s} requests/s min {rps[0]:.0f} median {rps[1]:.0f} max {rps[2]:.0f}; "
          f"CPU us/request min {cpu[0]:.1f} median {cpu[1]:.1f} max {cpu[2]:.1f}")
    line("requests/s vemsd token / vemsd password (pairwise)", [r[6] / r[0] for r in rows], "goal >= 1",
         lambda m: m >= 1)
PY
