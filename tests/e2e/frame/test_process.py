"""The process from its entry to its stop: the terms printout, the refusals that end the start, ports
already taken, the addresses the start log names, and a clean stop on SIGTERM."""
import asyncio
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading

import pytest
import websockets

from helpers import (BINARY, NO_LIMITS, clean_env, clinic_network, make_clinic_network, owner_token,  # noqa: F401
                     run_to_end)


def held_port():
    """A socket listening on a free port of 127.0.0.1, held by this test."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(1)
    return s


# --- terms ----------------------------------------------------------------------------------------

def test_terms_prints_both_texts_with_crlf_line_ends_and_exits_0():
    code, out, err = run_to_end(["terms"])
    assert code == 0, err
    assert err == b""
    text = out.decode("utf-8")
    assert text.endswith("\r\n")
    assert "\n" not in text.replace("\r\n", "")
    lines = text.split("\r\n")[:-1]
    assert len(lines) == 7, lines
    assert lines[0] == "Terms of use · version 1.0"
    assert lines[1] == lines[3] == lines[5] == ""
    assert lines[4] == "Privacy · version 1.1"
    assert "time=" not in text and "level=" not in text  # no logger involved
    assert "warranty" in lines[2] and "never leave this computer" in lines[6]


@pytest.mark.parametrize("args", [["Terms"], ["serve", "terms"], ["TERMS"]], ids=["capital", "second", "capitals"])
def test_terms_in_another_form_or_place_serves_instead(args):
    env = clean_env({"SORVANTILE_DATA_DIR": tempfile.mkdtemp(prefix="sv-e2e-"), "SORVANTILE_ADDR": "127.0.0.1:0",
                     "SORVANTILE_TLS_ADDR": "off"})
    p = subprocess.Popen([BINARY, *args], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        first = ""
        for line in p.stdout:
            if 'msg=serving ' in line or "could not start" in line:
                first = line
                break
        assert "msg=serving " in first, first
    finally:
        p.send_signal(signal.SIGTERM)
        assert p.wait(20) == 0
        shutil.rmtree(env["SORVANTILE_DATA_DIR"], ignore_errors=True)


# --- refusals at start ------------------------------------------------------------------------------

@pytest.mark.parametrize("env,sentence", [
    ({"SORVANTILE_EDITION": "SAAS"}, 'unknown edition "SAAS": use "offline" or "saas"'),
    ({"SORVANTILE_EDITION": "hosted"}, 'unknown edition "hosted": use "offline" or "saas"'),
    ({"SORVANTILE_EDITION": "saas", "SORVANTILE_RATE_LIMIT": "off"}, "the saas edition needs SORVANTILE_DATABASE_URL"),
    ({"SORVANTILE_EDITION": " saas ", "SORVANTILE_DATABASE_URL": "postgresql://nobody@127.0.0.1:1/none",
      "SORVANTILE_RATE_LIMIT": "off"},
     "SORVANTILE_RATE_LIMIT=off is refused by the saas edition: the per-address limit is what makes the account "
     "lockout mean anything"),
    ({"SORVANTILE_WHATSAPP_API": "http://graph.example.com/v22.0"},
     "SORVANTILE_WHATSAPP_API must be an https address; plain http only to this machine"),
    ({"SORVANTILE_WHATSAPP_API": "http://127.0.0.1@graph.example.com/v22.0"},
     "SORVANTILE_WHATSAPP_API must be an https address; plain http only to this machine"),
], ids=["edition-in-capitals", "unknown-edition", "no-database-first", "rate-limit-off", "whatsapp-in-clear",
        "whatsapp-loopback-in-credentials"])
def test_a_refused_configuration_ends_the_start_with_status_1(env, sentence):
    code, out, _ = run_to_end(extra_env=env)
    out = out.decode()
    assert code == 1, out
    lines = [l for l in out.splitlines() if 'msg="Sorvantile could not start"' in l]
    assert len(lines) == 1, out
    assert "level=ERROR" in lines[0]
    assert sentence.replace('"', '\\"') in lines[0], lines[0]
    assert "Sorvantile is running" not in out


def test_a_whatsapp_base_in_plain_http_to_this_machine_is_served(fresh_server):
    with held_port() as s:
        server = fresh_server({"SORVANTILE_WHATSAPP_API": "http://127.0.0.1:%d/v22.0" % s.getsockname()[1]})
        r, body = server.request("GET", "/api/health")
        assert r.status == 200, body


# --- ports ------------------------------------------------------------------------------------------

def test_a_taken_plain_port_ends_the_start_before_anything_runs():
    with held_port() as s:
        addr = "127.0.0.1:%d" % s.getsockname()[1]
        code, out, _ = run_to_end(extra_env={"SORVANTILE_ADDR": addr})
    out = out.decode()
    assert code == 1, out
    failed = [l for l in out.splitlines() if "Sorvantile could not start" in l]
    assert len(failed) == 1 and ("listening on " + addr + ": ") in failed[0], out
    assert "Sorvantile is running" not in out
    for work in ("the daily backup", "patient messages", "the ward alert sweep"):
        assert 'work="%s"' % work not in out  # no loop had its first pass


def test_a_taken_secure_port_is_a_warning_and_the_plain_server_serves(fresh_server):
    with held_port() as s:
        server = fresh_server({"SORVANTILE_TLS_ADDR": "127.0.0.1:%d" % s.getsockname()[1]})
        for _ in range(100):
            if server.log_lines("the secure address could not be served"):
                break
            threading.Event().wait(0.05)
        warned = server.log_lines("the secure address could not be served")
        assert len(warned) == 1 and "level=WARN" in warned[0], server.lines
        r, body = server.request("GET", "/api/health")
        assert r.status == 200, body
        assert not server.log_lines("serving securely")


def test_tls_off_prepares_no_certificate_and_names_no_secure_address(server):
    assert not server.log_lines("installable from")
    assert not os.listdir(os.path.join(server.data, "tls"))
    running = server.log_lines(r'msg="Sorvantile is running"')
    assert len(running) == 1
    for attr in ("version=2.0.0", "edition=offline", "database=" + os.path.join(server.data, "sorvantile.db"),
                 "data=" + server.data):
        assert attr in running[0], running[0]
    assert server.log_lines("reachable from the clinic network at http://127.0.0.1:%d" % server.port)


# --- the clinic network's addresses ------------------------------------------------------------------

def test_a_namespace_that_cannot_be_entered_is_a_reason_to_skip(tmp_path, monkeypatch):
    # An ip that makes namespaces but cannot enter them, as in a container without the rights.
    fake = tmp_path / "ip"
    fake.write_text('#!/bin/sh\n[ "$2" = exec ] || exit 0\n'
                    'echo "setting the network namespace \\"$3\\" failed: Operation not permitted" >&2\nexit 1\n')
    fake.chmod(0o755)
    monkeypatch.setenv("PATH", "%s:%s" % (tmp_path, os.environ["PATH"]))
    monkeypatch.setattr(os, "geteuid", lambda: 0)
    reason = make_clinic_network()
    assert reason and "Operation not permitted" in reason and "netns exec" in reason, reason


def test_the_start_log_names_each_clinic_network_address(clinic_network):
    data = tempfile.mkdtemp(prefix="sv-e2e-")
    env = clean_env({"SORVANTILE_DATA_DIR": data})  # the defaults: 0.0.0.0:8080 and 0.0.0.0:8443
    p = subprocess.Popen([*clinic_network, BINARY], env=env, cwd=data, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True)
    lines = []
    try:
        for line in p.stdout:
            lines.append(line.rstrip("\n"))
            if "serving securely" in line or "could not start" in line:
                break
        reach = [re.search(r"reachable from the clinic network at (\S+?)\"?$", l) for l in lines]
        assert [m.group(1) for m in reach if m] == ["http://localhost:8080", "http://10.0.0.5:8080"], lines
        install = [re.search(r"installable from (\S+?)\"?$", l) for l in lines]
        assert [m.group(1) for m in install if m] == ["https://localhost:8443", "https://10.0.0.5:8443"], lines
        assert any("install the clinic's certificate on phones and laptops from /sorvantile-ca.crt" in l
                   for l in lines), lines
        # The clinic's certificate names the clinic network's address.
        out = subprocess.run([*clinic_network, "openssl", "x509", "-noout", "-ext", "subjectAltName", "-in",
                              os.path.join(data, "tls", "server.crt")], capture_output=True, text=True)
        assert "10.0.0.5" in out.stdout, out.stdout + out.stderr
    finally:
        p.send_signal(signal.SIGTERM)
        assert p.wait(20) == 0
        shutil.rmtree(data, ignore_errors=True)


# --- stopping -----------------------------------------------------------------------------------------

def test_sigterm_ends_open_connections_and_feeds_and_exits_0(fresh_server):
    s = fresh_server(NO_LIMITS)
    token = owner_token(s)

    # An idle kept-alive connection and one whose request is still arriving.
    idle = s.connect()
    r, _ = s.request("GET", "/api/health", conn=idle)
    assert r.status == 200
    partial = socket.create_connection((s.host, s.port), timeout=20)
    partial.sendall(b"GET /api/health HTTP/1.1\r\nHost: x\r\n")

    async def feed_then_stop():
        async with websockets.connect("ws://%s:%d/api/ws" % (s.host, s.port),
                                      extra_headers={"Cookie": "sorvantile_session=" + token},
                                      compression=None) as ws:
            s.proc.send_signal(signal.SIGTERM)
            with pytest.raises(websockets.exceptions.ConnectionClosed):
                await asyncio.wait_for(ws.recv(), 20)

    asyncio.run(feed_then_stop())
    assert s.proc.wait(20) == 0
    assert partial.recv(1024) == b""
    partial.close()
    assert s.log_lines(r'msg="shutting down"')
    assert not s.log_lines("level=ERROR")
