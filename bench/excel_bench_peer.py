#!/usr/bin/python3
"""The peer of the register workbook benchmark: the same work done the way a user of a scripting
language would do it, with openpyxl and the sqlite3 module.

    /usr/bin/python3 bench/excel_bench_peer.py import <register.xlsx> <schema.db> <out.db>
    /usr/bin/python3 bench/excel_bench_peer.py export <fenra.db> <out.xlsx>

`import` reads the workbook (read-only mode, the fast one) and inserts or updates every row in one
transaction, one lookup by PDF number per row, into a database made with FENRA's own schema
(copied from <schema.db>: tables and indexes, WAL, synchronous=FULL). `export` writes the same
styled workbook as FENRA (heading style, painted review cells, right-aligned amounts, widths,
row height). Each prints "<what> <seconds> s, peak <MB> MB".
Run with Debian's interpreter: python3-openpyxl imports only there.
"""
import datetime
import decimal
import json
import os
import resource
import sqlite3
import sys
import time

import openpyxl
from openpyxl.styles import Alignment, Font, PatternFill
from openpyxl.utils import get_column_letter

COLUMNS = [
    ("SE IMPUTA A PROYECTO", "project_name", "text"),
    ("FECH. FACT", "invoice_date", "date"),
    ("FECHA PAGO", "payment_date", "date"),
    ("nº pdf", "pdf_number", "key"),
    ("NUM.FACT", "invoice_number", "text"),
    ("EMPRESA", "company_name", "text"),
    ("CIF", "vat_number", "text"),
    ("BASE IMPONIBLE (€)", "amount_excl_vat", "amount"),
    ("IVA (€)", "vat_amount", "amount"),
    ("RETENCIÓN IRPF (€)", "irpf_retention", "amount"),
    ("Total suplidos", "total_suplidos", "amount"),
    ("Suplemento", "supplement", "amount"),
    ("IMPORTE FACTURADO (€)", "total_amount", "amount"),
    ("DETALLE DEL PAGO", "payment_detail", "text"),
    ("Distribución en la cuenta de explotación", "expense_type", "text"),
    ("Tipo de pago puntual, mensual, anual", "payment_frequency", "text"),
    ("Fijo o variable", "fixed_or_variable", "text"),
]


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def cell_date(v):
    if v is None:
        return None
    if isinstance(v, datetime.datetime):
        return v.date().isoformat()
    if isinstance(v, datetime.date):
        return v.isoformat()
    for fmt in ("%d/%m/%Y", "%Y-%m-%d"):
        try:
            return datetime.datetime.strptime(str(v).strip(), fmt).date().isoformat()
        except ValueError:
            pass
    return None


def cell_cents(v):
    if v is None:
        return None
    try:
        return int((decimal.Decimal(repr(v) if isinstance(v, float) else str(v)) * 100).quantize(
            decimal.Decimal(1), rounding=decimal.ROUND_HALF_UP))
    except decimal.InvalidOperation:
        return None


