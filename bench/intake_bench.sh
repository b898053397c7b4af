#!/bin/bash
# PDF intake through the upload endpoint of the installed program, against the bare tools on the
# same files in the same run.
#   bench/intake_bench.sh <installed fenra> [work-folder]
# (1) 50 one-page digital invoices in one request, against 50 x pdftotext.
# (2) a 10-page scan at 300 dpi in one request, against the floor of pdftoppm + tesseract page by
#     page, two pages at a time (one per core), with OMP_THREAD_LIMIT=1.
# (3) the same ten pages as ten one-page scans, sent as the import page sends them (one request
#     per file, two in flight), against the same floor.
# Needs curl, sqlite3, poppler-utils and tesseract-ocr with spa, deu, eng and fra.
set -euo pipefail
FENRA=$(realpath "$1")
WORK=${2:-$(mktemp -d /tmp/fenra-intake-bench-XXXXXX)}
HERE=$(cd "$(dirname "$0")" && pwd)
LANGS=spa+deu+eng+fra
mkdir -p "$WORK"
[ -f "$WORK/scan10.pdf" ] || /usr/bin/python3 "$HERE/pdf_bench_inputs.py" "$WORK" > /dev/null
if [ ! -f "$WORK/pages/page-10.pdf" ]; then
  mkdir -p "$WORK/pages"
  pdfseparate "$WORK/scan10.pdf" "$WORK/pages/page-%d.pdf"
fi
mapfile -t DIGITAL < <(ls "$WORK"/digital/*.pdf | head -50)

now() { date +%s.%N; }
elapsed() { echo "$(now) - $1" | bc; }

HOME_DIR=$(mktemp -d /tmp/fenra-intake-home-XXXXXX)
cleanup() {
  [ -n "${PID:-}" ] && kill -INT "$PID" 2> /dev/null && wait "$PID" 2> /dev/null || true
  rm -rf "$HOME_DIR"
}
trap cleanup EXIT
HOME="$HOME_DIR" XDG_DATA_HOME="$HOME_DIR/data" BROWSER=true "$FENRA" > "$HOME_DIR/out.txt" 2>&1 &
PID=$!
for _ in $(seq 200); do
  PORT=$(grep -oP '^  http://127\.0\.0\.1:\K\d+' "$HOME_DIR/out.txt" || true)
  [ -n "$PORT" ] && break
  sleep 0.1
done
[ -n "$PORT" ] || { echo "no banner"; cat "$HOME_DIR/out.txt"; exit 1; }
DB="$HOME_DIR/data/FENRA/instance/fenra.db"
mkdir -p "$HOME_DIR/storage"
sqlite3 -cmd '.timeout 10000' "$DB" \
  "INSERT INTO app_settings (key, value) VALUES ('pdf_storage_folder', '$HOME_DIR/storage');"
URL="http://127.0.0.1:$PORT/import/upload"

check() {  # answer file, expected number of results: all of them must have been read
  python3 - "$1" "$2" << 'EOF'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
bad = [r for r in results if r.get("status") != "ok"]
assert len(results) == int(sys.argv[2]) and not bad, bad[:3]
EOF
}

echo "== (1) 50 one-page digital invoices, one request"
ARGS=()
for f in "${DIGITAL[@]}"; do ARGS+=(-F "files=@$f;type=application/pdf"); done
T=$(now)
curl -sS "${ARGS[@]}" "$URL" -o "$WORK/answer1.json"
OURS=$(elapsed "$T")
check "$WORK/answer1.json" 50
mkdir -p "$WORK/txt"
T=$(now)
for f in "${DIGITAL[@]}"; do pdftotext "$f" "$WORK/txt/$(basename "$f").txt"; done
PEER=$(elapsed "$T")
printf 'upload %.2f s   50 x pdftotext %.2f s   ratio %.2f\n' "$OURS" "$PEER" "$(echo "$OURS / $PEER" | bc -l)"

floor() {  # the bare tools, page by page, two at a time
  rm -rf "$WORK/floor" && mkdir -p "$WORK/floor"
  local t
  t=$(now)
  seq 1 10 | OMP_THREAD_LIMIT=1 xargs -P 2 -I{} bash -c '
    pdftoppm -r 300 -f {} -l {} -singlefile "$0/scan10.pdf" "$0/floor/p{}" &&
    tesseract "$0/floor/p{}.ppm" "$0/floor/p{}" -l '"$LANGS"' --dpi 300 txt pdf > /dev/null 2>&1' "$WORK"
  elapsed "$t"
}

echo "== (2) a 10-page scan, one request"
T=$(now)
curl -sS -F "files=@$WORK/scan10.pdf;type=application/pdf" "$URL" -o "$WORK/answer2.json"
OURS=$(elapsed "$T")
check "$WORK/answer2.json" 1
FLOOR=$(floor)
printf 'upload %.2f s   floor %.2f s   ratio %.2f\n' "$OURS" "$FLOOR" "$(echo "$OURS / $FLOOR" | bc -l)"

echo "== (3) ten one-page scans, one request per file, two in flight"
T=$(now)
seq 1 10 | xargs -P 2 -I{} curl -sS -F "files=@$WORK/pages/page-{}.pdf;type=application/pdf" "$URL" \
  -o "$WORK/answer3-{}.json"
OURS=$(elapsed "$T")
for i in $(seq 1 10); do check "$WORK/answer3-$i.json" 1; done
FLOOR=$(floor)
printf 'uploads %.2f s   floor %.2f s   ratio %.2f\n' "$OURS" "$FLOOR" "$(echo "$OURS / $FLOOR" | bc -l)"
echo "work folder: $WORK"
