#!/usr/bin/env bash
# Soak: speakerd (Release) on a private MariaDB for a given time, with 1 000 simulated devices
# joining and leaving at random, a live stream to all of them and a timed task due every minute.
# Every 10 s it samples the server's resident memory and open descriptors.
#
#   scripts/soak.sh [--minutes 30] [--devices 1000] [--groups 10] [--build-dir build/release]
#                   [--no-build] [--csv FILE]
#
# The devices run as --groups devsim processes; every 20 s one group, picked at random, leaves
# (its process stops, its connections close) and comes back 5 s later with the same serials.
# The live source (tools/livesrc, 64 kbit/s) streams to every device for the whole run; devices
# that are away miss that part. The task table holds a 1-second bell for the first ten devices
# every minute. Prints the samples as CSV (seconds,rss_kib,fds,online,load1), then a summary:
# start, end and highest memory, the least-squares slope of memory in % of the mean per 10 min
# after the first 2 minutes (warm-up) and over the second half, descriptors at start, end and
# highest, and the bells the server started. Everything started here is stopped on exit, also on
# Ctrl-C; SOAK_KEEP=1 keeps the work directory (logs, configuration).
set -uo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
MINUTES=30
DEVICES=1000
GROUPS_N=10
BUILD_DIR="$ROOT/build/release"
BUILD=1
CSV=""
while [ $# -gt 0 ]; do
    case "$1" in
        --minutes) MINUTES=$2; shift 2 ;;
        --devices) DEVICES=$2; shift 2 ;;
        --groups) GROUPS_N=$2; shift 2 ;;
        --build-dir) BUILD_DIR=$2; shift 2 ;;
        --no-build) BUILD=0; shift ;;
        --csv) CSV=$2; shift 2 ;;
        -h|--help) sed -n '2,/^# Ctrl-C/p' "$0"; exit 0 ;;
        *) echo "soak.sh: unknown option $1" >&2; exit 1 ;;
    esac
done

BENCH_TAG=soak
# shellcheck source=../bench/common.sh
. "$ROOT/bench/common.sh"
BENCH_KEEP=${SOAK_KEEP:-}
WORK=$(mktemp -d /tmp/speakerd-soak.XXXXXX)
SERVICES=""
soak_cleanup() {
    # The processes first, then the database (its pid file is in the work directory), then the
    # work directory itself.
    local work=$WORK
    WORK=""
    cleanup
    [ -n "$SERVICES" ] && "$ROOT/tests/services.sh" stop "$SERVICES" >/dev/null 2>&1
    [ -n "$work" ] && [ -z "${SOAK_KEEP:-}" ] && rm -rf "$work"
}
trap soak_cleanup EXIT

if [ "$BUILD" = 1 ]; then
    log "building speakerd, devsim and livesrc (Release) in $BUILD_DIR"
    CMAKE_CXX_COMPILER_LAUNCHER=ccache CCACHE_BASEDIR=/work \
        cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release >"$WORK/cmake.log" 2>&1 &&
        cmake --build "$BUILD_DIR" -j2 --target speakerd devsim livesrc >>"$WORK/cmake.log" 2>&1 ||
        die "build failed, see $WORK/cmake.log"
fi
SPEAKERD="$BUILD_DIR/app/speakerd"
DEVSIM="$BUILD_DIR/tools/devsim/devsim"
LIVESRC="$BUILD_DIR/tools/livesrc/livesrc"
for b in "$SPEAKERD" "$DEVSIM" "$LIVESRC"; do [ -x "$b" ] || die "missing $b"; done

# ---- database: a private MariaDB with the server's schema -----------------------------------
SERVICES="$WORK/services"
"$ROOT/tests/services.sh" start "$SERVICES" >"$WORK/services.log" 2>&1 || die "services did not start"
# shellcheck disable=SC1091
. "$SERVICES/env"
sql() { mariadb --no-defaults -h "$SPEAKER_TEST_MYSQL_HOST" -P "$SPEAKER_TEST_MYSQL_PORT" \
        -u "$SPEAKER_TEST_MYSQL_USER" -p"$SPEAKER_TEST_MYSQL_PASSWORD" "$@"; }
sql -e 'CREATE DATABASE soak CHARACTER SET utf8' || die "cannot create the database"
sql soak <"$ROOT/schedule/zerix.sql" || die "cannot load the schema"

