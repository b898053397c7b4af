#!/usr/bin/env python3
"""How right the invoice reading is on a folder of PDFs whose truth is known.

Starts the installed program in a private data folder, uploads every PDF (and e-invoice XML) of the
folder one by one as the import page does, reads each stored invoice back through the invoice API,
and compares five fields with `truth.json` of the folder. For each field it prints:

  right    the stored value is one of the accepted values (or both are absent)
  flagged  the value is wrong or missing, but the field is on the invoice's review list
  silent   the value is wrong or missing and nothing tells the user to check it
  doubted  the value is right but on the review list anyway (a flag that cried wolf)

Truth file: {"<file>": {"total_amount": ["529.87", ...], "vat_number": [...], "invoice_number":
[...], "invoice_date": "YYYY-MM-DD", "company_name": [...]}, ...}; null means the document carries
no such field. Values are compared loosely where the document's own spelling may differ: VAT numbers
and invoice numbers without blanks, dashes and country prefix, company names without case, accents
and punctuation.

Usage: bench/invoice_quality.py [folder] [--program build/stage/bin/fenra] [--show]
"""
import argparse
import json
import os
import re
import sys
import unicodedata

from fenra_run import Fenra

FIELDS = ["total_amount", "vat_number", "invoice_number", "invoice_date", "company_name"]


def squash(text):
    text = unicodedata.normalize("NFKD", text or "")
    text = "".join(c for c in text if not unicodedata.combining(c))
    return re.sub(r"[^0-9a-z]", "", text.lower())


def vat_key(text):
    key = re.sub(r"[^0-9A-Z]", "", (text or "").upper())
    return key[2:] if re.match(r"^[A-Z]{2}(?=.*\d)", key) and len(key) > 8 else key


def same(field, got, accepted):
    if accepted is None:
        return got in (None, "")
    if got in (None, ""):
        return False
    if field == "invoice_date":
        return got == accepted
    values = accepted if isinstance(accepted, list) else [accepted]
    for want in values:
        if field == "total_amount":
            try:
                if abs(float(got) - float(want)) < 0.005:
                    return True
            except ValueError:
                pass
        elif field == "vat_number":
            if vat_key(got) == vat_key(want):
                return True
        elif squash(got) == squash(want):
            return True
    return False


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("folder", nargs="?", default=os.path.join(here, "..", "..", "shared", "corpus", "invoices"))
    ap.add_argument("--program", default=os.path.join(here, "..", "build", "stage", "bin", "fenra"))
    ap.add_argument("--show", action="store_true", help="print every value that is not right")
    args = ap.parse_args()
    truth = json.load(open(os.path.join(args.folder, "truth.json")))
    counts = {f: {"right": 0, "flagged": 0, "silent": 0, "doubted": 0} for f in FIELDS}
    lines = []
    with Fenra(args.program) as fenra:
        fenra.use_storage()
        for name in sorted(truth):
            want = truth[name]
            record = fenra.upload(os.path.join(args.folder, name))
            if record.get("invoice_id") is None:
                lines.append(f"{name}: not stored ({record.get('status')}: {record.get('message')})")
                for f in FIELDS:
                    counts[f]["flagged"] += 1
                continue
            invoice = fenra.get_json(f"/invoices/api/{record['invoice_id']}")
            invoice = invoice.get("invoice", invoice)
            review = set(record.get("review") or [])
            for f in FIELDS:
                got = invoice.get(f)
                ok = same(f, got, want.get(f))
                if ok:
                    counts[f]["right"] += 1
                    if f in review:
                        counts[f]["doubted"] += 1
                elif f in review:
                    counts[f]["flagged"] += 1
                else:
                    counts[f]["silent"] += 1
                if not ok and (args.show or f not in review):
                    mark = "flagged" if f in review else "SILENT"
                    lines.append(f"{name}: {f} {mark}: got {got!r}, want {want.get(f)!r}")
    for line in lines:
        print(line)
    total = {k: sum(c[k] for c in counts.values()) for k in ("right", "flagged", "silent", "doubted")}
    n = len(truth)
    print(f"\n{'field':16}{'right':>8}{'flagged':>9}{'silent':>8}{'doubted':>9}")
    for f in FIELDS:
        c = counts[f]
        print(f"{f:16}{c['right']:>8}{c['flagged']:>9}{c['silent']:>8}{c['doubted']:>9}")
    print(f"{'all':16}{total['right']:>8}{total['flagged']:>9}{total['silent']:>8}{total['doubted']:>9}")
    print(f"\n{n} documents, {n * len(FIELDS)} fields: {100.0 * total['right'] / (n * len(FIELDS)):.1f} % right, "
          f"{total['silent']} silent errors; of {total['flagged'] + total['doubted']} flags, {total['flagged']} "
          f"pointed at a wrong value")
    return 1 if total["silent"] else 0


if __name__ == "__main__":
    sys.exit(main())
