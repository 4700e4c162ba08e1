#!/usr/bin/env bash
# Performance benchmarks of speakerd on loopback, side by side with Icecast 2.
#
#   bench/run.sh [--hold 1000,5000,10000,20000] [--hold-window 20]
#                [--live 1000,2500,5000,7500,10000,15000] [--live-window 30] [--reps 2]
#                [--hold-dispatchers epoll,qt] [--qt-hold LIST] [--live-dispatchers epoll]
#                [--register-timeout 120]
#                [--latency 1000,10000] [--delivery 1000] [--no-latency] [--no-icecast]
#                [--sim-size 1000] [--load-nice 5] [--connect-rate 5000] [--ice-connect-rate 500]
#                [--build-dir build/bench] [--no-build] [--out bench/results/latest.json] [--quick]
#   bench/run.sh --http [bench/http.sh options]   the HTTP server against nginx instead (see there)
#
# Builds a Release speakerd and the load tools in their own build directory, installs icecast2
# from Debian when it is missing, makes a 128 kbit/s MP3 with sox and lame, then runs:
#   hold  N devices online: RSS per device, CPU while only heartbeats flow, time to register all
#         N after a cold start (speakerd started anew for every N);
#   live  one real-time live source to N devices pulling with 5-byte requests, N ascending until
#         a device misses real time; alternated A B A B with the same MP3 through Icecast 2 to N
#         HTTP listeners, each with its own search;
#   latency  LIST and VOL_S on PS2, and live delivery (bench_cmdlatency, bench_delivery).
# Prints one table and writes the figures as JSON. Every step is bounded in time, and everything
# the script starts is stopped on exit, also on Ctrl-C. BENCH_KEEP=1 keeps the work directory
# (server logs, configurations, load tool output) in /tmp.
set -uo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
HOLD_NS=1000,5000,10000,20000
HOLD_WINDOW=20
LIVE_NS=1000,2500,5000,7500,10000,15000
LIVE_WINDOW=30
REPS=2
HOLD_DISPATCHERS=epoll,qt
QT_HOLD_NS=""          # N list of the hold scenario for Qt's own dispatcher; empty: the --hold list
LIVE_DISPATCHERS=epoll
LATENCY_NS=1000,10000
DELIVERY_N=1000
RUN_LATENCY=1
RUN_ICECAST=1
LOAD_NICE=5            # niceness of the receiving load processes (devsim, bench_icelisten): with a
                       # dozen of them runnable, the scheduler would otherwise hand the one server
                       # process a dozenth of the cores; the same for speakerd and Icecast
SIM_SIZE=1000          # devices (and Icecast listeners) per load process: short event-loop passes
BUILD_DIR="$ROOT/build/bench"
OUT="$ROOT/bench/results/latest.json"
BUILD=1
REGISTER_TIMEOUT=120   # seconds for all N devices to come online
ICE_CONNECT_RATE=500   # new Icecast listeners per second (see live_icecast)
CONNECT_RATE=5000      # new device connections per second over all devsim processes: a faster
                       # storm overruns the accept backlog of the control listener, and dropped
                       # SYNs come back only after TCP's retransmission delays
RATE=16000             # bytes/s of a 128 kbit/s stream: what every receiver needs in real time
PACK=2048

usage() { sed -n '2,23p' "$0" | sed 's/^# \{0,1\}//'; exit "${1:-0}"; }
while [ $# -gt 0 ]; do
    case "$1" in
        --hold) HOLD_NS="$2"; shift ;;
        --hold-window) HOLD_WINDOW="$2"; shift ;;
        --live) LIVE_NS="$2"; shift ;;
        --live-window) LIVE_WINDOW="$2"; shift ;;
        --reps) REPS="$2"; shift ;;
        --hold-dispatchers) HOLD_DISPATCHERS="$2"; shift ;;
        --live-dispatchers) LIVE_DISPATCHERS="$2"; shift ;;
        --qt-hold) QT_HOLD_NS="$2"; shift ;;
        --register-timeout) REGISTER_TIMEOUT="$2"; shift ;;
        --latency) LATENCY_NS="$2"; shift ;;
        --delivery) DELIVERY_N="$2"; shift ;;
        --no-latency) RUN_LATENCY=0 ;;
        --ice-connect-rate) ICE_CONNECT_RATE="$2"; shift ;;
        --no-icecast) RUN_ICECAST=0 ;;
        --sim-size) SIM_SIZE="$2"; shift ;;
        --load-nice) LOAD_NICE="$2"; shift ;;
        --connect-rate) CONNECT_RATE="$2"; shift ;;
        --build-dir) BUILD_DIR="$2"; shift ;;
        --no-build) BUILD=0 ;;
        --out) OUT="$2"; shift ;;
        --http) shift; exec "$ROOT/bench/http.sh" "$@" ;;
        --quick) HOLD_NS=500,1000; HOLD_WINDOW=5; LIVE_NS=200,500; LIVE_WINDOW=8; REPS=1; LATENCY_NS=500; DELIVERY_N=200 ;;
        -h|--help) usage 0 ;;
        *) echo "run.sh: unknown option $1" >&2; usage 2 ;;
    esac
    shift