serial() { printf '50a0%02x%026x' "$1" "$2"; } # group, index: the serial devsim gives that device
PER_GROUP=$((DEVICES / GROUPS_N))
{
    echo "INSERT INTO userfile (id, userid, filename, url, len, crl) VALUES (1, 1, 'bell', 'mp3/bell.mp3', 1, '');"
    for i in $(seq 0 9); do
        echo "INSERT INTO sbox_device_info (id, user_id, device_seed, userid_seed) VALUES ($((i + 1)), 1, '$(serial 0 "$i")', '1$(serial 0 "$i")');"
    done
    # One bell a minute from the next full minute to the end of the run (wrapping at midnight).
    now=$(( $(date +%s) % 86400 ))
    first=$(( (now / 60 + 1) * 60 ))
    for m in $(seq 0 "$MINUTES"); do
        at=$(( (first + m * 60) % 86400 ))
        echo "INSERT INTO task (id, userid, start_time, task_name, nodeid, len, enable, week, kind, jiange) VALUES ($((m + 1)), 1, $at, 'bell$m', 1, 1000, 1, 1111111, 1, 1);"
        for d in $(seq 1 10); do echo "INSERT INTO taskseed (taskid, devseedid) VALUES ($((m + 1)), $d);"; done
        echo "INSERT INTO taskfile (taskid, fileid) VALUES ($((m + 1)), 1);"
    done
} | sql soak || die "cannot add the tasks"

# ---- speakerd --------------------------------------------------------------------------------
KEYS=(DPort DataPortBack3 Netcross_Port0 Netcross_Port1 DataPort DataPortBack2 BjPort ManagePort
      Pastcmd PS1 PS2 RDDATAPORT wbport Meida_port)
read -r -a PORTS <<<"$(free_ports $((${#KEYS[@]} + 1)))"
{
    echo "[Settings]"
    for i in "${!KEYS[@]}"; do echo "${KEYS[$i]}=${PORTS[$i]}"; done
    echo "OPort0=${PORTS[2]}"
    echo "OPort1=${PORTS[3]}"
    echo "LocalIP=127.0.0.1"
    echo "Meida_ip=127.0.0.1"
    echo "dbk=1"
    echo "task_ip=$SPEAKER_TEST_MYSQL_HOST"
    echo "sqltask_port=$SPEAKER_TEST_MYSQL_PORT"
    echo "task_username=$SPEAKER_TEST_MYSQL_USER"
    echo "task_passwd=$SPEAKER_TEST_MYSQL_PASSWORD"
    echo "basename=soak"
    echo "taskstart=-1"
    echo "taskend=86400"
    echo "preurl=http://127.0.0.1/"
    echo "[listener]"
    echo "host=127.0.0.1"
    echo "port=${PORTS[${#KEYS[@]}]}"
} >"$WORK/config.ini"
port_of() { local i; for i in "${!KEYS[@]}"; do [ "${KEYS[$i]}" = "$1" ] && echo "${PORTS[$i]}"; done; }

cd "$WORK" || die "no work directory"
start_bg "$WORK/speakerd.log" "$SPEAKERD"
SERVER=$BG_PID
for _ in $(seq 150); do grep -q 'speakerd: ready' "$WORK/speakerd.log" && break; sleep 0.2; done
grep -q 'speakerd: ready' "$WORK/speakerd.log" || die "speakerd did not start, see $WORK/speakerd.log"
log "speakerd $SERVER ready in $WORK"

# ---- devices, live source, churn ---------------------------------------------------------------
declare -A GROUP_PID
start_group() {
    start_bg "$WORK/devsim-$1.log" "$DEVSIM" --port "$(port_of DPort)" --count "$PER_GROUP" \
        --serial-prefix "$(printf '50a0%02x' "$1")" --reconnect 2000 --report 0 --chunk-bytes 2048
    GROUP_PID[$1]=$BG_PID
}
for g in $(seq 0 $((GROUPS_N - 1))); do start_group "$g"; done
head -c 65536 /dev/urandom >"$WORK/source.mp3"
SNS=()
for g in $(seq 0 $((GROUPS_N - 1))); do
    for i in $(seq 0 $((PER_GROUP - 1))); do SNS+=(--sn "$(serial "$g" "$i")"); done
