"""Runs the installed program in a private data folder for the quality scripts, and uploads files
to it as the import page does."""
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.parse
import urllib.request
import uuid


class Fenra:
    def __init__(self, program):
        self.home = tempfile.mkdtemp(prefix="fenra-quality-")
        env = dict(os.environ, HOME=self.home, XDG_DATA_HOME=os.path.join(self.home, "data"), BROWSER="true")
        env.pop("SECRET_KEY", None)
        self.child = subprocess.Popen([program], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                      text=True)
        self.database = os.path.join(self.home, "data", "FENRA", "instance", "fenra.db")
        deadline = time.time() + 30
        seen = ""
        while time.time() < deadline:
            line = self.child.stdout.readline()
            if not line:
                break
            seen += line
            m = re.match(r"^ {2}http://127\.0\.0\.1:(\d+)$", line.rstrip("\n"))
            if m:
                self.port = int(m.group(1))
                return
        self.stop()
        raise SystemExit("the program did not start:\n" + seen)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        if self.child.poll() is None:
            self.child.send_signal(signal.SIGINT)
            try:
                self.child.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.child.kill()
        shutil.rmtree(self.home, ignore_errors=True)

    def use_storage(self):
        """Sets a storage folder (and numbering) as the settings page would: without one every invoice
        upload is refused."""
        folder = os.path.join(self.home, "storage")
        os.makedirs(folder, exist_ok=True)
        body = urllib.parse.urlencode({"pdf_storage_folder": folder, "use_pdf_id": "on", "next_pdf_id": "1"}).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}/settings/", data=body, method="POST",
                                     headers={"Content-Type": "application/x-www-form-urlencoded",
                                              "Origin": f"http://127.0.0.1:{self.port}"})
        with urllib.request.urlopen(req, timeout=60) as r:
            r.read()

    def upload(self, path, fields=None):
        """The result record of one file posted to /import/upload with the given form fields."""
        boundary = uuid.uuid4().hex
        parts = [f"--{boundary}\r\nContent-Disposition: form-data; name=\"{k}\"\r\n\r\n{v}\r\n".encode()
                 for k, v in (fields or {}).items()]
        with open(path, "rb") as f:
            data = f.read()
        name = os.path.basename(path)
        parts.append((f"--{boundary}\r\nContent-Disposition: form-data; name=\"files\"; filename=\"{name}\"\r\n"
                      "Content-Type: application/octet-stream\r\n\r\n").encode() + data + b"\r\n")
        body = b"".join(parts) + f"--{boundary}--\r\n".encode()
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}/import/upload", data=body, method="POST",
                                     headers={"Content-Type": f"multipart/form-data; boundary={boundary}"})
        with urllib.request.urlopen(req, timeout=600) as r:
            return (json.load(r).get("results") or [{}])[0]

    def get_json(self, path):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}{path}", timeout=60) as r:
            return json.load(r)
