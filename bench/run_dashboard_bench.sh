#!/usr/bin/env bash
# Release build, installed as a user would, then the dashboard benchmark.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DFENRA_BUILD_TESTS=OFF >/dev/null
cmake --build build-release --target fenra_packaged -j"$(nproc)"
rm -rf build-release/stage
cmake --install build-release --prefix build-release/stage >/dev/null
FENRA_INSTALLED="$PWD/build-release/stage/bin/fenra" python3 bench/dashboard_bench.py "$@"