done
start_bg "$WORK/livesrc.log" "$LIVESRC" --port "$(port_of DataPort)" --bitrate 64 \
    --loop $((MINUTES * 60 + 120)) --ulevel 1 --plevel 1 "${SNS[@]}" "$WORK/source.mp3"

online() { grep -o 'ONLINE: [0-9]*' "$WORK/speakerd.log" | tail -1 | cut -d' ' -f2; }
[ -n "$CSV" ] || CSV="$WORK/soak.csv"
echo "seconds,rss_kib,fds,online,load1" >"$CSV"
START=$SECONDS
END=$((START + MINUTES * 60))
NEXT_SAMPLE=$START
NEXT_CHURN=$((START + 20))
AWAY=""
AWAY_SINCE=0
log "running for $MINUTES min: $DEVICES devices in $GROUPS_N groups, live stream, a bell a minute"
while [ $SECONDS -lt $END ]; do
    kill -0 "$SERVER" 2>/dev/null || die "speakerd ended, see $WORK/speakerd.log"
    if [ $SECONDS -ge $NEXT_SAMPLE ]; then
        fds=$(find "/proc/$SERVER/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
        echo "$((SECONDS - START)),$(rss_kb "$SERVER"),$fds,$(online),$(cut -d' ' -f1 /proc/loadavg)" | tee -a "$CSV"
        NEXT_SAMPLE=$((NEXT_SAMPLE + 10))
    fi
    if [ -n "$AWAY" ] && [ $((SECONDS - AWAY_SINCE)) -ge 5 ]; then
        start_group "$AWAY"
        AWAY=""
    fi
    if [ -z "$AWAY" ] && [ $SECONDS -ge $NEXT_CHURN ]; then
        AWAY=$((RANDOM % GROUPS_N))
        AWAY_SINCE=$SECONDS
        stop_pid "${GROUP_PID[$AWAY]}"
        forget_pid "${GROUP_PID[$AWAY]}"
        NEXT_CHURN=$((SECONDS + 20))
    fi
    sleep 1
done

BELLS=$(grep -c 'task start' "$WORK/speakerd.log")
awk -F, -v bells="$BELLS" -v minutes="$MINUTES" '
    # Least-squares slope of memory (KiB per second) over the samples from second `from` on.
    function slope(from,    i, k, sx, sy, sxx, sxy) {
        for (i = 0; i < n; i++) if (t[i] >= from) { k++; sx += t[i]; sy += r[i]; sxx += t[i] * t[i]; sxy += t[i] * r[i] }
        return (k > 1 && k * sxx - sx * sx != 0) ? (k * sxy - sx * sy) / (k * sxx - sx * sx) : 0
    }
    BEGIN { n = 0 }
    NR == 1 { next }
    { t[n] = $1; r[n] = $2; f[n] = $3; n++ }
    END {
        if (n < 2) { print "too few samples"; exit 1 }
        max = 0; fmax = 0
        for (i = 0; i < n; i++) { if (r[i] > max) max = r[i]; if (f[i] > fmax) fmax = f[i] }
        mean = 0; for (i = 0; i < n; i++) mean += r[i]; mean /= n
        printf "\nsoak summary (%d min, %d samples)\n", minutes, n
        printf "  resident memory  start %7.1f MiB  end %7.1f MiB  max %7.1f MiB\n", r[0] / 1024, r[n - 1] / 1024, max / 1024
        printf "  memory slope     %+.2f %% per 10 min after the 2-minute warm-up, %+.2f %% over the second half (of the mean %.1f MiB)\n", slope(120) * 600 * 100 / mean, slope(t[n - 1] / 2) * 600 * 100 / mean, mean / 1024
        printf "  descriptors      start %d  end %d  max %d\n", f[0], f[n - 1], fmax
        printf "  bells started    %d\n", bells
        # ASCII plot of memory, one column per sample (at most 72 columns).
        step = n > 72 ? n / 72 : 1; lo = r[0]; for (i = 0; i < n; i++) if (r[i] < lo) lo = r[i]
        span = max - lo; if (span == 0) span = 1
        for (row = 7; row >= 0; row--) {
            line = sprintf("%7.1f |", (lo + span * row / 7) / 1024)
            for (c = 0; c * step < n; c++) { v = r[int(c * step)]; line = line ((v - lo) / span * 7 >= row - 0.5 ? "#" : " ") }
            print line
        }
        print "  MiB    time ->"
    }' "$CSV"
log "samples in $CSV"
