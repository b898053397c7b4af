#!/usr/bin/env python3
"""An invoice's PDF from its endpoint against a static file of the same size from the same server.

Usage: bench/pdf_serve_bench.py <installed fenra> [requests]

Uploads a PDF padded after its end to the size of the largest static file (the PDF viewer's
worker), then times that many keep-alive GETs of each, one after another, and prints the medians
and their ratio."""
import http.client
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fenra_run import Fenra  # noqa: E402

STATIC = "/static/vendor/pdfjs/pdf.worker.min.mjs"
FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures", "pdf",
                       "digital_invoice.pdf")


def timed(port, path, n):
    conn = http.client.HTTPConnection("127.0.0.1", port)
    times = []
    size = 0
    for _ in range(n + 1):
        t0 = time.perf_counter()
        conn.request("GET", path)
        r = conn.getresponse()
        body = r.read()
        times.append((time.perf_counter() - t0) * 1000)
        if r.status != 200:
            raise SystemExit(f"{path}: {r.status}")
        size = len(body)
    conn.close()
    return statistics.median(times[1:]), size


def main():
    program = sys.argv[1]
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    with Fenra(program) as app:
        app.use_storage()
        static_ms, static_size = timed(app.port, STATIC, 3)
        with open(FIXTURE, "rb") as f:
            pdf = f.read()
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "padded.pdf")
            with open(path, "wb") as f:
                f.write(pdf + b"\n" * max(0, static_size - len(pdf)))
            result = app.upload(path)
        pdf_path = f"/invoices/api/{result['invoice_id']}/pdf"
        pdf_ms, pdf_size = timed(app.port, pdf_path, n)
        static_ms, static_size = timed(app.port, STATIC, n)
    print(f"PDF endpoint ({pdf_size:,} bytes): {pdf_ms:.3f} ms; static file ({static_size:,} bytes): "
          f"{static_ms:.3f} ms; ratio {pdf_ms / static_ms:.2f}")


if __name__ == "__main__":
    main()
