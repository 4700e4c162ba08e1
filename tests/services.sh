#!/usr/bin/env bash
# Private MariaDB and Redis instances for the tests, on free loopback ports, never the system ones.
#   tests/services.sh start DIR   starts both under DIR and writes DIR/env (shell exports)
#   tests/services.sh stop DIR    stops what start left running
# The test suites read SPEAKER_TEST_MYSQL_{HOST,PORT,USER,PASSWORD} and
# SPEAKER_TEST_REDIS_{HOST,PORT,PASSWORD}; a suite skips when its variables are absent.
set -euo pipefail
cmd=${1:?start|stop}
dir=${2:?directory}
dir=$(mkdir -p "$dir" && cd "$dir" && pwd)

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

start_mysql() {
  local data=$dir/mysql port sock=$dir/mysql.sock
  port=$(free_port)
  rm -rf "$data" && mkdir -p "$data"
  mariadb-install-db --no-defaults --datadir="$data" --user="$(id -un)" \
      --auth-root-authentication-method=socket --skip-test-db >"$dir/mysql-install.log" 2>&1
  mariadbd --no-defaults --datadir="$data" --port="$port" --bind-address=127.0.0.1 \
      --socket="$sock" --pid-file="$dir/mysql.pid" --user="$(id -un)" --skip-name-resolve \
      --innodb-buffer-pool-size=64M --log-error="$dir/mysql.err" >/dev/null 2>&1 &
  for _ in $(seq 1 120); do
    mariadb-admin --no-defaults --socket="$sock" -uroot ping >/dev/null 2>&1 && break
    sleep 0.5
  done
  mariadb --no-defaults --socket="$sock" -uroot <<SQL
CREATE USER 'speaker'@'127.0.0.1' IDENTIFIED BY 'speaker-test';
GRANT ALL PRIVILEGES ON *.* TO 'speaker'@'127.0.0.1' WITH GRANT OPTION;
FLUSH PRIVILEGES;
SQL
  {
    echo "export SPEAKER_TEST_MYSQL_HOST=127.0.0.1"
    echo "export SPEAKER_TEST_MYSQL_PORT=$port"
    echo "export SPEAKER_TEST_MYSQL_USER=speaker"
    echo "export SPEAKER_TEST_MYSQL_PASSWORD=speaker-test"
  } >>"$dir/env"
}

start_redis() {
  local port
  port=$(free_port)
  redis-server --port "$port" --bind 127.0.0.1 --requirepass redis-test --daemonize yes \
      --pidfile "$dir/redis.pid" --dir "$dir" --save '' --appendonly no \
      --logfile "$dir/redis.log" >/dev/null
  for _ in $(seq 1 50); do
    redis-cli -h 127.0.0.1 -p "$port" -a redis-test --no-auth-warning ping 2>/dev/null | grep -q PONG && break
    sleep 0.1
  done
  {
    echo "export SPEAKER_TEST_REDIS_HOST=127.0.0.1"
    echo "export SPEAKER_TEST_REDIS_PORT=$port"
    echo "export SPEAKER_TEST_REDIS_PASSWORD=redis-test"
  } >>"$dir/env"
}

stop_pidfile() {
  local f=$1
  [ -f "$f" ] || return 0
  local pid
  pid=$(cat "$f" 2>/dev/null || true)
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$f"
}

case "$cmd" in
  start)
    : >"$dir/env"
    start_mysql
    start_redis
    ;;
  stop)
    stop_pidfile "$dir/redis.pid"
    stop_pidfile "$dir/mysql.pid"
    ;;
  *) echo "usage: $0 start|stop DIR" >&2; exit 2 ;;
esac
