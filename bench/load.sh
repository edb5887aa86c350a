#!/usr/bin/env bash
# Load benchmark of the dashboard server, side by side with nginx serving the
# same bytes as a static file in the same run, all on loopback. Not part of
# the test suite; it prints figures, it asserts nothing.
#
#   bench/load.sh [build dir] [seconds per run] [rounds]
#   defaults: build/release, 5, 3
#
# nginx runs as it is tuned for hot static files: one worker, sendfile,
# tcp_nopush, tcp_nodelay and open_file_cache. Each comparison pins both
# servers to the same cores (0 and 1, or core 0 alone) and wrk to two others
# (2 and 3), runs the two servers in turn, round after round, and prints the
# median of the rounds: the machine's other work and where the scheduler puts
# the threads move single runs by more than the difference measured.
#
# The build folder needs ombrel-server and the test fake `fake-pihole`
# (configured with -DOMBREL_TESTS=ON). It measures:
#   - /api/state in demo mode and with 16 fake Pi-holes (on 127.0.0.2 and up),
#     and /healthz against nginx's `return 200`, at 1, 4 and 64 connections:
#     requests per second, p99 and CPU time per request of both, and their
#     ratios; on two cores, and in demo mode on one core too;
#   - the server's private memory (RssAnon) and threads with 16 fake Pi-holes
#     before and after 20 s of 64 connections on /api/state;
#   - CPU time per poll cycle with 1, 16 and 128 fake Pi-holes (poll every
#     2 s), the most threads seen meanwhile and the private memory after.
set -euo pipefail
cd "$(dirname "$0")/.."

build=$(realpath "${1:-build/release}")
seconds=${2:-5}
rounds=${3:-3}
server="$build/src/server/ombrel-server"
fake="$build/tests/fakes/fake-pihole"
two_cores=0,1
one_core=0
wrk_cores=2,3

for program in "$server" "$fake"; do
  [[ -x "$program" ]] || { echo "no program at $program; build it first" >&2; exit 1; }
done
for tool in wrk nginx curl taskset; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (tools/setup.sh)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/ombrel-bench-XXXXXX")
# nginx's worker drops to an unprivileged user: it must be able to read the files.
chmod 755 "$work"
fake_pids=()
server_pid=""
nginx_pid=""
nginx_worker=""  # the process that serves, whose CPU time is counted
cleanup() {
  stop_server
  stop_nginx
  stop_fakes
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# ---- nginx, one worker, serving $work/www ----
mkdir -p "$work/www" "$work/nginx"
nginx_port=$(free_port)
cat > "$work/nginx/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  keepalive_requests 1000000;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  open_file_cache max=64 inactive=60s;
  open_file_cache_valid 60s;
  default_type application/json;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    location = /healthz { default_type text/plain; return 200 "ok"; }
  }
}
EOF
nginx_url="http://127.0.0.1:$nginx_port"

# start_nginx CORES: (re)starts nginx, bound to those cores.
start_nginx() {
  stop_nginx
  taskset -c "$1" nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
  nginx_pid=$!
  for _ in $(seq 1 100); do
    if curl -s -o /dev/null "$nginx_url/healthz"; then
      nginx_worker=$(cut -d" " -f1 "/proc/$nginx_pid/task/$nginx_pid/children")
      return
    fi
    sleep 0.05
  done
  echo "nginx did not start" >&2
  exit 1
}

stop_nginx() {
  if [[ -n "$nginx_pid" ]]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  nginx_pid=""
}

# ---- the server ----
mkdir -p "$work/home/.config" "$work/bin" "$work/tmp"
printf '#!/bin/sh\nexit 0\n' > "$work/bin/xdg-open"
chmod 755 "$work/bin/xdg-open"

# start_server CORES ARGS...: starts ombrel-server bound to those cores ("all":
# unbound) and sets server_pid and url.
start_server() {
  local cores=$1
  shift
  local pin=()
  [[ "$cores" == all ]] || pin=(taskset -c "$cores")
  rm -rf "$work/settings"
  env -u TARVOLIN_ALLOWED_HOSTS -u TARVOLIN_PORT -u TARVOLIN_POLL_S -u TARVOLIN_HOSTS \
    HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" TMPDIR="$work/tmp" \
    PATH="$work/bin:$PATH" \
    "${pin[@]}" "$server" --open=false --port 0 --config-dir "$work/settings" "$@" \
    > "$work/stdout" 2>&1 &
  server_pid=$!
  url=""
  for _ in $(seq 1 300); do
    url=$(sed -n 's/.* is ready at \(http:\/\/127\.0\.0\.1:[0-9]*\/\)$/\1/p' "$work/stdout" | head -n 1)
    [[ -n "$url" ]] && break
    kill -0 "$server_pid" 2>/dev/null || { cat "$work/stdout" >&2; exit 1; }
    sleep 0.1
  done
  [[ -n "$url" ]] || { echo "the server did not get ready" >&2; cat "$work/stdout" >&2; exit 1; }
}

