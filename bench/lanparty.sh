#!/usr/bin/env bash
# The game at LAN-party scale: N bots on one open 64x64 level, each sending R
# moves a second on schedule (the bots' open loop), against the game server
# and against the floor (bench/floor_game.cpp) in the same run, taking turns
# point by point, server and bots pinned to disjoint CPUs. Prints a markdown
# table of the medians over the runs: served moves/s and notification delay
# p99, ours against the floor's, with their ratios, the server's CPU time per
# delivered notification against the floor's, and what went missing or out of
# order. Nothing here asserts a time.
#
#   bash bench/lanparty.sh                 N in 16 64 256 512 x R in 5 10 20, 5 s a point, 3 runs
#   bash bench/lanparty.sh --quick         1 s a point, 1 run
#   options: --seconds S  --runs K  --drain D (s to wait for late replies, default 5)
#            --players "16 64"  --rates "5 20"  --server-cpus 0-6  --load-cpus 7-14
#            --threads T (the bots' threads, default: one per load CPU)  --port P
#            --raw FILE (every run's JSON line, one per line, with the server's name)
#            --game-bin PATH (another build of the game server, say an earlier one)
#
# Builds build-bench (Release) itself, and installs with apt-get what the
# build needs when it is missing (libsimdjson-dev, libbenchmark-dev).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench"

seconds=5
runs=3
drain=5
players="16 64 256 512"
rates="5 10 20"
cpus=$(nproc)
server_cpus="0-$((cpus / 2 - 1))"
load_cpus="$((cpus / 2))-$((cpus - 1))"
threads=""
port=24600
raw=""
game_bin=""
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) seconds=1; runs=1; drain=2; shift ;;
    --seconds) seconds=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --drain) drain=$2; shift 2 ;;
    --players) players=$2; shift 2 ;;
    --rates) rates=$2; shift 2 ;;
    --server-cpus) server_cpus=$2; shift 2 ;;
    --load-cpus) load_cpus=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --port) port=$2; shift 2 ;;
    --raw) raw=$2; shift 2 ;;
    --game-bin) game_bin=$2; shift 2 ;;
    *) echo "lanparty.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
