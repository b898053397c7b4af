#!/usr/bin/env python3
"""Dashboard under load: requests per second with wrk, and each page's time beside its own SQL.

Usage: bench/dashboard_load_bench.py <installed fenra> <dashboard_sql_bench> [--invoices 100000]
                                     [--duration 10] [--runs 200] [--rounds 10]
                                     [--cpu-requests 3000] [--bodies DIR]

One run measures, against the same server process each time:
  1. an empty database: `wrk -c8 -t2` on `/` and on the stylesheet every page loads (the floor);
  2. 100,000 invoices: `wrk -c8 -t2` on `/`; then the median time of three pages, one keep-alive
     request after another, beside the medians of the statements each page runs (its page of ids
     and rows, and its totals) timed by dashboard_sql_bench on the same file, the two taking turns
     (--runs requests of each page in all, in --rounds turns); and the plain SELECT of the page's
     whole rows in the sqlite3 shell (as bench/dashboard_bench.py does). Beside each median, the
     server's CPU time per request over --cpu-requests more of them at the end (the steadier figure
     on a machine whose speed drifts). The stylesheet timed the same way shows what the connection
     and this client cost alone.
With --bodies, the answers to a set of URLs are written to DIR (to compare two builds byte for byte).
"""
import argparse
import http.client
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dashboard_bench import COLUMNS, ORDER, WHERE, seed, start_fenra, stop  # noqa: E402

PAGES = {"a": "/", "b": "/?q=acme&sort=company_name&dir=asc",
         "c": "/?date_from=2023-01-01&date_to=2023-12-31&validated=0&page=3"}
STATIC = "/static/css/app.css"
BODY_URLS = [
    "/", "/?q=acme&sort=company_name&dir=asc", "/?date_from=2023-01-01&date_to=2023-12-31&validated=0&page=3",
    "/?sort=total_amount&dir=desc&per_page=250&page=7", "/?source=manual&has_issues=1&page=2",
    "/?q=zzzz", "/?page=99999", "/?validated=1&sort=invoice_date&dir=asc&page=2", "/?q=b1&per_page=25&sort=source",
    "/?q=%25a_m&sort=payment_date", "/?date_from=2024-02-30&validated=x", "/invoices/", "/settings/", "/import/",
    "/no-such-page",
]


def started(program, home):
    """Starts the program and waits until its port answers (older builds printed the address first)."""
    proc, port, _ = start_fenra(program, home)
    for _ in range(200):
        try:
            http.client.HTTPConnection("127.0.0.1", port, timeout=5).connect()
            break
        except ConnectionRefusedError:
            time.sleep(0.05)
    return proc, port


def wrk(url, duration):
    out = subprocess.run(["wrk", "-c8", "-t2", f"-d{duration}s", url], capture_output=True, text=True, check=True)
    m = re.search(r"Requests/sec:\s+([0-9.]+)", out.stdout)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out.stdout)
    if errors:
        raise SystemExit(f"{url}: {errors.group(1)} answers were errors")
    return float(m.group(1))


