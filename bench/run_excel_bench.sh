#!/usr/bin/env bash
# Register workbook benchmark: 100,000 rows with all seventeen columns.
#   1. import through the service (excel_bench) and through the HTTP route of the installed program
#   2. export of the same 100,000 invoices through the service and through GET /export
# beside the peer (bench/excel_bench_peer.py: openpyxl + sqlite3), each with its peak memory, and
# beside the floors of the same run: the stored rows inserted by one prepared INSERT into a new
# database of the same schema (excel_bench floor), and `gzip -6` of the exported sheet's XML.
#
#   bench/run_excel_bench.sh [build-dir] [rows]
# The build folder needs the excel_bench target (configure with -DFENRA_BUILD_BENCH=ON) and an
# installed program in <build-dir>/stage (cmake --install <build-dir> --prefix <build-dir>/stage).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-release}"
rows="${2:-100000}"
tool="$build/bench/excel_bench"
program="${FENRA_INSTALLED:-$build/stage/bin/fenra}"
work="$(mktemp -d)"
server=""
cleanup() {
  if [[ -n "$server" ]]; then kill -INT "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$tool" make "$work/register.xlsx" "$rows"
echo "register: $rows rows, $(stat -c %s "$work/register.xlsx") bytes"
"$tool" read "$work/register.xlsx"
"$tool" import "$work/register.xlsx" "$work/service"
"$tool" floor "$work/service" "$work/floor"
"$tool" export "$work/service" "$work/service_export.xlsx"
unzip -p "$work/service_export.xlsx" xl/worksheets/sheet1.xml >"$work/sheet1.xml"
start=$(date +%s.%N)
gzip -6 -c "$work/sheet1.xml" >"$work/sheet1.xml.gz"
end=$(date +%s.%N)
echo "gzip -6 of the sheet XML (floor) $(echo "$end - $start" | bc -l | sed 's/^\./0./') s," \
  "$(stat -c %s "$work/sheet1.xml") -> $(stat -c %s "$work/sheet1.xml.gz") bytes"

# The installed program, in a private data folder; peak memory is the server's VmHWM.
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
base="$(hwm)"
t="$(curl -s -o /dev/null -w '%{time_total}' -F "excel_file=@$work/register.xlsx" "http://127.0.0.1:$port/invoices/import-excel")"
echo "import(http) ${t} s, server peak $(hwm) MB (idle $base MB)"
t="$(curl -s -o "$work/http_export.xlsx" -w '%{time_total}' "http://127.0.0.1:$port/export")"
echo "export(http) ${t} s, server peak $(hwm) MB, $(stat -c %s "$work/http_export.xlsx") bytes"
kill -INT "$server"; wait "$server" || true; server=""

/usr/bin/python3 bench/excel_bench_peer.py import "$work/register.xlsx" "$work/service/fenra.db" "$work/peer.db"
/usr/bin/python3 bench/excel_bench_peer.py export "$work/service/fenra.db" "$work/peer_export.xlsx"