# The number of CPUs in a taskset list such as 7-14 or 0,2,4-6.
count_cpus() {
  local n=0 part
  for part in ${1//,/ }; do
    if [[ $part == *-* ]]; then n=$((n + ${part#*-} - ${part%-*} + 1)); else n=$((n + 1)); fi
  done
  echo "$n"
}
[ -n "$threads" ] || threads=$(count_cpus "$load_cpus")
[ "$threads" -le 64 ] || threads=64

need=()
dpkg -s libsimdjson-dev >/dev/null 2>&1 || need+=(libsimdjson-dev)
dpkg -s libbenchmark-dev >/dev/null 2>&1 || need+=(libbenchmark-dev)
if [ ${#need[@]} -gt 0 ]; then
  echo "installing ${need[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -qq "${need[@]}" >/dev/null 2>&1 ||
    { apt-get update -qq >/dev/null 2>&1 && apt-get install -y -qq "${need[@]}" >/dev/null; }
fi
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DPYRO_BUILD_BENCH=ON -DPYRO_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target pyrolabyrinth-game pyrolabyrinth-bots floor_game -j8 >/dev/null

[ -n "$game_bin" ] || game_bin="$build/bin/pyrolabyrinth-game"

work=$(mktemp -d)
server_pid=""
stop_server() {
  [ -n "$server_pid" ] || return 0
  kill "$server_pid" 2>/dev/null || true
  local i
  for i in $(seq 50); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}
trap 'stop_server; rm -rf "$work"' EXIT

# An open 64x64 level: floor everywhere, 64 start cells spread over it, and
# one exit in a corner, which the bots never step on.
mkdir "$work/maps"
awk 'BEGIN { for (y = 0; y < 64; y++) { r = ""; for (x = 0; x < 64; x++) {
  c = " "; if (y % 8 == 4 && x % 8 == 4) c = "S"; if (x == 63 && y == 63) c = "E"; r = r c }
  print r } }' >"$work/maps/open64"

# Starts server (game or floor) on the next port pair, pinned to the server CPUs.
start_server() {
  local which=$1 tries i
  for tries in 1 2 3 4 5; do
    port=$((port + 2))
    [ "$port" -lt 25400 ] || port=24600
    if [ "$which" = game ]; then
      taskset -c "$server_cpus" "$game_bin" --port "$port" --maps "$work/maps" \
        --log-file "$work/game.log" >"$work/server.out" 2>&1 &
    else
      taskset -c "$server_cpus" "$build/bin/floor_game" --port "$port" --level "$work/maps/open64" \
        >"$work/server.out" 2>&1 &
    fi
    server_pid=$!
    for i in $(seq 100); do
      grep -q "listening on port $port" "$work/server.out" 2>/dev/null && return 0
      kill -0 "$server_pid" 2>/dev/null || break
      sleep 0.1
    done
    stop_server
  done
  echo "lanparty.sh: the $which server does not start: $(cat "$work/server.out")" >&2
  exit 1
}

# The CPU time (user and system, in clock ticks) the server has used so far.
server_ticks() {
  local stat
  stat=$(cat "/proc/$server_pid/stat" 2>/dev/null) || { echo 0; return; }
  stat=${stat##*) }  # past the command name, which may hold spaces
  set -- $stat
  echo $((${12} + ${13}))
}
tick=$(getconf CLK_TCK)

# A member of the bots' JSON line: number (top level) or "object.member".
member() {
  local line=$1 key=$2
  if [[ $key == *.* ]]; then
    sed -E "s/.*\"${key%%.*}\": \\{[^}]*\"${key#*.}\": ([0-9.]+).*/\\1/" <<<"$line"
  else
    sed -E "s/.*\"$key\": ([0-9.]+).*/\\1/" <<<"$line"
  fi
}

results="$work/results"
: >"$results"
[ -z "$raw" ] || : >"$raw"
echo "lanparty: $seconds s a point, $runs runs, server on CPUs $server_cpus, bots on $load_cpus ($threads threads), $(nproc) CPUs" >&2
for run in $(seq "$runs"); do
  # The two servers take turns at every point, the first one changing each run.
  order="game floor"
  [ $((run % 2)) -eq 1 ] || order="floor game"
  for n in $players; do
    for r in $rates; do
      for which in $order; do
        start_server "$which"
        ticks_before=$(server_ticks)
        line=$(taskset -c "$load_cpus" "$build/bin/pyrolabyrinth-bots" --rate "$r" --players "$n" \
          --seconds "$seconds" --drain "$drain" --threads "$threads" --level open64 --port "$port" \
          2>>"$work/bots.err" || true)
        ticks=$(($(server_ticks) - ticks_before))
        stop_server
        if [ -z "$line" ]; then
          echo "lanparty.sh: no figures from the bots at $n x $r against $which: $(tail -3 "$work/bots.err")" >&2
          continue
        fi
        [ -z "$raw" ] || echo "$which $line" >>"$raw"
        echo "$which $n $r $(member "$line" served_per_second) $(member "$line" notification_delay_ms.p99)" \
          "$(member "$line" missing) $(member "$line" out_of_order) $(member "$line" unanswered)" \
          "$(member "$line" offered_per_second) $(member "$line" send_lag_ms.p99)" \
          "$ticks $(member "$line" notifications)" >>"$results"
        echo "  run $run: $n x $r $which: $(member "$line" served_per_second) moves/s," \
          "p99 $(member "$line" notification_delay_ms.p99) ms," \
          "server CPU $(awk -v t="$ticks" -v h="$tick" 'BEGIN { printf "%.2f", t / h }') s" \
          "for $(member "$line" notifications) notifications" >&2
      done
    done
  done
done

echo
echo "| N x R | offered moves/s | served moves/s, ours / floor | ratio | notification delay p99, ours / floor | ratio | server CPU µs per notification, ours / floor | ratio | missing, out of order, unanswered: ours / floor | bots' send lag p99, ours / floor |"
echo "|---|---|---|---|---|---|---|---|---|---|"
for n in $players; do
  for r in $rates; do
    awk -v n="$n" -v r="$r" '
      function median(list, count,   i, j, t) {
        for (i = 2; i <= count; i++) for (j = i; j > 1 && list[j - 1] > list[j]; j--) {
          t = list[j]; list[j] = list[j - 1]; list[j - 1] = t }
        return count % 2 ? list[(count + 1) / 2] : (list[count / 2] + list[count / 2 + 1]) / 2
      }
      $2 == n && $3 == r {
        k = $1; c[k]++; served[k, c[k]] = $4; p99[k, c[k]] = $5
        missing[k] += $6; disorder[k] += $7; unanswered[k] += $8; offered = $9
        if ($10 > lag[k]) lag[k] = $10
        cost[k, c[k]] = $12 > 0 ? 1e6 * $11 / tick / $12 : 0
      }
      END {
        for (k in c) {
          delete s; delete p; delete u
          for (i = 1; i <= c[k]; i++) { s[i] = served[k, i]; p[i] = p99[k, i]; u[i] = cost[k, i] }
          ms[k] = median(s, c[k]); mp[k] = median(p, c[k]); mu[k] = median(u, c[k])
        }
        if (!c["game"] || !c["floor"]) { printf "| %d x %d | (no figures) |\n", n, r; exit }
        printf "| %d x %d | %.0f | %.0f / %.0f | %.2f | %.2f / %.2f ms | %.2f | %.3f / %.3f | %.2f | %d, %d, %d / %d, %d, %d | %.2f / %.2f ms |\n",
          n, r, offered, ms["game"], ms["floor"], ms["floor"] ? ms["game"] / ms["floor"] : 0,
          mp["game"], mp["floor"], mp["floor"] ? mp["game"] / mp["floor"] : 0,
          mu["game"], mu["floor"], mu["floor"] ? mu["game"] / mu["floor"] : 0,
          missing["game"], disorder["game"], unanswered["game"],
          missing["floor"], disorder["floor"], unanswered["floor"], lag["game"], lag["floor"]
      }' tick="$tick" "$results"
  done
done
echo
echo "Medians of $runs runs of $seconds s each, up to $drain s more for late replies and notifications;"
echo "missing, out of order and unanswered are summed over the runs, the send lag is the worst run's;"
echo "server CPU: its user and system time from the bots' start to their end, over the notifications they received."
echo "Server on CPUs $server_cpus, bots on CPUs $load_cpus ($threads threads), $(nproc) CPUs in all."
