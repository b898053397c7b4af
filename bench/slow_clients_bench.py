#!/usr/bin/python3
"""Time of a page while many connections are slow or idle.

Starts the installed program in a private data folder, times GET / alone, then opens N
connections (a third idle, a third stopped half-way through their headers, a third with a body
shorter than its Content-Length) and times GET / again while they stay open.

    bench/slow_clients_bench.py <program> [connections]
"""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time


def timed_get(port):
    started = time.monotonic()
    status = subprocess.run(
        ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "60", f"http://127.0.0.1:{port}/"],
        capture_output=True, text=True).stdout
    return status, time.monotonic() - started


def main():
    program = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    home = tempfile.mkdtemp()
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), BROWSER="true")
    server = subprocess.Popen([program], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        port = None
        while port is None:
            line = server.stdout.readline()
            if not line:
                sys.exit("the program ended before serving")
            match = re.match(r"  http://127\.0\.0\.1:(\d+)$", line.rstrip("\n"))
            port = int(match.group(1)) if match else None
        time.sleep(0.5)
        status, seconds = timed_get(port)
        print(f"GET / alone: {status} in {seconds * 1000:.0f} ms")
        held = []
        for i in range(count):
            conn = socket.create_connection(("127.0.0.1", port))
            host = f"Host: 127.0.0.1:{port}\r\n"
            if i % 3 == 1:
                conn.sendall(f"GET / HTTP/1.1\r\n{host}X-Slow: 1\r\n".encode())
            elif i % 3 == 2:
                conn.sendall(f"POST /settings/ HTTP/1.1\r\n{host}Content-Type: application/x-www-form-urlencoded\r\n"
                             "Content-Length: 1000\r\n\r\nnext_pdf_id=".encode())
            held.append(conn)
        time.sleep(0.2)
        for _ in range(3):
            status, seconds = timed_get(port)
            print(f"GET / with {count} slow or idle connections open: {status} in {seconds * 1000:.0f} ms")
    finally:
        server.send_signal(2)
        server.wait()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