stop_server() {
  if [[ -n "$server_pid" ]] && kill -0 "$server_pid" 2>/dev/null; then
    kill -INT "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  server_pid=""
}

# start_fakes N: N fake Pi-holes on 127.0.0.2 and up, off the cores of the
# comparisons; writes $work/hosts.json.
start_fakes() {
  local n=$1 records=() i
  for ((i = 0; i < n; i++)); do
    local ip="127.0.$(((i + 2) / 256)).$(((i + 2) % 256))"
    taskset -c 4-7 "$fake" --address "$ip" > "$work/fake-$i.out" 2>/dev/null &
    fake_pids+=($!)
  done
  for ((i = 0; i < n; i++)); do
    local address=""
    for _ in $(seq 1 100); do
      address=$(head -n 1 "$work/fake-$i.out" 2>/dev/null || true)
      [[ -n "$address" ]] && break
      sleep 0.05
    done
    [[ -n "$address" ]] || { echo "fake Pi-hole $i did not start" >&2; exit 1; }
    records+=("{\"id\":\"pihole-$i\",\"label\":\"Pi-hole $i\",\"ip\":\"$address\",\"kind\":\"Raspberry Pi\",\"auth\":{\"none\":true}}")
  done
  (IFS=,; echo "{\"hosts\":[${records[*]}]}") > "$work/hosts.json"
}

stop_fakes() {
  for p in "${fake_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${fake_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  fake_pids=()
}

# wrk_run URL CONNECTIONS PID [SECONDS]: prints "requests/s p99-ms cpu-us", the
# last the CPU time of process PID per request, in microseconds.
wrk_run() {
  local threads=$(($2 < 2 ? $2 : 2)) before after
  before=$(cpu_ticks "$3")
  taskset -c "$wrk_cores" wrk -t "$threads" -c "$2" -d "${4:-$seconds}s" --latency "$1" \
    2>/dev/null > "$work/wrk.out"
  after=$(cpu_ticks "$3")
  awk -v ticks="$((after - before))" -v hz="$(getconf CLK_TCK)" '
    function ms(v) {
      if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0;
      if (v ~ /m$/) return v * 60000; if (v ~ /s$/) return v * 1000; return v }
    / requests in / { total = $1 }
    /Requests\/sec/ { rate = $2 }
    $1 == "99%" { p99 = ms($2) }
    /Non-2xx/ { bad = $NF }
    END { printf "%.0f %.2f %.2f%s\n", rate, p99, total ? ticks * 1e6 / hz / total : 0,
                 bad ? " (non-2xx " bad ")" : "" }' "$work/wrk.out"
}

# same_answer OMBREL-URL NGINX-URL: both answer 200 with the same body, or the run stops.
same_answer() {
  local a b
  a=$(curl -s -o "$work/a.body" -w '%{http_code}' "$1")
  b=$(curl -s -o "$work/b.body" -w '%{http_code}' "$2")
  if [[ "$a" != 200 || "$b" != 200 ]] || ! cmp -s "$work/a.body" "$work/b.body"; then
    echo "the two servers do not answer alike ($1: $a, $2: $b)" >&2
    exit 1
  fi
}

# median: the median of the numbers on standard input, one per line.
median() { sort -g | awk '{ v[NR] = $1 } END { print NR ? v[int((NR + 1) / 2)] : 0 }'; }

