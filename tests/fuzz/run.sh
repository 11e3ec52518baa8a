#!/usr/bin/env bash
# Builds the fuzz targets with clang++ into build-fuzz and runs each for a
# bounded time (FUZZ_SECONDS, 60 by default) from a scratch copy of its seed
# corpus: fuzz_json_parse (the reader and its lookups), fuzz_json_paths (the
# sixteen-byte search against the portable one), fuzz_request_cut (the request
# cutter in arbitrary chunkings) and fuzz_request_path (one request
# connection, cutting to replies). Any finding (crash, sanitizer report, leak,
# slow input) makes the exit status non-zero; its input is kept in
# build-fuzz/findings.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build-fuzz"
# Another build directory may be named for a run of one's own.
build="${PYRO_FUZZ_BUILD:-$build}"
seconds="${FUZZ_SECONDS:-60}"

# A build directory configured earlier with another compiler cannot switch.
if [ -f "$build/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER_ID:.*Clang' "$build/CMakeCache.txt" \
  && ! grep -q '^CMAKE_CXX_COMPILER:.*clang' "$build/CMakeCache.txt"; then
  rm -rf "$build"
fi
cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPYRO_FUZZ=ON -DPYRO_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target fuzz_json_parse fuzz_json_paths fuzz_request_cut fuzz_request_path -j8

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$build/findings"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# The JSON targets, from the JSON seed corpus.
for target in fuzz_json_parse fuzz_json_paths; do
  rm -rf "$scratch/corpus"
  mkdir "$scratch/corpus"
  cp "$root/tests/fuzz/corpus/"* "$scratch/corpus/"
  echo "--- $target"
  "$build/bin/$target" "$scratch/corpus" \
    -dict="$root/tests/fuzz/json.dict" \
    -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/findings/$target-"
done

# The request cutter in arbitrary chunkings and the request path of one
# connection, each for the same bounded time, from the requests' seed corpus.
# The server's diagnostic lines are silenced (libFuzzer keeps its own output).
for target in fuzz_request_cut fuzz_request_path; do
  mkdir "$scratch/$target"
  cp "$root/tests/fuzz/corpus_request/"* "$scratch/$target/"
  echo "--- $target"
  "$build/bin/$target" "$scratch/$target" \
    -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 -close_fd_mask=2 \
    -print_final_stats=1 -artifact_prefix="$build/findings/$target-"
done