class RawClient:
    """One keep-alive connection read with plain socket calls. http.client's parsing of the status
    line and the headers cost the client about 0.07 ms a request, as much as the stylesheet's whole
    round trip, and its time counted as the page's."""

    def __init__(self, port):
        self.port = port
        self.sock = None
        self.buf = bytearray(1 << 22)

    def get(self, path):
        if self.sock is None:
            self.sock = socket.create_connection(("127.0.0.1", self.port))
            self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n\r\n".encode())
        view, got, need, head, body_at = memoryview(self.buf), 0, None, b"", 0
        while need is None or got < need:
            n = self.sock.recv_into(view[got:])
            if n == 0:
                raise SystemExit(f"{path}: the server closed the connection mid-answer")
            got += n
            if need is None and (end := self.buf.find(b"\r\n\r\n", 0, got)) >= 0:
                head = bytes(self.buf[:end]).lower()
                length = re.search(rb"\r\ncontent-length: *(\d+)", head)
                if not head.startswith(b"http/1.1 200") or not length:
                    raise SystemExit(f"{path}: {head.splitlines()[0].decode()}")
                body_at = end + 4
                need = body_at + int(length.group(1))
        if b"\r\nconnection: close" in head:  # the server's keep-alive limit: the next one reconnects
            self.close()
        return need - body_at

    def close(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None


def cpu_per_request(pid, port, path, requests):
    """The server's CPU time (all its threads, those of closed connections included) per request over
    many requests one after another; its clock ticks are 10 ms, hence the number."""
    def cpu_seconds():
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    client = RawClient(port)
    before = cpu_seconds()
    for _ in range(requests):
        client.get(path)
    client.close()
    return (cpu_seconds() - before) / requests * 1000


def page_times(port, path, runs):
    client = RawClient(port)
    times = []
    for i in range(runs + 5):
        t0 = time.perf_counter()
        size = client.get(path)
        if i >= 5:
            times.append((time.perf_counter() - t0) * 1000)
    client.close()
    return statistics.median(times), size


def shell_page_ms(db_path, key, runs):
    """The page's rows as a plain implementation would select them, in the sqlite3 shell: the mean
    of `runs` statements in one shell, less the shell's own start (its timer shows whole ms only)."""
    stmt = f"SELECT {COLUMNS} FROM invoices{WHERE[key][0]} ORDER BY {ORDER[key]};"

    def wall(n):
        script = ".output /dev/null\n" + "\n".join([stmt] * n) + "\n"
        t0 = time.perf_counter()
        subprocess.run(["sqlite3", db_path], input=script, capture_output=True, text=True, check=True)
        return time.perf_counter() - t0

    start = min(wall(0) for _ in range(5))
    return max(min(wall(runs) for _ in range(3)) - start, 0) / runs * 1000


def save_bodies(port, folder, tag):
    os.makedirs(folder, exist_ok=True)
    con = http.client.HTTPConnection("127.0.0.1", port)
    for i, path in enumerate(BODY_URLS):
        con.request("GET", path)
        r = con.getresponse()
        with open(os.path.join(folder, f"{tag}-{i:02d}.html"), "wb") as f:
            f.write(f"{r.status} {path}\n".encode() + r.read())
    con.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("program")
    ap.add_argument("sql_bench")
    ap.add_argument("--invoices", type=int, default=100_000)
    ap.add_argument("--duration", type=int, default=10)
    ap.add_argument("--runs", type=int, default=200)
    ap.add_argument("--rounds", type=int, default=10)
    ap.add_argument("--cpu-requests", type=int, default=3000)
    ap.add_argument("--bodies")
    args = ap.parse_args()
    home = tempfile.mkdtemp(prefix="fenra-load-")
    try:
        proc, port = started(args.program, home)
        base = f"http://127.0.0.1:{port}"
        _, size = page_times(port, "/", 20)
        _, static_size = page_times(port, STATIC, 20)
        if args.bodies:
            save_bodies(port, args.bodies, "empty")
        empty_page = wrk(base + "/", args.duration)
        empty_static = wrk(base + STATIC, args.duration)
        stop(proc)
        print(f"empty database: / {empty_page:,.0f} requests/s ({size} bytes); "
              f"{STATIC} {empty_static:,.0f} requests/s ({static_size} bytes); ratio {empty_page / empty_static:.2f}")

        db_path = os.path.join(home, "data", "FENRA", "instance", "fenra.db")
        seed(db_path, args.invoices)
        proc, port = started(args.program, home)
        base = f"http://127.0.0.1:{port}"
        if args.bodies:
            save_bodies(port, args.bodies, "full")
        full_page = wrk(base + "/", args.duration)
        print(f"{args.invoices:,} invoices: / {full_page:,.0f} requests/s")
        # Pages and their statements take turns, the server still up, in short turns: this machine has
        # phases of minutes in which everything runs slower, and a page timed in one phase against
        # statements timed in another compares two different machines.
        per_turn = max(1, args.runs // args.rounds)
        turns = {key: [] for key in PAGES}
        static_turns = []
        for _ in range(args.rounds):
            timed = {k: page_times(port, path, per_turn)[0] for k, path in PAGES.items()}
            static_turns.append(page_times(port, STATIC, per_turn)[0])
            floors = subprocess.run([args.sql_bench, db_path, str(per_turn)] +
                                    [p[2:] if p.startswith("/?") else "" for p in PAGES.values()],
                                    capture_output=True, text=True, check=True).stdout.splitlines()
            for key, line in zip(PAGES, floors):
                _, page_sql, totals_sql = line.rsplit(" ", 2) if line.count(" ") >= 2 else ("", *line.split())
                turns[key].append((timed[key], float(page_sql), float(totals_sql)))
        cpu = {key: cpu_per_request(proc.pid, port, path, args.cpu_requests) for key, path in PAGES.items()}
        stop(proc)
        print(f"{args.rounds} turns of {per_turn} requests of each page one after another, then the page's statements "
              f"as many times in-process; medians of the turns' medians. {STATIC} ({static_size} bytes) from the "
              f"same server: {statistics.median(static_turns):.2f} ms")
        print(f"{'page':<64} {'server ms':>9} {'CPU ms':>6} {'page SQL ms':>11} {'ratio':>5} {'turns':>9} "
              f"{'totals SQL ms':>13} {'shell page ms':>13} {'ratio':>5}")
        for key, path in PAGES.items():
            page_ms = statistics.median(t[0] for t in turns[key])
            page_sql = statistics.median(t[1] for t in turns[key])
            totals_sql = statistics.median(t[2] for t in turns[key])
            ratios = [t[0] / t[1] for t in turns[key]]
            shell = shell_page_ms(db_path, key, args.runs)
            print(f"({key}) {path:<60} {page_ms:>9.2f} {cpu[key]:>6.3f} {page_sql:>11.2f} {page_ms / page_sql:>5.2f} "
                  f"{min(ratios):>4.2f}-{max(ratios):<4.2f} {totals_sql:>13.2f} {shell:>13.2f} "
                  f"{page_ms / shell if shell else float('inf'):>5.2f}")
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
