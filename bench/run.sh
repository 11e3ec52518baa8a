#!/usr/bin/env bash
# Builds the benchmarks in Release mode and runs them all, printing the
# figures: the JSON reader and builder against their floors, callgrind
# instruction counts of the reader against its floor and of the reader and
# builder against simdjson and RapidJSON (when valgrind is installed), and the
# request path and notifications against bare sockets: about two minutes once
# built. Then pairing, output queues, pipelined requests and the registry,
# each against its baseline: about a minute and a half more. Nothing here
# asserts a time.
#
# simdjson and RapidJSON are installed here (libsimdjson-dev, rapidjson-dev)
# when missing; only the benchmarks use them, and without them their figures
# are left out.
#
#   bash bench/run.sh            everything
#   bash bench/run.sh --quick    shorter runs, for a smoke check
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench"

min_time=0.1
repetitions=10
seconds=1.5
repeat=2
rounds=2000
count=2000
pairing_clients=1000,4000
queue_rounds=9000
departed=40000
if [ "${1:-}" = "--quick" ]; then
  min_time=0.05
  repetitions=1
  seconds=0.3
  repeat=1
  rounds=200
  count=200
  pairing_clients=1000
  queue_rounds=2500
fi

if ! dpkg -s libsimdjson-dev rapidjson-dev nlohmann-json3-dev >/dev/null 2>&1 && command -v apt-get >/dev/null; then
  echo "installing libsimdjson-dev, rapidjson-dev and nlohmann-json3-dev for the comparisons"
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -qq libsimdjson-dev rapidjson-dev nlohmann-json3-dev >/dev/null 2>&1 ||
    { apt-get update -qq >/dev/null 2>&1 &&
      apt-get install -y -qq libsimdjson-dev rapidjson-dev nlohmann-json3-dev >/dev/null 2>&1; } ||
    echo "could not install them: their benchmarks are left out"
fi

color=false
[ -t 1 ] && color=true

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DPYRO_BUILD_BENCH=ON \
  -DPYRO_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target bench_json json_count load_server -j8 >/dev/null
cmake --build "$build" --target load_pairing load_queues load_pipeline load_registry -j8 >/dev/null
# Only when all three libraries were found.
cmake --build "$build" --target bench_notifications -j8 >/dev/null 2>&1 || true

echo "=== JSON reader and builder ==="
# The repetitions of all benchmarks run in a random order, so that a burst of
# load from elsewhere does not land on one side of a comparison only; the
# median of each benchmark's repetitions stands for it.
"$build/bin/bench_json" --benchmark_min_time="$min_time" --benchmark_repetitions="$repetitions" \
  --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true --benchmark_color="$color"

if command -v valgrind >/dev/null; then
  echo
  echo "=== JSON reader, instructions per operation (callgrind) ==="
  printf '%-8s %10s %10s %8s %14s %8s\n' body floor parse "x floor" parse+lookups "x floor"
  out=$(mktemp -d)
  trap 'rm -rf "$out"' EXIT
  irs() {  # instructions per operation of one workload
    rm -f "$out/cg.out"
    valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$out/cg.out" \
      "$build/bin/json_count" "$1" "$2" "$count" 2>"$out/cg.err" >/dev/null
    awk -v n="$count" '/^summary:/ { printf "%.0f", $2 / n }' "$out/cg.out"
  }
  for body in move state nested; do
    f=$(irs floor "$body")
    p=$(irs parse "$body")
    l=$(irs parse_lookups "$body")
    awk -v b="$body" -v f="$f" -v p="$p" -v l="$l" \
      'BEGIN { printf "%-8s %10d %10d %8.2f %14d %8.2f\n", b, f, p, p / f, l, l / f }'
  done

  echo
  echo "=== Against other libraries, instructions per operation (callgrind) ==="
  # A workload the build left out gives no figure (0).
  irs_or_0() { irs "$1" "$2" 2>/dev/null || true; }
  printf '%-10s %10s %10s %10s %11s %12s\n' read simdjson RapidJSON ours "x simdjson" "x RapidJSON"
  for text in scenario state40 state40_end; do
    s=$(irs_or_0 read_simdjson "$text")
    r=$(irs_or_0 read_rapidjson "$text")
    o=$(irs read_ours "$text")
    awk -v t="$text" -v s="${s:-0}" -v r="${r:-0}" -v o="$o" 'BEGIN {
      printf "%-10s %10d %10d %10d %11.2f %12.2f\n", t, s, r, o, s ? o / s : 0, r ? o / r : 0 }'
  done
  printf '%-10s %10s %10s %10s\n' build Writer ours "x Writer"
  for members in 2 10; do
    r=$(irs_or_0 build_rapidjson "$members")
    o=$(irs build_ours "$members")
    awk -v m="$members" -v r="${r:-0}" -v o="$o" 'BEGIN {
      printf "%-10s %10d %10d %10.2f\n", m " members", r, o, r ? o / r : 0 }'
  done
fi

if [ -x "$build/bin/bench_notifications" ]; then
  echo
  echo "=== A client reading the game's notifications: simdjson against RapidJSON and nlohmann ==="
  "$build/bin/bench_notifications" --benchmark_min_time="$min_time" --benchmark_repetitions="$repetitions" \
    --benchmark_report_aggregates_only=true --benchmark_color="$color"
fi

echo
echo "=== Request path and notifications ==="
"$build/bin/load_server" --seconds "$seconds" --rounds "$rounds" --repeat "$repeat" \
  2>"$build/load_server.err" || {
  echo "load_server reported errors; its standard error is in build-bench/load_server.err"
}
echo "(the runtime wrote $(wc -l <"$build/load_server.err") diagnostic lines, from clients disconnecting)"

# Pairing, output queues, pipelined requests and the registry, each against
# its baseline in the same run; the runtime's lines go to build-bench/*.err.
load() {  # title, program, its options...
  local title=$1 program=$2
  shift 2
  echo
  echo "=== $title ==="
  "$build/bin/$program" "$@" 2>"$build/$program.err" || {
    echo "$program reported errors; its standard error is in build-bench/$program.err"
  }
  echo "(the runtime wrote $(wc -l <"$build/$program.err") diagnostic lines)"
}
load "Pairing" load_pairing --clients "$pairing_clients" --repeat "$repeat"
load "Output queues" load_queues --rounds "$queue_rounds" --repeat "$repeat"
load "Pipelined requests" load_pipeline --seconds "$seconds" --repeat "$repeat"
load "Registry after departures" load_registry --departed "$departed" --rounds "$rounds" \
  --repeat $((repeat + 1))

# The web front: players through its WebSockets against the same players
# straight over TCP, in one run.
cmake --build "$build" --target load_web -j8 >/dev/null
echo
echo "=== The web front ==="
web_seconds=10
[ "${1:-}" = "--quick" ] && web_seconds=2
# One busy level, many players a level at a high rate, many small levels; the
# figures in bench/README.md were taken on 5 cores (taskset -c 10-14).
"$build/bin/load_web" --players 256 --per-level 256 --rate 5 --seconds "$web_seconds"
"$build/bin/load_web" --players 512 --per-level 64 --rate 20 --seconds "$web_seconds"
"$build/bin/load_web" --players 1024 --per-level 16 --rate 5 --seconds "$web_seconds"