def run_import(xlsx, schema_db, out_db):
    if os.path.exists(out_db):
        os.remove(out_db)
    src = sqlite3.connect(schema_db)
    ddl = [row[0] for row in src.execute("SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY rowid")]
    src.close()
    start = time.monotonic()
    db = sqlite3.connect(out_db, isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=FULL")
    for statement in ddl:
        db.execute(statement)
    wb = openpyxl.load_workbook(xlsx, read_only=True)
    ws = wb.worksheets[0]
    rows = ws.iter_rows(values_only=True)
    headings = next(rows)
    index = {h: i for i, h in reversed(list(enumerate(headings)))}
    now = datetime.datetime.utcnow().isoformat(sep=" ")
    created = updated = skipped = 0
    db.execute("BEGIN")
    for number, row in enumerate(rows, start=2):
        def get(heading):
            i = index.get(heading)
            return row[i] if i is not None and i < len(row) else None
        key = get("nº pdf")
        if key is None or str(key).strip() == "":
            skipped += 1
            continue
        pdf_number = int(float(str(key).strip()))
        values = {}
        for heading, field, kind in COLUMNS:
            if kind == "key":
                continue
            v = get(heading)
            if kind == "date":
                values[field] = cell_date(v)
            elif kind == "amount":
                values[field] = cell_cents(v)
            else:
                values[field] = None if v is None else str(v).strip()
        found = db.execute("SELECT id FROM invoices WHERE pdf_number = ?", (pdf_number,)).fetchone()
        if found:
            sets = ", ".join(f"{f} = ?" for f in values)
            db.execute(f"UPDATE invoices SET {sets}, extraction_source = 'excel', validated = 1, excel_row = ?, "
                       "updated_at = ? WHERE id = ?", (*values.values(), number, now, found[0]))
            updated += 1
        else:
            names = ", ".join(values)
            marks = ", ".join("?" for _ in values)
            db.execute(f"INSERT INTO invoices (pdf_number, {names}, extraction_source, validated, excel_row, "
                       f"is_searchable_checked, extraction_confidence, reconciliation_status, created_at, updated_at) "
                       f"VALUES (?, {marks}, 'excel', 1, ?, 0, 1.0, 'unmatched', ?, ?)",
                       (pdf_number, *values.values(), number, now, now))
            created += 1
    db.execute("COMMIT")
    wb.close()
    db.close()
    seconds = time.monotonic() - start
    print(f"import(peer) {seconds:.3f} s, peak {peak_mb():.1f} MB, {created} created, {updated} updated")


def run_export(fenra_db, out_xlsx):
    start = time.monotonic()
    db = sqlite3.connect(fenra_db)
    fields = [f for _, f, _ in COLUMNS] + ["extraction_source", "extraction_notes"]
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Facturas"
    head_font = Font(bold=True, color="FFFFFF")
    head_fill = PatternFill(start_color="2563EB", end_color="2563EB", fill_type="solid")
    head_align = Alignment(horizontal="center", wrap_text=True)
    review_font = Font(color="CC0000", bold=False)
    review_fill = PatternFill(start_color="FFFF00", end_color="FFFF00", fill_type="solid")
    right = Alignment(horizontal="right")
    headings = [h for h, _, _ in COLUMNS] + ["Fuente"]
    for c, h in enumerate(headings, start=1):
        cell = ws.cell(row=1, column=c, value=h)
        cell.font, cell.fill, cell.alignment = head_font, head_fill, head_align
    ws.row_dimensions[1].height = 30
    kinds = [k for _, _, k in COLUMNS] + ["text"]
    r = 1
    for rec in db.execute(f"SELECT {', '.join(fields)} FROM invoices ORDER BY pdf_number ASC"):
        r += 1
        values = dict(zip(fields, rec))
        review = set()
        if values["extraction_notes"]:
            try:
                notes = json.loads(values["extraction_notes"])
                review |= set(notes.get("low_confidence_fields", []))
                if notes.get("ocr_used"):
                    review |= {"total_amount", "vat_number", "invoice_date", "company_name", "invoice_number"}
            except ValueError:
                pass
        if values["extraction_source"] == "heuristic":
            review |= {f for f in ("total_amount", "company_name", "invoice_date") if values[f] is None}
        for c, (field, kind) in enumerate(zip(fields, kinds), start=1):
            v = values[field]
            if v is not None:
                if kind == "date":
                    v = datetime.date.fromisoformat(v)
                elif kind == "amount":
                    v = v / 100.0
                else:
                    v = str(v)
            cell = ws.cell(row=r, column=c, value=v)
            if field in review:
                cell.font, cell.fill = review_font, review_fill
            if kind == "amount" and v is not None:
                cell.alignment = right
    for c in range(1, len(headings) + 1):
        width = 0
        for (cell,) in ws.iter_rows(min_col=c, max_col=c):
            v = cell.value
            width = max(width, len(str(v)) if v else 0)
        ws.column_dimensions[get_column_letter(c)].width = min(max(width + 2, 10), 40)
    wb.save(out_xlsx)
    seconds = time.monotonic() - start
    print(f"export(peer) {seconds:.3f} s, peak {peak_mb():.1f} MB, {r - 1} rows")


if __name__ == "__main__":
    if sys.argv[1:2] == ["import"] and len(sys.argv) == 5:
        run_import(*sys.argv[2:])
    elif sys.argv[1:2] == ["export"] and len(sys.argv) == 4:
        run_export(*sys.argv[2:])
    else:
        sys.exit(__doc__)
