#!/usr/bin/env bash
# Bank statement benchmark: a CSV statement of 100,000 lines (semicolons, decimal commas,
# Windows-1252), in one run:
#   1. the peer: the sqlite3 shell's .import of the same file into a staging table, then one
#      INSERT ... SELECT of its lines into bank_transactions of a fresh database (no parsing, no
#      duplicate check: the floor of storing these lines in that table)
#   2. import through the service into a fresh database (bank_bench import)
#   3. the same file imported again into that database: every line a duplicate
#   4. the file uploaded over HTTP to the program as a user's browser sends it, end to end (the
#      upload, the import, the answer), into a fresh data folder; then the same lines under
#      German headings, which the layout told from the rows reads (two passes over the file)
# Each with its wall time, CPU time and peak memory (for the HTTP runs: the server's peak).
#
#   bench/run_bank_bench.sh [build-dir] [lines] [program]
# The build folder needs the bank_bench target (configure with -DFENRA_BUILD_BENCH=ON); the program
# is the installed fenra (default <build-dir>/stage/bin/fenra, made by cmake --install); the HTTP
# runs are left out when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-release}"
lines="${2:-100000}"
program="${3:-$build/stage/bin/fenra}"
tool="$build/bench/bank_bench"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

"$tool" make "$work/statement.csv" "$lines"
echo "statement: $lines lines, $(stat -c %s "$work/statement.csv") bytes"

measure() {  # label, command...
  local label="$1"
  shift
  /usr/bin/time -f "$label: wall %e s, cpu %U+%S s, peak %M KB" "$@"
}

"$tool" schema "$work/peer"
cat >"$work/peer.sql" <<SQL
CREATE TEMP TABLE statement_lines (fecha, fecha_valor, concepto, movimiento, importe, divisa, disponible);
.separator ";"
.import --skip 2 $work/statement.csv statement_lines
INSERT INTO bank_transactions (transaction_date, value_date, reason, movement_type, amount, original_amount,
                               currency, import_batch, match_status, created_at)
  SELECT fecha, fecha_valor, concepto, movimiento, importe, importe, divisa, 'statement.csv', 'unmatched',
         CURRENT_TIMESTAMP FROM statement_lines;
SQL
measure "peer (sqlite3 .import + INSERT)" sqlite3 "$work/peer/fenra.db" <"$work/peer.sql"
echo "peer rows: $(sqlite3 "$work/peer/fenra.db" 'SELECT COUNT(*) FROM bank_transactions')"

measure "service, first import" "$tool" import "$work/statement.csv" "$work/service"
measure "service, same file again" "$tool" import "$work/statement.csv" "$work/service"

if [ ! -x "$program" ]; then
  echo "HTTP runs left out: no program at $program"
  exit 0
fi
# The same lines under headings that only the layout told from the rows knows.
{
  head -n 1 "$work/statement.csv"
  printf 'Buchungstag;Wertstellung;Verwendungszweck;Buchungsart;Betrag;W\xe4hrung;Saldo\r\n'
  tail -n +3 "$work/statement.csv"
} >"$work/umsaetze.csv"

home="$work/http"
mkdir -p "$home"
HOME="$home" XDG_DATA_HOME="$home/data" BROWSER=true "$program" >"$home/out.log" 2>&1 &
server=$!
trap 'kill -INT $server 2>/dev/null; wait $server 2>/dev/null; rm -rf "$work"' EXIT
port=""
for _ in $(seq 1 100); do
  port="$(grep -o '127\.0\.0\.1:[0-9]*' "$home/out.log" | head -n 1 | cut -d: -f2 || true)"
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "the program did not start"; cat "$home/out.log"; exit 1; }
upload() {  # label, file
  local start end
  start="$(date +%s.%N)"
  curl -s -F "files=@$2" "http://127.0.0.1:$port/import/upload" >"$home/answer.json"
  end="$(date +%s.%N)"
  printf '%s: wall %.2f s, answer: %s\n' "$1" "$(echo "$end - $start" | bc)" \
    "$(grep -o '"message":"[^"]*"' "$home/answer.json" | head -n 1)"
}
upload "HTTP upload, known headings" "$work/statement.csv"
upload "HTTP upload, same file again" "$work/statement.csv"
sqlite3 "$home/data/FENRA/instance/fenra.db" "DELETE FROM bank_transactions;"
upload "HTTP upload, German headings (layout)" "$work/umsaetze.csv"
echo "server peak: $(grep VmHWM /proc/$server/status | tr -s ' ')"
