#!/usr/bin/env bash
# The HTTP server of speakerd beside nginx (Debian's), on loopback. Run through bench/run.sh --http.
#
#   bench/http.sh [--seconds 5] [--reps 2] [--connections 50] [--bell 1000] [--idle 1000]
#                 [--build-dir build/bench] [--no-build] [--out bench/results/http-latest.json]
#
#   rps   requests per second for a cached 1 KB static file over 50 keep-alive connections,
#         speakerd and nginx alternated A B A B for --reps rounds of --seconds each;
#   bell  1000 clients fetching the same 1 MB MP3 at once, with the sample config.ini's maxThreads:
#         served, refused (503), failed, time to the last byte; the same against nginx;
#   idle  1000 keep-alive connections held open with maxThreads 1000: speakerd's resident memory per
#         connection (a thread per connection is the design; this is its real cost).
# Prints a table and writes the figures as JSON. Everything started here is stopped on exit.
set -uo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
SECONDS_PER_RUN=5
REPS=2
CONNS=50
BELL=1000
IDLE=1000
BUILD_DIR="$ROOT/build/bench"
BUILD=1
OUT="$ROOT/bench/results/http-latest.json"
while [ $# -gt 0 ]; do
    case "$1" in
        --seconds) SECONDS_PER_RUN="$2"; shift ;;
        --reps) REPS="$2"; shift ;;
        --connections) CONNS="$2"; shift ;;
        --bell) BELL="$2"; shift ;;
        --idle) IDLE="$2"; shift ;;
        --build-dir) BUILD_DIR="$2"; shift ;;
        --no-build) BUILD=0 ;;
        --out) OUT="$2"; shift ;;
        -h|--help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "http.sh: unknown option $1" >&2; exit 2 ;;
    esac
    shift
done

BENCH_TAG=bench-http
# shellcheck source=bench/common.sh
. "$ROOT/bench/common.sh"

# ---- dependencies and build --------------------------------------------------------------------
if ! command -v nginx >/dev/null; then
    log "installing nginx"
    # Debian's package starts its system service unless the policy forbids it; this run starts
    # its own instance on a free port.
    if [ ! -e /usr/sbin/policy-rc.d ]; then printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
        chmod +x /usr/sbin/policy-rc.d; POLICY_ADDED=1; fi
    apt-get update -qq >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq nginx >/dev/null \
        || die "apt-get install nginx failed"
fi
if [ "$BUILD" = 1 ]; then
    log "building Release speakerd and bench_httpload in $BUILD_DIR"
    cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DSPEAKER_BUILD_TESTS=OFF -DSPEAKER_SANITIZE=OFF >/dev/null \
        || die "cmake configure failed"
    cmake --build "$BUILD_DIR" -j"$(nproc)" --target speakerd bench_httpload >"$BUILD_DIR/bench-http-build.log" 2>&1 \
        || die "build failed, see $BUILD_DIR/bench-http-build.log"
fi
SPEAKERD="$BUILD_DIR/app/speakerd"
LOAD="$BUILD_DIR/bench/bench_httpload"
ulimit -n 200000 2>/dev/null || ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

WORK="$(mktemp -d /tmp/speakerd-bench-http.XXXXXX)"
chmod 755 "$WORK"
RESULTS="$WORK/results.jsonl"
: >"$RESULTS"
DOCROOT="$WORK/docroot"
mkdir -p "$DOCROOT"
head -c 1024 /dev/urandom >"$DOCROOT/1k.bin"
head -c 1048576 /dev/urandom >"$DOCROOT/bell.mp3"
chmod -R a+rX "$DOCROOT"
# maxThreads of the sample configuration: the bell case runs with what an operator gets.
SAMPLE_MAX_THREADS=$(awk -F= '/^\[listener\]/{l=1;next} /^\[/{l=0} l && $1=="maxThreads"{print $2}' "$ROOT/config.ini")
SAMPLE_MAX_THREADS=${SAMPLE_MAX_THREADS:-100}

# ---- the two servers ---------------------------------------------------------------------------
SPK_PID=""
SPK_PORT=""
start_speakerd() {  # start_speakerd MAXTHREADS TAG
    local dir="$WORK/speakerd-$2"
    mkdir -p "$dir"
    local ports
    read -r -a ports <<<"$(free_ports 15)"
    cat >"$dir/config.ini" <<EOF
[Settings]
LocalIP=127.0.0.1
DPort=${ports[0]}
DataPortBack3=${ports[1]}
Netcross_Port0=${ports[2]}
Netcross_Port1=${ports[3]}
OPort0=${ports[2]}
OPort1=${ports[2]}
DataPort=${ports[4]}
DataPortBack2=${ports[5]}
BjPort=${ports[6]}
ManagePort=${ports[7]}
Pastcmd=${ports[8]}
PS1=${ports[9]}
PS2=${ports[10]}
RDDATAPORT=${ports[11]}
wbport=0
[listener]
host=127.0.0.1
port=${ports[12]}
maxThreads=$1
maxMultiPartSize=64000000
[docroot]
path=$DOCROOT
EOF
    SPK_PORT=${ports[12]}
    (cd "$dir" && exec "$SPEAKERD" "$dir/config.ini") >"$dir/speakerd.log" 2>&1 &
    SPK_PID=$!
    PIDS+=("$SPK_PID")
    wait_port "$SPK_PORT" 20 || die "speakerd did not open its HTTP port; see $dir/speakerd.log"
}
stop_speakerd() { stop_pid "$SPK_PID"; }

