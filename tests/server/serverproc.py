"""Starts tds5server.py as a child process for the Python tests and the FreeTDS checks."""

import os
import signal
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"
# options every server of this process gets (freetds_check.py passes its own through)
COMMON_EXTRA = []


class ServerProcess:
    """with ServerProcess(args) as s: s.host, s.port, s.trace_lines()"""

    def __init__(self, user="halvik", password="halvik-pw", extra=(), trace=True, script=None, host="127.0.0.1"):
        self.user = user
        self.password = password
        self.host = host
        self.dir = tempfile.mkdtemp(prefix="halvik-srv-")
        self.trace_path = os.path.join(self.dir, "trace.log") if trace else None
        args = [PYTHON, os.path.join(HERE, "tds5server.py"), "--port", "0", "--host", host,
                "--user", user, "--password", password, "--exit-with-parent"] + COMMON_EXTRA + list(extra)
        if self.trace_path:
            args += ["--trace", self.trace_path]
        if script is not None:
            path = os.path.join(self.dir, "script.txt")
            with open(path, "w") as f:
                f.write(script)
            args += ["--script", path]
        # stderr goes to a file: a pipe nobody reads would block a server that logs a lot
        self.stderr_path = os.path.join(self.dir, "stderr.log")
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=err, text=True)
        line = self.proc.stdout.readline().strip()
        if not line.startswith("listening on "):
            self.proc.kill()
            self.proc.wait()
            raise RuntimeError("server did not start: %r %s" % (line, self.stderr_text()))
        self.port = int(line.rsplit(":", 1)[1])

    def trace_lines(self):
        if not self.trace_path or not os.path.exists(self.trace_path):
            return []
        with open(self.trace_path) as f:
            return [l.rstrip("\n") for l in f]

    def stderr_text(self):
        with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop(self):
        if self.proc.stdout.closed:
            return self.proc.returncode, ""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        return self.proc.returncode, self.stderr_text()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        for name in os.listdir(self.dir):
            os.unlink(os.path.join(self.dir, name))
        os.rmdir(self.dir)
