#!/usr/bin/env bash
# Bank statement benchmark: a CSV statement of 100,000 lines (semicolons, decimal commas,
# Windows-1252), in one run:
#   1. the peer: the sqlite3 shell's .import of the same file into a staging table, then one
#      INSERT ... SELECT of its lines into bank_transactions of a fresh database (no parsing, no
#      duplicate check: the floor of storing these lines in that table)
#   2. import through the service into a fresh database (bank_bench import)
#   3. the same file imported again into that database: every line a duplicate
# Each with its wall time, CPU time and peak memory.
#
#   bench/run_bank_bench.sh [build-dir] [lines]
# The build folder needs the bank_bench target (configure with -DFENRA_BUILD_BENCH=ON).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-release}"
lines="${2:-100000}"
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
