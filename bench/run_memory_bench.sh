#!/usr/bin/env bash
# Memory of an idle server after a burst of large jobs: the installed program imports a register
# workbook of 100,000 rows and exports it, two of each at a time, for a few rounds; then it is left
# idle and its resident memory is compared with what it had after start-up.
#
#   bench/run_memory_bench.sh [build-dir] [rows] [rounds]
# The build folder needs the excel_bench target (configure with -DFENRA_BUILD_BENCH=ON) and an
# installed program in <build-dir>/stage (cmake --install <build-dir> --prefix <build-dir>/stage);
# FENRA_INSTALLED names another program to run.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-release}"
rows="${2:-100000}"
rounds="${3:-3}"
program="${FENRA_INSTALLED:-$build/stage/bin/fenra}"
work="$(mktemp -d)"
server=""
cleanup() {
  if [[ -n "$server" ]]; then kill -INT "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$build/bench/excel_bench" make "$work/register.xlsx" "$rows" >/dev/null
echo "register: $rows rows, $(stat -c %s "$work/register.xlsx") bytes; $rounds rounds of 2 imports + 2 exports"

mkdir -p "$work/home"
HOME="$work/home" XDG_DATA_HOME="$work/home/data" BROWSER=true "$program" >"$work/server.log" 2>&1 &
server=$!
port=""
for _ in $(seq 1 100); do
  port="$(grep -oE '^  http://127\.0\.0\.1:[0-9]+$' "$work/server.log" | grep -oE '[0-9]+$' || true)"
  [[ -n "$port" ]] && break
  sleep 0.2
done
[[ -n "$port" ]] || { cat "$work/server.log"; exit 1; }
url="http://127.0.0.1:$port"
mb() { awk -v k="$1:" '$1 == k {printf "%.1f", $2 / 1024}' "/proc/$server/status"; }

curl -s -o /dev/null "$url/"
echo "after start-up: $(mb VmRSS) MB resident"
for round in $(seq 1 "$rounds"); do
  pids=()
  for _ in 1 2; do
    curl -s -o /dev/null -F "excel_file=@$work/register.xlsx" "$url/invoices/import-excel" & pids+=($!)
    curl -s -o /dev/null "$url/export" & pids+=($!)
  done
  wait "${pids[@]}"
  echo "round $round done: $(mb VmRSS) MB resident"
done
sleep 3
curl -s -o /dev/null "$url/"
echo "idle after the burst: $(mb VmRSS) MB resident, peak $(mb VmHWM) MB"
