#!/usr/bin/env bash
# Memory of spreadsheet imports fed small uploads that name hundreds of megabytes of shared
# strings: the service on one upload refused for its size (419 MiB of strings) and on one just
# within the bound (240 MiB), then four uploads of the latter at once through the HTTP route of
# the program, with the dashboard requested while they run.
#
#   bench/run_import_memory_bench.sh [build-dir] [program]
# The build folder needs the excel_bench target (configure with -DFENRA_BUILD_BENCH=ON); the
# program defaults to the one installed in <build-dir>/stage.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-release}"
program="${2:-$build/stage/bin/fenra}"
tool="$build/bench/excel_bench"
work="$(mktemp -d)"
server=""
cleanup() {
  if [[ -n "$server" ]]; then kill -INT "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

for mib in 419 240; do
  "$tool" hostile "$work/strings$mib.xlsx" "$mib"
  echo "upload naming $mib MiB of shared strings: $(stat -c %s "$work/strings$mib.xlsx") bytes"
  "$tool" import "$work/strings$mib.xlsx" "$work/service$mib" 2>/dev/null || true
done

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
hwm() { awk '/VmHWM/ {printf "%.1f", $2 / 1024}' "/proc/$server/status"; }
echo "server idle $(hwm) MB"
start="$(date +%s.%N)"
uploads=()
for i in 1 2 3 4; do
  curl -s -o /dev/null -w "upload $i: %{http_code} after %{time_total} s\n" \
    -F "excel_file=@$work/strings240.xlsx;filename=r.xlsx" "http://127.0.0.1:$port/invoices/import-excel" &
  uploads+=($!)
done
sleep 1
curl -s -o /dev/null -w "dashboard during the imports: %{http_code} in %{time_total} s\n" "http://127.0.0.1:$port/"
wait "${uploads[@]}"
echo "four uploads at once: server peak $(hwm) MB, all answered after $(echo "$(date +%s.%N) - $start" | bc) s"
