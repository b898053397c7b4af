#!/usr/bin/env python3
"""Dashboard benchmark: 100,000 invoices, three pages, against the bare SQL in the sqlite3 shell.

Usage: bench/dashboard_bench.py [--invoices 100000] [--runs 20]
Builds nothing itself: run bench/run_dashboard_bench.sh, which makes a Release build, installs it
under build-release/stage and calls this script with FENRA_INSTALLED set.
"""
import argparse
import json
import os
import random
import re
import shutil
import signal
import sqlite3
import statistics
import subprocess
import tempfile
import time
import urllib.request
from datetime import date, timedelta

COMPANIES = [
    "Acme Iberia S.L.", "Suministros Levante S.A.", "Talleres Mora S.L.", "Electricidad Norte SLU",
    "Papelería Central", "Transportes García e Hijos S.L.", "Consultoría Alba S.L.", "Hormigones del Sur S.A.",
    "Müller Technik GmbH", "Dupont Fournitures SARL", "Telefónica Empresas", "Iberdrola Clientes S.A.U.",
    "Ferretería López", "Gestoría Martínez Asociados", "Limpiezas Brillo S.L.", "Acme Tools Ltd",
    "Seguros Mutual Express", "Imprenta Rápida S.L.", "Viajes Horizonte S.A.", "Software Nube S.L.",
]
PROJECTS = ["Obra Norte", "Obra Sur", "Oficina", "Reforma Local 3", "Mantenimiento", "Proyecto Faro", None]
SOURCES = ["excel"] * 7 + ["heuristic"] * 2 + ["manual"]


def seed(db_path, n):
    rng = random.Random(42)
    start = date(2020, 1, 1)
    con = sqlite3.connect(db_path)
    rows = []
    for i in range(1, n + 1):
        company = rng.choice(COMPANIES)
        d = start + timedelta(days=rng.randrange(5 * 365))
        base = rng.randrange(1000, 5_000_000)
        vat = base * 21 // 100
        notes = None
        if i % 10 == 0:
            notes = json.dumps({"low_confidence_fields": rng.sample(
                ["company_name", "total_amount", "vat_number", "invoice_date", "invoice_number"], 2),
                "ocr_used": rng.random() < 0.5, "storage_path": f"/pdfs/{d.year}/{d.month:02d}/{i}_f.pdf"})
        now = "2025-01-01 00:00:00.000000"
        rows.append((i, f"F{d.year}-{i:06d}", company, f"B{rng.randrange(10**7, 10**8)}", rng.choice(PROJECTS),
                     d.isoformat(), None if rng.random() < 0.6 else (d + timedelta(days=30)).isoformat(),
                     base, vat, base + vat, f"{i}_{company.split()[0].lower()}.pdf", rng.choice(SOURCES),
                     int(rng.random() < 0.7), notes, now, now))
    con.executemany(
        "INSERT INTO invoices (pdf_number, invoice_number, company_name, vat_number, project_name, invoice_date,"
        " payment_date, amount_excl_vat, vat_amount, total_amount, pdf_filename, extraction_source, validated,"
        " extraction_notes, created_at, updated_at) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)", rows)
    con.commit()
    con.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    con.close()


def start_fenra(program, home):
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), BROWSER="true")
    t0 = time.perf_counter()
    proc = subprocess.Popen([program], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    port = None
    banner_time = None
    for line in proc.stdout:
        m = re.match(r"^  http://127\.0\.0\.1:(\d+)$", line.rstrip("\n"))
        if m:
            port = int(m.group(1))
        if line.startswith("  Press Ctrl+C to stop"):
            banner_time = time.perf_counter() - t0
            break
    return proc, port, banner_time


def stop(proc):
    proc.send_signal(signal.SIGINT)
    proc.wait(timeout=10)


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


WHERE = {
    "a": ("", []),
    "b": (" WHERE (company_name LIKE '%acme%' OR invoice_number LIKE '%acme%' OR project_name LIKE '%acme%'"
          " OR vat_number LIKE '%acme%' OR pdf_filename LIKE '%acme%')", []),
    "c": (" WHERE validated = 0 AND invoice_date >= '2023-01-01' AND invoice_date <= '2023-12-31'", []),
}
ORDER = {"a": "pdf_number DESC LIMIT 50 OFFSET 0", "b": "company_name ASC LIMIT 50 OFFSET 0",
         "c": "pdf_number DESC LIMIT 50 OFFSET 100"}
URLS = {"a": "/", "b": "/?q=acme&sort=company_name&dir=asc",
        "c": "/?date_from=2023-01-01&date_to=2023-12-31&validated=0&page=3"}
COLUMNS = ("id, pdf_number, invoice_number, company_name, vat_number, project_name, invoice_date, payment_date,"
           " amount_excl_vat, vat_amount, irpf_retention, total_suplidos, supplement, total_amount, payment_detail,"
           " expense_type, payment_frequency, fixed_or_variable, pdf_filename, pdf_company_hint,"
           " is_searchable_checked, extraction_source, extraction_confidence, validated, excel_row,"
           " extraction_notes, reconciliation_status, created_at, updated_at")


def sql_times(db_path, key, runs):
    where, _ = WHERE[key]
    stmts = [
        "SELECT COUNT(*), COALESCE(SUM(total_amount), 0), COALESCE(SUM(validated = 1), 0),"
        f" COALESCE(SUM(validated = 0), 0) FROM invoices{where};",
        f"SELECT {COLUMNS} FROM invoices{where} ORDER BY {ORDER[key]};",
    ]
    script = ".timer on\n.output /dev/null\n" + "\n".join(stmts * runs) + "\n"
    out = subprocess.run(["sqlite3", db_path], input=script, capture_output=True, text=True, check=True)
    reals = [float(m) for m in re.findall(r"Run Time: real ([0-9.]+)", out.stdout + out.stderr)]
    pairs = [reals[i] + reals[i + 1] for i in range(0, len(reals) - 1, 2)]
    return statistics.median(pairs) * 1000


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--invoices", type=int, default=100_000)
    ap.add_argument("--runs", type=int, default=20)
    args = ap.parse_args()
    program = os.environ["FENRA_INSTALLED"]
    home = tempfile.mkdtemp(prefix="fenra-bench-")
    try:
        proc, port, _ = start_fenra(program, home)  # creates the tables
        stop(proc)
        db_path = os.path.join(home, "data", "FENRA", "instance", "fenra.db")
        seed(db_path, args.invoices)

        startups = []
        for _ in range(5):
            proc, port, t = start_fenra(program, home)
            startups.append(t * 1000)
            stop(proc)
        proc, port, _ = start_fenra(program, home)
        print(f"{args.invoices} invoices; median of {args.runs} requests each")
        print(f"{'page':<58} {'server ms':>10} {'sqlite3 ms':>11} {'ratio':>6}")
        for key in "abc":
            url = f"http://127.0.0.1:{port}{URLS[key]}"
            urllib.request.urlopen(url).read()  # warm
            times = []
            for _ in range(args.runs):
                t0 = time.perf_counter()
                body = urllib.request.urlopen(url).read()
                times.append((time.perf_counter() - t0) * 1000)
            server = statistics.median(times)
            bare = sql_times(db_path, key, args.runs)
            print(f"({key}) {URLS[key]:<54} {server:>10.2f} {bare:>11.2f} {server / bare:>6.2f}")
        print(f"start-up to banner: median {statistics.median(startups):.1f} ms over 5 starts")
        print(f"server resident memory after the runs: {rss_mb(proc.pid):.1f} MB")
        stop(proc)
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
