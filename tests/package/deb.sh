#!/usr/bin/env bash
# The Debian package, end to end, on this machine: builds speakerd_<version>_amd64.deb with CPack
# from a release build, checks what it holds and declares, installs it with apt-get, starts the
# server the way its systemd unit describes (by hand: user, working directory, ExecStartPre and
# ExecStart lines; systemd itself is not needed), asks /status.json and /metrics, stops it with
# SIGTERM (status 0), and purges the package, after which no file, directory or account is left.
#
# It installs system-wide and needs root (or sudo) and the default ports of the sample
# configuration; ./test.sh runs it only with SPEAKER_TEST_PACKAGE=1.
set -euo pipefail
cd "$(dirname "$0")/../.."

SUDO=
[ "$(id -u)" -ne 0 ] && SUDO=sudo
build=${SPEAKER_PACKAGE_BUILD:-build/package}
unit=/lib/systemd/system/speakerd.service
log=$(mktemp /tmp/speakerd-package.XXXXXX)
pid=

fail() { echo "FAIL: $*" >&2; exit 1; }
cleanup() {
  local rc=$?
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    $SUDO kill -KILL "$pid" || true
  fi
  if [ $rc -ne 0 ]; then
    echo "--- server output" >&2
    cat "$log" >&2 || true
    dpkg-query -W speakerd >/dev/null 2>&1 && $SUDO apt-get purge -y -qq speakerd >/dev/null 2>&1 || true
  fi
  rm -f "$log"
}
trap cleanup EXIT

# The default ports of the sample configuration must be free.
for port in 3333 7682 6000 6002 7681 6004 6003 6006 7683 12080; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    fail "port $port is in use; the installed server listens there"
  fi
done

