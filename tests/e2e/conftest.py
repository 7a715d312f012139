"""Black-box fixtures: the built server binary, started on a free port with a data folder of its own."""
import http.client
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time

import pytest

BINARY = os.path.abspath(os.environ.get("SV_BINARY", os.path.join(os.path.dirname(__file__), "../../build/dev/sorvantile")))


class Server:
    def __init__(self, extra_env=None, binary=BINARY):
        self.data = tempfile.mkdtemp(prefix="sv-e2e-")
        env = {k: v for k, v in os.environ.items() if not k.startswith("SORVANTILE_")}
        env.update({
            "SORVANTILE_DATA_DIR": self.data,
            "SORVANTILE_ADDR": "127.0.0.1:0",
            "SORVANTILE_TLS_ADDR": "off",
            "TZ": "Asia/Kolkata",
        })
        env.update(extra_env or {})
        self.lines = []
        self.proc = subprocess.Popen([os.path.abspath(binary)], env=env, cwd=self.data, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
        self._ready = threading.Event()
        self.addr = None
        threading.Thread(target=self._read, daemon=True).start()
        if not self._ready.wait(30):
            self.stop()
            raise RuntimeError("server did not start:\n" + "\n".join(self.lines))

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))
            m = re.search(r'msg="?serving"? .*addr=(\S+)', line)
            if m and not self.addr:
                self.addr = m.group(1)
                self._ready.set()
        self._ready.set()

    @property
    def host(self):
        return self.addr.rsplit(":", 1)[0]

    @property
    def port(self):
        return int(self.addr.rsplit(":", 1)[1])

    def connect(self):
        return http.client.HTTPConnection(self.host, self.port, timeout=10)

    def request(self, method, path, body=None, headers=None, conn=None):
        c = conn or self.connect()
        c.request(method, path, body=body, headers=headers or {})
        r = c.getresponse()
        data = r.read()
        if conn is None:
            c.close()
        return r, data

    def log_lines(self, pattern):
        return [l for l in self.lines if re.search(pattern, l)]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.data, ignore_errors=True)
        return self.proc.returncode


@pytest.fixture(scope="module")
def server():
    s = Server()
    yield s
    s.stop()


@pytest.fixture
def fresh_server():
    """A server of the test's own, for tests that use up rate limits or stop it."""
    servers = []

    def start(extra_env=None):
        s = Server(extra_env)
        servers.append(s)
        return s

    yield start
    for s in servers:
        s.stop()