done

BENCH_TAG=bench
# shellcheck source=bench/common.sh
. "$ROOT/bench/common.sh"

# ---- dependencies and build --------------------------------------------------------------------
need_apt=()
command -v sox >/dev/null || need_apt+=(sox)
command -v lame >/dev/null || need_apt+=(lame)
[ "$RUN_ICECAST" = 1 ] && ! command -v icecast2 >/dev/null && need_apt+=(icecast2)
command -v python3 >/dev/null || need_apt+=(python3)
if [ ${#need_apt[@]} -gt 0 ]; then
    log "installing ${need_apt[*]}"
    # The Debian icecast2 package starts its system service unless the policy forbids it; this run
    # starts its own instance on a free port instead.
    if [ ! -e /usr/sbin/policy-rc.d ]; then printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
        chmod +x /usr/sbin/policy-rc.d; POLICY_ADDED=1; fi
    apt-get update -qq >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need_apt[@]}" >/dev/null \
        || die "apt-get install ${need_apt[*]} failed"
fi

targets=(speakerd devsim livesrc bench_icesource bench_icelisten)
[ "$RUN_LATENCY" = 1 ] && targets+=(bench_cmdlatency bench_delivery)
if [ "$BUILD" = 1 ]; then
    log "building Release speakerd and the load tools in $BUILD_DIR"
    cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DSPEAKER_BUILD_TESTS=OFF -DSPEAKER_SANITIZE=OFF >/dev/null \
        || die "cmake configure failed"
    cmake --build "$BUILD_DIR" -j"$(nproc)" --target "${targets[@]}" >"$BUILD_DIR/bench-build.log" 2>&1 \
        || die "build failed, see $BUILD_DIR/bench-build.log"
fi
SPEAKERD="$BUILD_DIR/app/speakerd"
DEVSIM="$BUILD_DIR/tools/devsim/devsim"
LIVESRC="$BUILD_DIR/tools/livesrc/livesrc"
ICESOURCE="$BUILD_DIR/bench/bench_icesource"
ICELISTEN="$BUILD_DIR/bench/bench_icelisten"

ulimit -n 200000 2>/dev/null || ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
FD_LIMIT=$(ulimit -n)
log "open files limit: $FD_LIMIT"
# Without the right to raise the limit (a container) a scenario cannot have more receivers than
# speakerd has descriptors: hold needs one per device, live two (control and media). Larger N are
# run at the cap and reported with the N asked for.
cap_n() { local max=$(((FD_LIMIT - 256) / $2)); echo $(($1 < max ? $1 : max)); }
WORK="$(mktemp -d /tmp/speakerd-bench.XXXXXX)"
chmod 755 "$WORK"
RESULTS="$WORK/results.jsonl"
: >"$RESULTS"
CLK_TCK=$(getconf CLK_TCK)

# A real MP3: 20 s of a chord with noise, encoded by lame at a constant 128 kbit/s.
sox -n -r 44100 -c 2 "$WORK/tone.wav" synth 20 sine 220 sine 330 pinknoise vol 0.3 2>/dev/null \
    || die "sox failed"
lame --quiet --cbr -b 128 "$WORK/tone.wav" "$WORK/live.mp3" || die "lame failed"
MP3="$WORK/live.mp3"

# ---- speakerd ----------------------------------------------------------------------------------
SPK_PID=""
start_speakerd() {  # start_speakerd DISPATCHER TAG
    local dir="$WORK/speakerd-$2"
    mkdir -p "$dir"
    read -r DPORT DBACK3 MEDIA MEDIA1 DATAPORT DATAB2 BJ MANAGE PAST PS1 PS2 RDD <<<"$(free_ports 12)"
    cat >"$dir/config.ini" <<EOF
[Settings]
isonly_media=true
EnableRedis=false
LocalIP=127.0.0.1
DPort=$DPORT
DataPortBack3=$DBACK3
Netcross_Port0=$MEDIA
Netcross_Port1=$MEDIA1
OPort0=$MEDIA
OPort1=$MEDIA
DataPort=$DATAPORT
DataPortBack2=$DATAB2
BjPort=$BJ
ManagePort=$MANAGE
Pastcmd=$PAST
PS1=$PS1
PS2=$PS2
RDDATAPORT=$RDD
wbport=0
PackSize=$PACK
EOF
    (cd "$dir" && SPEAKERD_DISPATCHER="$1" exec "$SPEAKERD" "$dir/config.ini") >"$dir/speakerd.log" 2>&1 &
    SPK_PID=$!
    PIDS+=("$SPK_PID")
    wait_port "$DPORT" 20 || die "speakerd ($1) did not open its control port; see $dir/speakerd.log"
}

SIM_PIDS=()
SIM_LOGS=()
start_devsims() {  # start_devsims N TAG: ceil(N / SIM_SIZE) devsim processes with N devices in all
    local n=$1 tag=$2 left=$1 i=0 count
    local procs=$(((n + SIM_SIZE - 1) / SIM_SIZE))
    local batch=$((CONNECT_RATE / 50 / procs)); [ "$batch" -lt 1 ] && batch=1  # 50 batches a second
    SIM_PIDS=(); SIM_LOGS=()
    while [ "$left" -gt 0 ]; do
        count=$((left < SIM_SIZE ? left : SIM_SIZE))
        local logf="$WORK/devsim-$tag-$i.log"
        start_bg "$logf" nice -n "$LOAD_NICE" "$DEVSIM" --host 127.0.0.1 --port "$DPORT" --count "$count" \
            --serial-prefix "$(printf '0b%02x' "$i")" --duration $((REGISTER_TIMEOUT + LIVE_WINDOW + HOLD_WINDOW + 120)) \
            --report 1 --batch "$batch" --batch-interval 20 --chunk-bytes "$PACK" --reconnect 3000 --result --min-rate "$RATE" \
            --slack-bytes $((2 * PACK))
        SIM_PIDS+=("$BG_PID"); SIM_LOGS+=("$logf")
        left=$((left - count)); i=$((i + 1))
    done
}
sims_now() {  # sims_now FIELD: FIELD (online, media) over all devsim processes, from their latest reports
    local total=0 f v
    for f in "${SIM_LOGS[@]}"; do
        v=$(grep -o "$1: [0-9]*" "$f" 2>/dev/null | tail -1 | awk '{print $2}')
        total=$((total + ${v:-0}))
    done
    echo "$total"
}
online_now() { sims_now online; }
wait_online() {  # wait_online N [FIELD]: 0 once N devices report FIELD (online), 1 on timeout or 20 s without progress
    local deadline=$((SECONDS + REGISTER_TIMEOUT)) now last=-1 since=$SECONDS field=${2:-online}
    while [ $SECONDS -lt $deadline ] && [ $((SECONDS - since)) -lt 20 ]; do
        now=$(sims_now "$field")
        [ "$now" -ge "$1" ] && return 0
        [ "$now" != "$last" ] && { last=$now; since=$SECONDS; }
        sleep 0.5
    done
    return 1
}
sims_sum() {  # sims_sum KEY: sum of KEY over the devsim RESULT lines
    local total=0 f v
    for f in "${SIM_LOGS[@]}"; do v=$(result_field "$f" "$1"); total=$((total + ${v:-0})); done
    echo "$total"
}
# tightest LOG...: "LOWEST NEEDED" of the load process whose lowest receiver came closest to (or
# furthest below) its threshold. Each process has its own window (they open milliseconds apart),
# so its own threshold; a pair from different processes would not say whether real time was kept.
# "-1 -1" when a process reported nothing.
tightest() {
    local f m n best="" pair="-1 -1"
    for f in "$@"; do
        m=$(result_field "$f" min_bytes); n=$(result_field "$f" needed_bytes)
        { [ -z "$m" ] || [ -z "$n" ]; } && { echo "-1 -1"; return; }
        if [ -z "$best" ] || [ $((m - n)) -lt "$best" ]; then best=$((m - n)); pair="$m $n"; fi
    done
    echo "$pair"
}
sims_min() { local m="" f v; for f in "${SIM_LOGS[@]}"; do v=$(result_field "$f" "$1"); [ -z "$v" ] && continue
    if [ -z "$m" ] || [ "$v" -lt "$m" ]; then m=$v; fi; done; echo "${m:--1}"; }
sims_max() {  # the largest value, or -1 when a process has none or -1 (e.g. not all online)
    local m=-1 f v
    for f in "${SIM_LOGS[@]}"; do v=$(result_field "$f" "$1"); { [ -z "$v" ] || [ "$v" -lt 0 ]; } && { echo -1; return; }
        [ "$v" -gt "$m" ] && m=$v; done
    echo "$m"
}
sims_cpu() { local t=0 p v; for p in "${SIM_PIDS[@]}"; do v=$(cpu_ticks "$p"); t=$((t + ${v:-0})); done; echo "$t"; }

# ---- scenario: hold N devices online -----------------------------------------------------------
hold_run() {  # hold_run DISPATCHER N REQUESTED_N
    local disp=$1 n=$2 asked=$3 tag="hold-$1-$2"
    log "hold: $n devices, dispatcher $disp"
    start_speakerd "$disp" "$tag"
    sleep 1
    local rss0; rss0=$(rss_kb "$SPK_PID")
    start_devsims "$n" "$tag"
    local ok=1
    wait_online "$n" || { ok=0; log "hold: only $(online_now) of $n online after ${REGISTER_TIMEOUT}s"; }
    sleep 3  # let the registration burst settle: only heartbeats flow from here on
    local c0 s0 t0 c1 s1 t1 rss
    c0=$(cpu_ticks "$SPK_PID"); s0=$(sims_cpu); t0=$(date +%s%N)
    sleep "$HOLD_WINDOW"
    c1=$(cpu_ticks "$SPK_PID"); s1=$(sims_cpu); t1=$(date +%s%N)
    rss=$(rss_kb "$SPK_PID")
    stop_all "${SIM_PIDS[@]}"
    local reg_ms online; reg_ms=$(sims_max all_online_ms); online=$(sims_sum online)
    stop_all "$SPK_PID"
    python3 - "$RESULTS" <<EOF
import json, sys
el = ($t1 - $t0) / 1e9
r = dict(scenario="hold", dispatcher="$disp", n=$n, requested_n=$asked, all_online=bool($ok), online_at_end=$online,
         register_ms=$reg_ms, rss_kb=$rss, rss_idle_kb=$rss0,
         rss_per_device_kb=round(($rss - $rss0) / $n, 2), rss_total_per_device_kb=round($rss / $n, 2),
         cpu_pct=round(100.0 * ($c1 - $c0) / $CLK_TCK / el, 2),
         devsim_cpu_pct=round(100.0 * ($s1 - $s0) / $CLK_TCK / el, 2), window_s=round(el, 1),
         load=open("/proc/loadavg").read().split()[:3])
open(sys.argv[1], "a").write(json.dumps(r) + "\n")
print(r, file=sys.stderr)
EOF
}

# ---- scenario: live fan-out, speakerd ----------------------------------------------------------
live_speakerd() {  # live_speakerd DISPATCHER N REP; sets LIVE_OK
    local disp=$1 n=$2 rep=$3 tag="live-$1-$2-$3"
    log "live speakerd: $n devices, dispatcher $disp, rep $rep"
    LIVE_OK=0
    start_speakerd "$disp" "$tag"
    start_devsims "$n" "$tag"
    local ok=1
    wait_online "$n" || { ok=0; log "live: only $(online_now) of $n online"; }
    # The hello names every device: a devsim serial is its 2-byte prefix "0b<process>", zeros to
    # 12 bytes, then the 4-byte index.
    local args=()
    mapfile -t args < <(python3 -c '
import sys
n, size = int(sys.argv[1]), int(sys.argv[2])
for k in range(n):
    print("--sn"); print("0b%02x%020x%08x" % (k // size, 0, k % size))' "$n" "$SIM_SIZE")
    local warm=5
    start_bg "$WORK/livesrc-$tag.log" "$LIVESRC" --host 127.0.0.1 --port "$DATAPORT" --name bench \
        --ulevel 100 --plevel 5 --loop $((REGISTER_TIMEOUT + warm + LIVE_WINDOW + 10)) "${args[@]}" "$MP3"
    local src=$BG_PID
    # The first packets make every device open its media connection at once; the window opens
    # when all are attached (or nothing moved for 20 s) and the queues had time to settle.
    local t_media=$SECONDS media_ok=1
    wait_online "$n" media || { media_ok=0; log "live: only $(sims_now media) of $n media connections"; }
    local media_s=$((SECONDS - t_media))
    sleep "$warm"
    local p c0 s0 t0 c1 s1 t1 rss
    for p in "${SIM_PIDS[@]}"; do kill -USR1 "$p" 2>/dev/null; done
    c0=$(cpu_ticks "$SPK_PID"); s0=$(sims_cpu); t0=$(date +%s%N)
    sleep "$LIVE_WINDOW"
    c1=$(cpu_ticks "$SPK_PID"); s1=$(sims_cpu); t1=$(date +%s%N)
    rss=$(rss_kb "$SPK_PID")
    local src_alive=1; kill -0 "$src" 2>/dev/null || src_alive=0
    stop_all "${SIM_PIDS[@]}"
    stop_all "$src" "$SPK_PID"
    local below stalled minb medb need
    below=$(sims_sum below); stalled=$(sims_sum stalled)
    read -r minb need <<<"$(tightest "${SIM_LOGS[@]}")"
    medb=$(sims_min median_bytes)
    [ "$ok" = 1 ] && [ "$media_ok" = 1 ] && [ "$src_alive" = 1 ] && [ "$below" = 0 ] && [ "${minb:--1}" -ge 0 ] && LIVE_OK=1
    python3 - "$RESULTS" <<EOF
import json, sys
el = ($t1 - $t0) / 1e9
r = dict(scenario="live", server="speakerd", dispatcher="$disp", n=$n, requested_n=${LIVE_ASKED:-$n}, rep=$rep, realtime=bool($LIVE_OK),
         all_online=bool($ok), all_media=bool($media_ok), media_connect_s=$media_s, source_alive=bool($src_alive), below=$below, stalled=$stalled,
         min_bytes=$minb, median_lowest_bytes=$medb, needed_bytes=$need,
         cpu_pct=round(100.0 * ($c1 - $c0) / $CLK_TCK / el, 2), rss_kb=$rss, window_s=round(el, 1),
         client_cpu_pct=round(100.0 * ($s1 - $s0) / $CLK_TCK / el, 2), load=open("/proc/loadavg").read().split()[:3])
r["cpu_pct_per_1000"] = round(r["cpu_pct"] * 1000 / $n, 2)
open(sys.argv[1], "a").write(json.dumps(r) + "\n")
print(r, file=sys.stderr)
EOF
}

# ---- scenario: the same stream through Icecast 2 -----------------------------------------------
live_icecast() {  # live_icecast N REP; sets LIVE_OK
    local n=$1 rep=$2 tag="ice-$1-$2"
    log "live icecast: $n listeners, rep $rep"
    LIVE_OK=0
    local dir="$WORK/$tag" port pw admin
    mkdir -p "$dir/log"
    chown icecast2:icecast "$dir/log" 2>/dev/null || chmod 777 "$dir/log"
    port=$(free_ports 1)
    pw=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
    admin=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
    cat >"$dir/icecast.xml" <<EOF
<icecast>
  <limits>
    <clients>$((n + 100))</clients>
    <sources>2</sources>
    <queue-size>524288</queue-size>
    <client-timeout>30</client-timeout>
    <header-timeout>15</header-timeout>
    <source-timeout>10</source-timeout>
    <burst-on-connect>1</burst-on-connect>
    <burst-size>65535</burst-size>
  </limits>
  <authentication>
    <source-password>$pw</source-password>
    <admin-user>admin</admin-user>
    <admin-password>$admin</admin-password>
  </authentication>
  <hostname>localhost</hostname>
  <listen-socket><port>$port</port><bind-address>127.0.0.1</bind-address></listen-socket>
  <fileserve>0</fileserve>
  <paths>
    <basedir>/usr/share/icecast2</basedir>
    <logdir>$dir/log</logdir>
    <webroot>/usr/share/icecast2/web</webroot>
    <adminroot>/usr/share/icecast2/admin</adminroot>
  </paths>
  <logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog><loglevel>2</loglevel></logging>
  <security><chroot>0</chroot><changeowner><user>icecast2</user><group>icecast</group></changeowner></security>
</icecast>
EOF
    chmod 644 "$dir/icecast.xml"
    start_bg "$dir/icecast.out" icecast2 -c "$dir/icecast.xml"
    local ice=$BG_PID
    wait_port "$port" 20 || { log "icecast did not open port $port"; cat "$dir/icecast.out" >&2; stop_all "$ice"; return; }
    local warm=8
    ICE_SOURCE_PASSWORD="$pw" start_bg "$dir/source.log" "$ICESOURCE" --port "$port" --mount /live.mp3 \
        --seconds $((warm + LIVE_WINDOW + REGISTER_TIMEOUT)) "$MP3"
    local src=$BG_PID
    sleep 1
    # Icecast accepts with a short listen backlog and reads each request header on one thread:
    # listeners connect at ICE_CONNECT_RATE so that no SYN is dropped and retried seconds later.
    local lis_pids=() lis_logs=() left=$n i=0 count
    local lbatch=$((ICE_CONNECT_RATE / 50 / ((n + SIM_SIZE - 1) / SIM_SIZE))); [ "$lbatch" -lt 1 ] && lbatch=1
    while [ "$left" -gt 0 ]; do
        count=$((left < SIM_SIZE ? left : SIM_SIZE))
        start_bg "$dir/listen-$i.log" nice -n "$LOAD_NICE" "$ICELISTEN" --port "$port" --mount /live.mp3 --count "$count" \
            --duration $((REGISTER_TIMEOUT + warm + LIVE_WINDOW + 60)) --batch "$lbatch" --batch-interval 20 \
            --min-rate "$RATE" --slack-bytes $((2 * PACK))
        lis_pids+=("$BG_PID"); lis_logs+=("$dir/listen-$i.log")
        left=$((left - count)); i=$((i + 1))
    done
    local deadline=$((SECONDS + REGISTER_TIMEOUT)) total f v ok=0 last=-1 since=$SECONDS
    while [ $SECONDS -lt $deadline ] && [ $((SECONDS - since)) -lt 20 ]; do
        total=0
        for f in "${lis_logs[@]}"; do v=$(grep -o 'receiving=[0-9]*' "$f" 2>/dev/null | tail -1 | cut -d= -f2); total=$((total + ${v:-0})); done
        [ "$total" -ge "$n" ] && { ok=1; break; }
        [ "$total" != "$last" ] && { last=$total; since=$SECONDS; }
        sleep 0.5
    done
    [ "$ok" = 1 ] || log "icecast: only $total of $n listeners receiving"
    sleep "$warm"
    local p c0 s0 t0 c1 s1 t1 rss
    lis_cpu() { local t=0 q v; for q in "${lis_pids[@]}"; do v=$(cpu_ticks "$q"); t=$((t + ${v:-0})); done; echo "$t"; }
    for p in "${lis_pids[@]}"; do kill -USR1 "$p" 2>/dev/null; done
    c0=$(cpu_ticks "$ice"); s0=$(lis_cpu); t0=$(date +%s%N)
    sleep "$LIVE_WINDOW"
    c1=$(cpu_ticks "$ice"); s1=$(lis_cpu); t1=$(date +%s%N)
    rss=$(rss_kb "$ice")
    local src_alive=1; kill -0 "$src" 2>/dev/null || src_alive=0
    stop_all "${lis_pids[@]}"
    stop_all "$src" "$ice"
    local below=0 dropped=0 minb="" medb="" need=""
    for f in "${lis_logs[@]}"; do
        v=$(result_field "$f" below); below=$((below + ${v:-$count}))
        v=$(result_field "$f" dropped); dropped=$((dropped + ${v:-0}))
        v=$(result_field "$f" median_bytes); { [ -z "$medb" ] || [ "${v:--1}" -lt "$medb" ]; } && medb=${v:--1}
    done
    read -r minb need <<<"$(tightest "${lis_logs[@]}")"
    [ "$ok" = 1 ] && [ "$src_alive" = 1 ] && [ "$below" = 0 ] && [ "$dropped" = 0 ] && LIVE_OK=1
    python3 - "$RESULTS" <<EOF
import json, sys
el = ($t1 - $t0) / 1e9
r = dict(scenario="live", server="icecast", dispatcher="-", n=$n, requested_n=${LIVE_ASKED:-$n}, rep=$rep, realtime=bool($LIVE_OK),
         all_online=bool($ok), source_alive=bool($src_alive), below=$below, dropped=$dropped,
         min_bytes=${minb:--1}, median_lowest_bytes=${medb:--1}, needed_bytes=${need:--1},
         cpu_pct=round(100.0 * ($c1 - $c0) / $CLK_TCK / el, 2), rss_kb=${rss:-0}, window_s=round(el, 1),
         client_cpu_pct=round(100.0 * ($s1 - $s0) / $CLK_TCK / el, 2), load=open("/proc/loadavg").read().split()[:3])
r["cpu_pct_per_1000"] = round(r["cpu_pct"] * 1000 / $n, 2)
open(sys.argv[1], "a").write(json.dumps(r) + "\n")
print(r, file=sys.stderr)
EOF
}

# ---- run ---------------------------------------------------------------------------------------
log "machine: $(nproc) cores, $(awk '/MemTotal/ {printf "%.1f GiB", $2/1048576}' /proc/meminfo), load $(loadavg)"
IFS=, read -r -a hold_ns <<<"$HOLD_NS"
IFS=, read -r -a live_ns <<<"$LIVE_NS"
IFS=, read -r -a hold_disps <<<"$HOLD_DISPATCHERS"
IFS=, read -r -a live_disps <<<"$LIVE_DISPATCHERS"

for disp in "${hold_disps[@]}"; do
    ns=("${hold_ns[@]}")
    [ "$disp" = qt ] && [ -n "$QT_HOLD_NS" ] && IFS=, read -r -a ns <<<"$QT_HOLD_NS"
    for n in "${ns[@]}"; do
        eff=$(cap_n "$n" 1)
        [ "$eff" != "$n" ] && log "hold: $n devices need more than the $FD_LIMIT open files allowed; running $eff"
        hold_run "$disp" "$eff" "$n"
    done
done

# Live: A B A B per N, each system searched upward until a repetition misses real time.
declare -A live_failed=()
declare -A live_done=()
for asked in "${live_ns[@]}"; do
    n=$(cap_n "$asked" 2)
    LIVE_ASKED=$asked  # recorded with the runs, so a goal above the cap is judged as capped
    [ "$n" != "$asked" ] && log "live: $asked devices need more than the $FD_LIMIT open files allowed; running $n"
    [ -n "${live_done[$n]:-}" ] && continue
    live_done[$n]=1
    for ((rep = 1; rep <= REPS; rep++)); do
        for disp in "${live_disps[@]}"; do
            # After a miss the search is over, but CPU and memory at 1000 and 5000 devices are
            # figures of their own.
            if [ -n "${live_failed[$disp]:-}" ]; then
                [ "$n" = 1000 ] || [ "$n" = 5000 ] || continue
            fi
            live_speakerd "$disp" "$n" "$rep"
            [ "$LIVE_OK" = 1 ] || live_failed[$disp]=${live_failed[$disp]:-$n}
        done
        if [ "$RUN_ICECAST" = 1 ] && [ -z "${live_failed[icecast]:-}" ]; then
            live_icecast "$n" "$rep"
            [ "$LIVE_OK" = 1 ] || live_failed[icecast]=$n
        fi
    done
done

if [ "$RUN_LATENCY" = 1 ]; then
    log "latency: LIST / VOL_S with $LATENCY_NS devices"
    vol_n=$(cap_n 1000 1); first=${LATENCY_NS%%,*}; [ "$first" -lt "$vol_n" ] && vol_n=$first
    timeout 1200 "$BUILD_DIR/bench/bench_cmdlatency" --devices "$LATENCY_NS" --vol-devices "$vol_n" --json \
        --per-process "$SIM_SIZE" >"$WORK/cmdlatency.out" 2>"$WORK/cmdlatency.err" \
        || log "bench_cmdlatency failed (exit $?); see below"
    grep '^{' "$WORK/cmdlatency.out" | tail -1 >>"$RESULTS" || true
    tail -5 "$WORK/cmdlatency.out" >&2
    log "latency: live delivery at $DELIVERY_N devices"
    timeout 600 "$BUILD_DIR/bench/bench_delivery" --devices "$DELIVERY_N" --json >"$WORK/delivery.out" 2>"$WORK/delivery.err" \
        || log "bench_delivery failed (exit $?)"
    grep '^{' "$WORK/delivery.out" | tail -1 >>"$RESULTS" || true
    tail -5 "$WORK/delivery.out" >&2
fi

mkdir -p "$(dirname "$OUT")"
python3 - "$RESULTS" "$OUT" "$HOLD_WINDOW" "$LIVE_WINDOW" "$FD_LIMIT" <<'EOF' || die "report failed"
import json, os, platform, statistics, sys, time

results_path, out_path, hold_window, live_window = sys.argv[1:5]
runs = [json.loads(l) for l in open(results_path) if l.strip()]
cpu_model = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
mem_gib = int(next(l.split()[1] for l in open("/proc/meminfo") if l.startswith("MemTotal"))) / 1048576
machine = dict(open_files_limit=int(sys.argv[5]), nproc=os.cpu_count(), memory_gib=round(mem_gib, 1), cpu=cpu_model, kernel=platform.release(),
               date=time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), load_at_end=open("/proc/loadavg").read().split()[:3])

def med(xs):
    xs = [x for x in xs if x is not None]
    return round(statistics.median(xs), 2) if xs else None

hold = [r for r in runs if r.get("scenario") == "hold"]
live = [r for r in runs if r.get("scenario") == "live"]
cmdlat = next((r for r in runs if r.get("bench") == "cmdlatency"), None)
delivery = next((r for r in runs if r.get("bench") == "delivery"), None)

lines = []
def row(*cells):
    lines.append("| " + " | ".join(str(c) for c in cells) + " |")

lines.append(f"Machine: {machine['nproc']} cores, {machine['memory_gib']} GiB, {machine['cpu']}, "
             f"{machine['date']}, load at end {' '.join(machine['load_at_end'])}, open files limit {machine['open_files_limit']}")
lines.append("")
lines.append(f"Hold N devices online (speakerd; CPU over {hold_window} s of heartbeats only)")
lines.append("")
row("dispatcher", "N (asked)", "all online", "register s", "RSS MB", "KB/device (above idle)", "KB/device (total)",
    "CPU % of a core", "devsim CPU %", "load avg")
row(*["---"] * 10)
for r in hold:
    row(r["dispatcher"], r["n"] if r["n"] == r["requested_n"] else f"{r['n']} ({r['requested_n']})",
        "yes" if r["all_online"] else f"no ({r['online_at_end']})",
        round(r["register_ms"] / 1000, 2) if r["register_ms"] >= 0 else "-", round(r["rss_kb"] / 1024, 1),
        r["rss_per_device_kb"], r["rss_total_per_device_kb"], r["cpu_pct"], r["devsim_cpu_pct"], r["load"][0])

lines.append("")
lines.append(f"Live fan-out, one 128 kbit/s MP3 source, {live_window} s window, real time = every receiver "
             f">= 16 000 bytes/s (A B A B: speakerd and Icecast alternate per repetition)")
lines.append("")
row("server", "N", "rep", "real time", "closest receiver: bytes (needed)", "CPU % of a core", "CPU %/1000", "RSS MB",
    "load tools CPU %", "load avg")
row(*["---"] * 10)
for r in live:
    name = "speakerd/" + r["dispatcher"] if r["server"] == "speakerd" else "icecast2"
    row(name, r["n"], r["rep"], "yes" if r["realtime"] else "NO", f"{r['min_bytes']} ({r['needed_bytes']})",
        r["cpu_pct"], r["cpu_pct_per_1000"], round(r["rss_kb"] / 1024, 1), r.get("client_cpu_pct", "-"), r["load"][0])

def largest_realtime(server, disp=None):
    ns = sorted({r["n"] for r in live if r["server"] == server and (disp is None or r["dispatcher"] == disp)})
    best = None
    for n in ns:
        rs = [r for r in live if r["server"] == server and r["n"] == n and (disp is None or r["dispatcher"] == disp)]
        if rs and all(r["realtime"] for r in rs):
            best = n
        else:
            break
    return best

summary = {}
spk_disps = sorted({r["dispatcher"] for r in live if r["server"] == "speakerd"})
main_disp = "epoll" if "epoll" in spk_disps else (spk_disps[0] if spk_disps else None)
summary["largest_realtime_speakerd"] = {d: largest_realtime("speakerd", d) for d in spk_disps}
summary["largest_realtime_icecast"] = largest_realtime("icecast")
def per1000(server, n, disp=None):
    return med([r["cpu_pct_per_1000"] for r in live if r["server"] == server and r["n"] == n
                and (disp is None or r["dispatcher"] == disp)])
common = sorted({r["n"] for r in live if r["server"] == "speakerd" and r["dispatcher"] == main_disp}
                & {r["n"] for r in live if r["server"] == "icecast"})
ratios = {}
for n in common:
    a, b = per1000("speakerd", n, main_disp), per1000("icecast", n)
    if a is not None and b:
        ratios[n] = dict(speakerd_cpu_per_1000=a, icecast_cpu_per_1000=b, ratio=round(a / b, 2))
summary["cpu_per_1000_ratio"] = ratios
for n in (1000, 5000, summary["largest_realtime_speakerd"].get(main_disp)):
    if n is None:
        continue
    rs = [r for r in live if r["server"] == "speakerd" and r["dispatcher"] == main_disp and r["n"] == n]
    if rs:
        summary.setdefault("speakerd_live_at", {})[str(n)] = dict(cpu_pct=med([r["cpu_pct"] for r in rs]),
                                                                 rss_mb=med([r["rss_kb"] / 1024 for r in rs]))

lines.append("")
lines.append("Largest real-time N: " + ", ".join(f"speakerd/{d} {v}" for d, v in summary["largest_realtime_speakerd"].items())
             + f", icecast2 {summary['largest_realtime_icecast']} (None: the smallest N tried already missed)")
for n, v in summary.get("speakerd_live_at", {}).items():
    lines.append(f"speakerd/{main_disp} streaming to {n} devices: CPU {v['cpu_pct']} % of a core, RSS {v['rss_mb']} MB")
for n, v in ratios.items():
    lines.append(f"CPU per 1000 receivers at N={n}: speakerd {v['speakerd_cpu_per_1000']} %, Icecast "
                 f"{v['icecast_cpu_per_1000']} %, ratio {v['ratio']}")

def rtt(x):
    return f"median {x['median_ms']} ms, p99 {x['p99_ms']} ms ({x['count']} samples)" if x else "-"
lines.append("")
if cmdlat:
    for e in cmdlat.get("list", []):
        lines.append(f"LIST on PS2 with {e['devices']} devices online: {rtt(e.get('rtt'))}")
    v = cmdlat.get("vol_s")
    if v:
        lines.append(f"VOL_S to {v['devices']} devices: reply {rtt(v.get('rtt'))}; "
                     f"command at the last device {rtt(v.get('last_device'))}")
else:
    lines.append("Command latency: not measured")
if delivery:
    lines.append(f"Live delivery latency at {delivery['devices']} devices: {rtt(delivery.get('latency'))}, "
                 f"{delivery.get('received')} of {delivery.get('expected')} packets")
else:
    lines.append("Delivery latency: not measured")

# Goals of this benchmark (never a timed test).
goals = {}
# A goal whose N this machine cannot run (the open-files limit caps it) is judged at the cap and
# marked so: "met" is then the text "within at the cap" instead of yes.
def capped_verdict(ok, capped):
    return ("within at the cap" if ok else False) if capped else ok
h20 = [r for r in hold if r["requested_n"] == 20000 and r["dispatcher"] == (main_disp or "epoll")]
if h20:
    r = h20[0]
    capped = r["n"] != 20000
    at = f" (at N={r['n']}: open files limit)" if capped else ""
    goals["20000 online, <= 20 KB/device"] = dict(met=capped_verdict(r["all_online"] and r["rss_per_device_kb"] <= 20, capped),
                                                 figure=f"{r['rss_per_device_kb']} KB/device above idle, {r['rss_total_per_device_kb']} total{at}")
    goals["20000 online, <= 10 % of a core for heartbeats"] = dict(met=capped_verdict(r["all_online"] and r["cpu_pct"] <= 10, capped),
                                                                  figure=f"{r['cpu_pct']} %{at}")
lr = summary["largest_realtime_speakerd"].get(main_disp)
if main_disp:
    capped_ns = sorted({r["n"] for r in live if r["server"] == "speakerd" and r["n"] < 10000
                        and r.get("requested_n", r["n"]) >= 10000})
    cap = capped_ns[-1] if capped_ns else None
    met = bool(lr and lr >= 10000)
    figure = f"largest N {lr}"
    if cap and not met:
        met = capped_verdict(lr == cap, True)
        figure += f" (10000 and more need more than the open files limit; cap N={cap})"
    goals["one source real time on >= 10000 devices"] = dict(met=met, figure=figure)
if ratios:
    # Compared where both servers kept every receiver in real time: a server that falls behind
    # delivers less and so spends less.
    def all_realtime(server, n, disp=None):
        rs = [r for r in live if r["server"] == server and r["n"] == n and (disp is None or r["dispatcher"] == disp)]
        return bool(rs) and all(r["realtime"] for r in rs)
    both = [n for n in ratios if all_realtime("speakerd", n, main_disp) and all_realtime("icecast", n)]
    n = max(both) if both else min(ratios)
    note = "" if both else " (neither N had both in real time)"
    summary["cpu_ratio_at"] = n
    goals["CPU/1000 streams <= 1.5 x Icecast's"] = dict(met=ratios[n]["ratio"] <= 1.5 and bool(both),
                                                        figure=f"ratio {ratios[n]['ratio']} at N={n}{note}")
if cmdlat:
    e = next((e for e in cmdlat.get("list", []) if e["devices"] == 1000 and e.get("rtt")), None)
    if e:
        goals["LIST with 1000 devices median <= 5 ms"] = dict(met=e["rtt"]["median_ms"] <= 5, figure=f"{e['rtt']['median_ms']} ms")
lines.append("")
lines.append("Goals")
lines.append("")
row("goal", "met", "figure")
row("---", "---", "---")
for k, v in goals.items():
    row(k, v["met"] if isinstance(v["met"], str) else ("yes" if v["met"] else "no"), v["figure"])

text = "\n".join(lines)
print(text)
json.dump(dict(machine=machine, runs=runs, summary=summary, goals=goals), open(out_path, "w"), indent=1)
open(os.path.splitext(out_path)[0] + ".md", "w").write(text + "\n")
EOF
log "figures written to $OUT"
