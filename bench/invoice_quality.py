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
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unicodedata
import urllib.error
import urllib.parse
import urllib.request
import uuid

FIELDS = ["total_amount", "vat_number", "invoice_number", "invoice_date", "company_name"]


def start(program):
    home = tempfile.mkdtemp(prefix="fenra-quality-")
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), BROWSER="true")
    env.pop("SECRET_KEY", None)
    child = subprocess.Popen([program], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    deadline = time.time() + 30
    seen = ""
    while time.time() < deadline:
        line = child.stdout.readline()
        if not line:
            break
        seen += line
        m = re.match(r"^ {2}http://127\.0\.0\.1:(\d+)$", line.rstrip("\n"))
        if m:
            return child, home, int(m.group(1))
    child.kill()
    raise SystemExit("the program did not start:\n" + seen)


def configure(port, home):
    """Points the PDF storage at a folder of the private home, as a user does once in Settings."""
    storage = os.path.join(home, "storage")
    os.makedirs(storage, exist_ok=True)
    form = urllib.parse.urlencode({"pdf_storage_folder": storage, "use_pdf_id": "1", "next_pdf_id": "1"}).encode()
    req = urllib.request.Request(f"http://127.0.0.1:{port}/settings/", data=form, method="POST",
                                 headers={"Content-Type": "application/x-www-form-urlencoded",
                                          "Origin": f"http://127.0.0.1:{port}"})

    class NoRedirect(urllib.request.HTTPRedirectHandler):
        def redirect_request(self, *args, **kwargs):
            return None

    try:
        urllib.request.build_opener(NoRedirect).open(req, timeout=60)
    except urllib.error.HTTPError as e:
        if e.code != 302:
            raise


def upload(port, path):
    boundary = uuid.uuid4().hex
    with open(path, "rb") as f:
        data = f.read()
    name = os.path.basename(path)
    body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"files\"; filename=\"{name}\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n").encode() + data + f"\r\n--{boundary}--\r\n".encode()
    req = urllib.request.Request(f"http://127.0.0.1:{port}/import/upload", data=body, method="POST",
                                 headers={"Content-Type": f"multipart/form-data; boundary={boundary}"})
    with urllib.request.urlopen(req, timeout=600) as r:
        return json.load(r)


def get_json(port, path):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=60) as r:
        return json.load(r)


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
    child, home, port = start(args.program)
    configure(port, home)
    counts = {f: {"right": 0, "flagged": 0, "silent": 0, "doubted": 0} for f in FIELDS}
    lines = []
    try:
        for name in sorted(truth):
            want = truth[name]
            result = upload(port, os.path.join(args.folder, name))
            record = (result.get("results") or [{}])[0]
            if record.get("invoice_id") is None:
                lines.append(f"{name}: not stored ({record.get('status')}: {record.get('message')})")
                for f in FIELDS:
                    counts[f]["flagged"] += 1
                continue
            invoice = get_json(port, f"/invoices/api/{record['invoice_id']}")
            invoice = invoice.get("invoice", invoice)
            review = set(record.get("review") or [])
            for f in FIELDS:
                got = invoice.get(f)
                ok = same(f, got, want.get(f))
                if ok and f in review:
                    counts[f]["doubted"] += 1
                    counts[f]["right"] += 1
                elif ok:
                    counts[f]["right"] += 1
                elif f in review:
                    counts[f]["flagged"] += 1
                else:
                    counts[f]["silent"] += 1
                if not ok and (args.show or f not in review):
                    mark = "flagged" if f in review else "SILENT"
                    lines.append(f"{name}: {f} {mark}: got {got!r}, want {want.get(f)!r}")
    finally:
        child.send_signal(signal.SIGINT)
        try:
            child.wait(timeout=20)
        except subprocess.TimeoutExpired:
            child.kill()
        shutil.rmtree(home, ignore_errors=True)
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