NGX_PID=""
NGX_PORT=""
start_nginx() {
    local dir="$WORK/nginx"
    mkdir -p "$dir/tmp"
    NGX_PORT=$(free_ports 1)
    cat >"$dir/nginx.conf" <<EOF
worker_processes auto;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 8192; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 100000000;
    open_file_cache max=100;
    client_body_temp_path $dir/tmp;
    proxy_temp_path $dir/tmp;
    fastcgi_temp_path $dir/tmp;
    uwsgi_temp_path $dir/tmp;
    scgi_temp_path $dir/tmp;
    server {
        listen 127.0.0.1:$NGX_PORT;
        root $DOCROOT;
    }
}
EOF
    nginx -c "$dir/nginx.conf" -p "$dir" >"$dir/nginx.out" 2>&1 &
    NGX_PID=$!
    PIDS+=("$NGX_PID")
    wait_port "$NGX_PORT" 20 || die "nginx did not start; see $dir/error.log"
}

record() {  # record SERVER SCENARIO LOGFILE
    python3 - "$RESULTS" "$1" "$2" "$3" <<'EOF'
import json, sys
results, server, scenario, logfile = sys.argv[1:]
line = [l for l in open(logfile) if l.startswith("RESULT")]
if not line:
    sys.exit(0)
r = dict(kv.split("=", 1) for kv in line[-1].split()[1:])
r = {k: (float(v) if v.replace(".", "", 1).lstrip("-").isdigit() else v) for k, v in r.items()}
r.update(server=server, scenario=scenario, load=open("/proc/loadavg").read().split()[:3])
open(results, "a").write(json.dumps(r) + "\n")
print(r, file=sys.stderr)
EOF
}

# ---- run ---------------------------------------------------------------------------------------
log "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); sample maxThreads $SAMPLE_MAX_THREADS"
start_speakerd "$SAMPLE_MAX_THREADS" main
start_nginx
# Both caches warm before anything is measured.
"$LOAD" rps --port "$SPK_PORT" --path /1k.bin --connections 2 --seconds 1 >/dev/null
"$LOAD" rps --port "$NGX_PORT" --path /1k.bin --connections 2 --seconds 1 >/dev/null

for ((rep = 1; rep <= REPS; rep++)); do
    for server in speakerd nginx; do
        port=$SPK_PORT; [ "$server" = nginx ] && port=$NGX_PORT
        log "rps: $server, $CONNS keep-alive connections, round $rep"
        "$LOAD" rps --port "$port" --path /1k.bin --connections "$CONNS" --seconds "$SECONDS_PER_RUN" \
            >"$WORK/rps-$server-$rep.log" 2>&1
        record "$server" rps "$WORK/rps-$server-$rep.log"
    done
done

for server in speakerd nginx; do
    port=$SPK_PORT; [ "$server" = nginx ] && port=$NGX_PORT
    log "bell: $BELL clients fetch 1 MB from $server"
    "$LOAD" bell --port "$port" --path /bell.mp3 --connections "$BELL" --timeout 120 >"$WORK/bell-$server.log" 2>&1
    record "$server" bell "$WORK/bell-$server.log"
done
stop_speakerd

# Idle keep-alive connections: every one holds a handler thread.
start_speakerd "$IDLE" idle
sleep 1
log "idle: $IDLE keep-alive connections held on speakerd"
"$LOAD" idle --port "$SPK_PORT" --path /1k.bin --connections "$IDLE" --pid "$SPK_PID" --hold 3 \
    >"$WORK/idle-speakerd.log" 2>&1
record speakerd idle "$WORK/idle-speakerd.log"
stop_speakerd

mkdir -p "$(dirname "$OUT")"
python3 - "$RESULTS" "$OUT" "$SAMPLE_MAX_THREADS" <<'EOF' || die "report failed"
import json, os, statistics, sys, time
results, out, max_threads = sys.argv[1:]
runs = [json.loads(l) for l in open(results) if l.strip()]
def pick(server, scenario):
    return [r for r in runs if r["server"] == server and r["scenario"] == scenario]
rps = {s: statistics.mean([r["rps"] for r in pick(s, "rps")] or [0]) for s in ("speakerd", "nginx")}
ratio = rps["speakerd"] / rps["nginx"] if rps["nginx"] else None
print(f"\nrequests/s, cached 1 KB file, 50 keep-alive connections (mean of the rounds)")
print(f"  speakerd {rps['speakerd']:.0f}   nginx {rps['nginx']:.0f}   ratio {ratio:.2f} (goal >= 0.5)" if ratio else "  no figures")
print(f"\nbell: clients fetching the same 1 MB file at once (speakerd maxThreads {max_threads})")
for s in ("speakerd", "nginx"):
    for r in pick(s, "bell"):
        print(f"  {s:9} served {r['served']:.0f}  refused {r['refused']:.0f}  failed {r['failed']:.0f}  last byte {r['last_byte_ms']:.0f} ms")
for r in pick("speakerd", "idle"):
    print(f"\nidle keep-alive connections held by speakerd: {r['held']:.0f}, resident memory "
          f"{r['rss_before_kb']:.0f} -> {r['rss_after_kb']:.0f} KiB, {r['per_connection_kb']:.1f} KiB per connection (goal <= 64)")
summary = dict(date=time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), nproc=os.cpu_count(),
               rps=rps, rps_ratio=ratio, sample_max_threads=int(max_threads), runs=runs)
json.dump(summary, open(out, "w"), indent=1)
print(f"\nwritten to {out}")
EOF
