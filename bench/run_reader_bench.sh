#!/usr/bin/env bash
# The file readers on hostile inputs of one upload's size: time and memory of each, one process
# per file, each cut off after a time limit (a reader whose work grows with the square of the
# input does not end at this size; run it again at a smaller size to see how it grows).
#
#   bench/run_reader_bench.sh [build-dir] [bytes] [seconds]
# The build folder needs the reader_bench target (configure with -DFENRA_BUILD_BENCH=ON); bytes
# defaults to the upload limit, 33554432; seconds to 120.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-release}"
bytes="${2:-33554432}"
limit="${3:-120}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 bench/reader_bench_inputs.py "$work" "$bytes"
for name in nested.xml wide_nested.xml scripts.xls positions.xls empty_strings.xls padded.csv; do
  timeout "$limit" "$build/bench/reader_bench" "$work/$name" ||
    echo "$name: not done after $limit s"
done
