#!/bin/bash
# PDF reading benchmark: our services against their peers, on the same files in the same run.
#   bench/pdf_bench.sh <path-to-pdf_bench-binary> [work-folder]
# Needs poppler-utils and tesseract-ocr (spa, deu, eng, fra); ocrmypdf is measured when installed.
set -euo pipefail
BIN=$(realpath "$1")
WORK=${2:-$(mktemp -d /tmp/fenra-pdf-bench-XXXXXX)}
HERE=$(cd "$(dirname "$0")" && pwd)
LANGS=spa+deu+eng+fra
mkdir -p "$WORK"
[ -f "$WORK/scan10.pdf" ] || /usr/bin/python3 "$HERE/pdf_bench_inputs.py" "$WORK"

measure() {  # label, command...: prints wall seconds and the peak RSS of the largest process
  local label=$1; shift
  /usr/bin/time -f "$label wall=%e s peak_rss=%M KB" -o "$WORK/time.txt" "$@" > "$WORK/out.txt" 2>"$WORK/err.txt" || {
    echo "$label FAILED"; cat "$WORK/err.txt" | tail -5; return 0; }
  cat "$WORK/out.txt" | grep -v '^$' || true
  cat "$WORK/time.txt"
}

echo "== (1) 200 one-page digital invoices"
measure "ours(text+heuristics+company)" "$BIN" digital "$WORK/digital"
mkdir -p "$WORK/txt"
measure "pdftotext" bash -c 'for f in "$1"/digital/*.pdf; do pdftotext "$f" "$1/txt/$(basename "$f").txt"; done' _ "$WORK"

echo "== (2) 10-page scan at 300 dpi"
measure "ours(combined text+copy)" "$BIN" scan "$WORK/scan10.pdf" "$WORK/ours_searchable.pdf"
rm -rf "$WORK/bare" && mkdir -p "$WORK/bare"
measure "bare(pdftoppm+tesseract)" bash -c '
  pdftoppm -r 300 "$1/scan10.pdf" "$1/bare/page" &&
  ls "$1"/bare/page-*.ppm > "$1/bare/list.txt" &&
  OMP_THREAD_LIMIT=1 tesseract "$1/bare/list.txt" "$1/bare/out" -l '"$LANGS"' --dpi 300 txt pdf' _ "$WORK"
if command -v ocrmypdf > /dev/null; then
  measure "ocrmypdf" ocrmypdf -l "$LANGS" --output-type pdf --optimize 0 "$WORK/scan10.pdf" "$WORK/ocrmypdf.pdf"
else
  echo "ocrmypdf not installed: skipped"
fi
echo "work folder: $WORK"