echo "== build"
scripts/deps.sh run
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DSPEAKER_BUILD_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$build" -j"$(nproc)" --target speakerd speakerctl
rm -f "$build"/speakerd_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
version=$(sed -n 's/^project(speakerd VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
deb=$build/speakerd_${version}_amd64.deb
[ -f "$deb" ] || fail "no $deb"

echo "== contents and control"
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/lib/speakerd/speakerd ./usr/sbin/speakerd ./usr/bin/speakerctl ./etc/speakerd/config.ini ".$unit" \
         ./usr/lib/sysusers.d/speakerd.conf ./usr/lib/tmpfiles.d/speakerd.conf \
         ./usr/share/speakerd/docroot/index.html ./usr/share/speakerd/docroot/talk.html; do
  grep -qx -- "$f" <<<"$contents" || fail "$f is not in the package"
done
for script in scripts/*.js scripts/find.so tools/litequery; do
  [ -e "$script" ] || continue
  grep -qx -- "./usr/lib/speakerd/$(basename "$script")" <<<"$contents" || fail "$script is not in the package"
done
# (The npm modules carry folders of their own named "test".)
if grep -v /node_modules/ <<<"$contents" | grep -Eq '(^|/)(bench|tests?|tst_[^/]*|devsim|livesrc|crashprobe)(/|$)'; then
  fail "bench, tests or tools in the package"
fi
depends=$(dpkg-deb -f "$deb" Depends)
for d in libqt5core5a libqt5network5 libqt5sql5 libqt5websockets5 libqt5sql5-mysql nodejs lame adduser; do
  grep -Eq "(^|, )$d( |,|$)" <<<"$depends" || fail "Depends lacks $d: $depends"
done
dpkg-deb -I "$deb" conffiles | grep -qx /etc/speakerd/config.ini || fail "config.ini is not a conffile"

echo "== install"
if dpkg-query -W speakerd >/dev/null 2>&1; then
  $SUDO apt-get purge -y -qq speakerd >/dev/null
fi
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "./$deb" >/dev/null
getent passwd speakerd >/dev/null || fail "no account speakerd"
[ "$(stat -c %U:%a /var/lib/speakerd)" = speakerd:750 ] || fail "state directory: $(stat -c %U:%a /var/lib/speakerd)"
[ "$(stat -c %U:%G:%a /etc/speakerd/config.ini)" = root:speakerd:640 ] || fail "config.ini: $(stat -c %U:%G:%a /etc/speakerd/config.ini)"
if systemd-analyze --help >/dev/null 2>&1; then
  # Offline check of the unit's syntax and options (no running systemd needed).
  out=$(systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify: $out"
  if grep -Ei "unknown|invalid|ignoring" <<<"$out"; then fail "systemd-analyze verify: $out"; fi
fi

echo "== start as the unit describes"
unit_value() { sed -n "s/^$1=//p" "$unit"; }
user=$(unit_value User)
workdir=$(unit_value WorkingDirectory)
[ "$(unit_value Type)" = exec ] || fail "Type is not exec"
[ "$(unit_value Restart)" = on-failure ] || fail "Restart is not on-failure"
[ "$(unit_value ProtectSystem)" = strict ] || fail "ProtectSystem is not strict"
[ "$workdir" = /var/lib/speakerd ] || fail "WorkingDirectory $workdir"
[ "$user" = speakerd ] || fail "User $user"
# As systemd runs a command line: the unit's user and group, a clean environment, its umask and
# working directory. setpriv and sh exec, so the background job's id is the server's.
# The unit's Environment= lines: one assignment each, quotes removed, "%%" a literal "%".
unit_env=()
while IFS= read -r line; do
  line=${line#\"}
  line=${line%\"}
  unit_env+=("${line//%%/%}")
done < <(unit_value Environment)
as_unit=($SUDO env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$workdir" USER="$user" LOGNAME="$user" LANG=C.UTF-8
         "${unit_env[@]}" setpriv --reuid="$user" --regid="$(unit_value Group)" --init-groups sh -c)
shell_line() { echo "umask $(unit_value UMask) && cd '$workdir' && exec $1"; }
while IFS= read -r line; do
  "${as_unit[@]}" "$(shell_line "$line")" || fail "ExecStartPre failed: $line"
done < <(unit_value ExecStartPre)
"${as_unit[@]}" "$(shell_line "$(unit_value ExecStart)")" >"$log" 2>&1 &
pid=$!
for _ in $(seq 100); do
  grep -q "speakerd: ready" "$log" && break
  kill -0 "$pid" 2>/dev/null || fail "the server ended during start-up"
  sleep 0.2
done
grep -q "speakerd: ready" "$log" || fail "the server did not get ready"
# journald stamps the lines; the unit's form keeps level and category.
grep -q "^info speakerd.app: speakerd: ready" "$log" || fail "log lines not in the unit's form: $(head -3 "$log")"

status=$(curl -fsS http://127.0.0.1:12080/status.json) || fail "no /status.json"
python3 - "$status" "$version" <<'EOF' || fail "/status.json: $status"
import json, sys
s = json.loads(sys.argv[1])
assert s["version"] == sys.argv[2], s["version"]
assert s["database"]["reachable"] is True
assert s["devices"] == {"registered": 0, "online": 0, "playing": 0, "out_of_use": 0}, s["devices"]
EOF
curl -fsS http://127.0.0.1:12080/metrics | grep -qx 'speakerd_database_up 1' || fail "no /metrics"
curl -fsS http://127.0.0.1:12080/index.html >/dev/null || fail "the console pages are not served"
# The first account, as the operator makes it (root reads the configuration).
echo "package-test-password" | $SUDO speakerctl adduser admin --config /etc/speakerd/config.ini --password-stdin \
  || fail "speakerctl adduser"
# The hardening (ProtectSystem=strict, a private /tmp) leaves the service nothing else to write.
stray=$($SUDO find /etc /usr /var /opt /srv /home /root -xdev \( -path /var/tmp -o -path /var/lib/speakerd \) -prune \
        -o -user speakerd -print 2>/dev/null || true)
[ -z "$stray" ] || fail "files of speakerd outside its state directory: $stray"

echo "== SIGTERM"
$SUDO kill -TERM "$pid"
set +e
wait "$pid"
rc=$?
set -e
pid=
[ $rc -eq 0 ] || fail "exit status $rc after SIGTERM"
grep -q "speakerd: stopped" "$log" || fail "no orderly stop in the log"

echo "== purge"
DEBIAN_FRONTEND=noninteractive $SUDO apt-get purge -y -qq speakerd >/dev/null
! dpkg-query -W -f='${Status}' speakerd 2>/dev/null | grep -q 'install ok installed' || fail "still installed"
! getent passwd speakerd >/dev/null || fail "account speakerd left"
! getent group speakerd >/dev/null || fail "group speakerd left"
for p in /var/lib/speakerd /etc/speakerd /usr/lib/speakerd /usr/share/speakerd /usr/sbin/speakerd /usr/bin/speakerctl "$unit" \
         /usr/lib/sysusers.d/speakerd.conf /usr/lib/tmpfiles.d/speakerd.conf; do
  [ ! -e "$p" ] && [ ! -L "$p" ] || fail "$p left after purge"
done
echo "package test passed: $deb"