# compare NAME OMBREL-URL NGINX-URL: one line per connection count, each the
# median of $rounds alternating runs.
compare() {
  local c o n r
  same_answer "$2" "$3"
  for c in 1 4 64; do
    : > "$work/o.runs"
    : > "$work/n.runs"
    for ((r = 0; r < rounds; r++)); do
      read -r -a o <<< "$(wrk_run "$2" "$c" "$server_pid")"
      read -r -a n <<< "$(wrk_run "$3" "$c" "$nginx_worker")"
      if ((${#o[@]} > 3 || ${#n[@]} > 3)); then
        echo "$1 at $c connections: an answer other than 2xx (ombrel: ${o[*]:3}, nginx: ${n[*]:3})" >&2
      fi
      echo "${o[0]} ${o[1]} ${o[2]}" >> "$work/o.runs"
      echo "${n[0]} ${n[1]} ${n[2]}" >> "$work/n.runs"
    done
    median_of() { cut -d' ' -f"$1" "$2" | median; }
    awk -v name="$1" -v c="$c" \
      -v or="$(median_of 1 "$work/o.runs")" -v op="$(median_of 2 "$work/o.runs")" -v oc="$(median_of 3 "$work/o.runs")" \
      -v nr="$(median_of 1 "$work/n.runs")" -v np="$(median_of 2 "$work/n.runs")" -v nc="$(median_of 3 "$work/n.runs")" \
      'BEGIN { printf "%-22s %4d  %9.0f %9.2f %7.2f  %9.0f %9.2f %7.2f  %6.2f %6.1f %6.2f\n",
               name, c, or, op, oc, nr, np, nc, nr ? or / nr : 0, np ? op / np : 0, nc ? oc / nc : 0 }'
  done
}

rss_anon() { awk '/^RssAnon/ { printf "%.1f MiB", $2 / 1024 }' "/proc/$1/status"; }
threads() { awk '/^Threads/ { print $2 }' "/proc/$1/status"; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

header() {
  printf '%-22s %4s  %9s %9s %7s  %9s %9s %7s  %6s %6s %6s\n' path conns "ombrel/s" "p99 ms" \
    "cpu us" "nginx/s" "p99 ms" "cpu us" ratio "p99 x" "cpu x"
}

echo "ombrel-server and nginx $(nginx -v 2>&1 | sed 's/.*\///'), median of ${rounds} runs of ${seconds} s, $(nproc) cores,$(uptime | sed 's/.*,\( *load\)/\1/')"

# ---- demo mode ----
for cores in "$two_cores" "$one_core"; do
  start_nginx "$cores"
  start_server "$cores" --demo
  curl -s "${url}api/state" > "$work/www/state-demo.json"
  echo
  echo "== demo mode, /api/state of $(stat -c %s "$work/www/state-demo.json") bytes, both servers on cores $cores"
  header
  compare "/api/state (demo)" "${url}api/state" "$nginx_url/state-demo.json"
  compare "/healthz" "${url}healthz" "$nginx_url/healthz"
  stop_server
done

# ---- 16 fake Pi-holes ----
start_nginx "$two_cores"
start_fakes 16
start_server "$two_cores" --hosts "$work/hosts.json"
for _ in $(seq 1 100); do
  curl -s "${url}api/state" | grep -q '"updated_at":[0-9]' && break
  sleep 0.2
done
sleep 1
curl -s "${url}api/state" > "$work/www/state-16.json"
before="$(rss_anon "$server_pid"), $(threads "$server_pid") threads"
echo
echo "== 16 fake Pi-holes, /api/state of $(stat -c %s "$work/www/state-16.json") bytes, both servers on cores $two_cores"
header
compare "/api/state (16 hosts)" "${url}api/state" "$nginx_url/state-16.json"

echo
echo "== private memory (RssAnon), 16 fake Pi-holes: before any load, then after the"
echo "   runs above and 20 s of 64 connections on /api/state"
wrk_run "${url}api/state" 64 "$server_pid" 20 > /dev/null
sleep 3
echo "before: $before; after: $(rss_anon "$server_pid"), $(threads "$server_pid") threads"
stop_server
stop_nginx

# ---- CPU per poll cycle ----
echo
echo "== CPU per poll cycle (poll every 2 s, from the start of one poll to the start"
echo "   of the tenth after it, no requests), the most threads seen from the start"
echo "   (sampled every 10 ms) and the private memory (RssAnon) after"
polls=10
for n in 1 16 128; do
  stop_fakes
  start_fakes "$n"
  start_server all --hosts "$work/hosts.json" --poll 2s
  most=0
  watch_threads() {
    local now
    now=$(threads "$server_pid")
    if ((now > most)); then most=$now; fi
  }
  settled=$((SECONDS + 6))  # first polls, admin refreshes
  while ((SECONDS < settled)); do
    watch_threads
    sleep 0.01
  done
  # Polls counted by the first fake Pi-hole: one summary read per poll.
  fake0="http://$(head -n 1 "$work/fake-0.out")/__fake/requests"
  # Sets `count` to the polls so far; watches the threads.
  count_polls() {
    ((SECONDS < give_up)) || { echo "the server stopped polling" >&2; exit 1; }
    watch_threads
    count=$(curl -s "$fake0" | grep -o '"path":"/api/stats/summary"' | wc -l)
  }
  give_up=$((SECONDS + 60))
  count_polls
  n0=$count
  while count_polls && ((count == n0)); do sleep 0.02; done
  t0=$(cpu_ticks "$server_pid")
  while count_polls && ((count < n0 + 1 + polls)); do sleep 0.02; done
  t1=$(cpu_ticks "$server_pid")
  awk -v n="$n" -v t="$((t1 - t0))" -v p="$polls" -v hz="$(getconf CLK_TCK)" \
    -v most="$most" -v anon="$(rss_anon "$server_pid")" \
    'BEGIN { printf "%3d Pi-holes: %d polls, %.0f ms CPU per poll, at most %d threads, %s private\n",
             n, p, t * 1000 / hz / p, most, anon }'
  stop_server
done
