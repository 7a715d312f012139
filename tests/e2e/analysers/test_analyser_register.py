"""The analyser register over HTTP on both editions: saving with each refusal writing nothing, the
settings a save normalises, codes replaced in order, the list's order and shape; and, in the clinic
edition, the link each save starts or stops, with its state in the list, a test analyser on the line,
a port already taken, a machine called, a serial line held, and the clinic-network rule read at start and
put to a peer."""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

from helpers import (BINARY, NO_LIMITS, AnalyserPeer, Clinic, Server, analysers, astm_results,  # noqa: F401
                     clean_env, clinic_network, free_port, offline_clinic, own, owner_token, post, priced_clinic,
                     run_to_end, save_analyser)

FORM = "an analyser needs a name, ASTM or HL7, and each code matched to a test on the rate card"
SERIAL = "a serial port needs its name, a standard baud rate, 7 or 8 data bits, a parity and 1 or 2 stop bits"


def count(clinic, table):
    return int(clinic.run(f"SELECT COUNT(*) FROM {table} WHERE {own(clinic)}"))


def test_each_refusal_writes_nothing(clinic):
    hb, cbc, pharmacy = clinic.ids["LAB-A1C"], clinic.ids["LAB-CBC"], clinic.ids["CON-SUT"]
    refused = [
        ({"protocol": "ASTM"}, FORM),
        ({"port": 65536}, FORM),
        ({"port": -1}, FORM),
        ({"name": "  "}, FORM),
        ({"codes": [{"code": "hgb", "rateItemId": hb}, {"code": "HGB", "rateItemId": cbc}]}, FORM),
        ({"codes": [{"code": "HGB", "rateItemId": hb}, {"code": "SUT", "rateItemId": pharmacy}]}, FORM),
        ({"codes": [{"code": "HB|X", "rateItemId": hb}]}, FORM),
        ({"codes": [{"code": "HB^X", "rateItemId": hb}]}, FORM),
        ({"codes": [{"code": "HB\\X", "rateItemId": hb}]}, FORM),
        ({"codes": [{"code": "HB\tX", "rateItemId": hb}]}, FORM),
        ({"codes": [{"code": " ", "rateItemId": hb}]}, FORM),
        ({"codes": [{"code": "HGB", "rateItemId": 0}]}, FORM),
        ({"codes": [{"code": "HGB", "rateItemId": 999999}]}, FORM),
        ({"callAddress": "192.168.1.41"}, "the machine's address is like 192.168.1.41:5100"),
        ({"callAddress": "192.168.1.41:x"}, "the machine's address is like 192.168.1.41:5100"),
        ({"port": 5100, "serialPort": "COM3"}, "an analyser is on the network or on a serial port, not both"),
        ({"callAddress": "192.168.1.41:5100", "port": 5100},
         "an analyser is on the network or on a serial port, not both"),
        ({"callAddress": "192.168.1.41:5100", "serialPort": "COM3"},
         "an analyser is on the network or on a serial port, not both"),
        ({"serialPort": "COM3", "baud": 14400}, SERIAL),
        ({"serialPort": "COM3", "dataBits": 6}, SERIAL),
        ({"serialPort": "COM3", "parity": "mark"}, SERIAL),
    ]
    for change, sentence in refused:
        r, body = save_analyser(clinic, **change)
        assert (r.status, body) == (400, {"error": sentence}), change
        assert (count(clinic, "analysers"), count(clinic, "analyser_codes")) == (0, 0), change
    r, body = post(clinic.server, "/api/analysers", "{not json", clinic.owner)
    assert (r.status, body) == (400, {"error": "That analyser could not be read."})
    r, body = save_analyser(clinic, id=12345)
    assert (r.status, body) == (404, {"error": "That record no longer exists."})
    assert count(clinic, "analysers") == 0


def test_a_save_normalises_and_replaces_the_codes_in_order(clinic):
    a1c, cbc, bsf = clinic.ids["LAB-A1C"], clinic.ids["LAB-CBC"], clinic.ids["LAB-BSF"]
    r, mock = save_analyser(clinic, name=" Mock haem ", mock=True, port=5100, callAddress="192.168.1.41:5100",
                            serialPort="COM3")
    assert r.status == 200, mock
    assert (mock["name"], mock["port"], mock["callAddress"], mock["serialPort"]) == ("Mock haem", 0, "", "")

    r, com = save_analyser(clinic, name="Serial chem", serialPort=" COM3 ", parity="", baud=0, dataBits=0, stopBits=0,
                           callAddress=" ", histogramFolder=" /srv/hist ", discipline=" Biochemistry ",
                           codes=[{"code": " A ", "rateItemId": a1c, "analyte": "", "unit": " % "},
                                  {"code": "C", "rateItemId": cbc, "analyte": "Count", "refLow": 1.5}])
    assert r.status == 200, com
    assert (com["serialPort"], com["parity"], com["baud"], com["dataBits"], com["stopBits"]) == ("COM3", "none", 9600, 8, 1)
    assert (com["histogramFolder"], com["discipline"], com["callAddress"]) == ("/srv/hist", "Biochemistry", "")
    assert com["codes"][0] == {"code": "A", "rateItemId": a1c, "item": "HbA1c", "analyte": "HbA1c", "unit": "%",
                               "refLow": None, "refHigh": None, "panicLow": None, "panicHigh": None}

    r, again = save_analyser(clinic, **{**com, "codes": [{"code": "A", "rateItemId": a1c, "analyte": "Glycated Hb"},
                                                         {"code": "B", "rateItemId": bsf}]})
    assert r.status == 200, again
    assert [(c["code"], c["analyte"], c["item"]) for c in again["codes"]] == [
        ("A", "Glycated Hb", "HbA1c"), ("B", "Blood Sugar (Fasting)", "Blood Sugar (Fasting)")]
    placed = clinic.run(f"SELECT COUNT(*) FROM analyser_codes WHERE analyser_id = {com['id']} AND "
                        f"((code = 'A' AND sort_order = 0) OR (code = 'B' AND sort_order = 1))")
    assert (placed, count(clinic, "analyser_codes")) == ("2", 2)

    # The list: active first, then by name; codes never null; a NaN limit stored by hand reads as none.
    r, off = save_analyser(clinic, name="Alpha (retired)", active=False)
    assert r.status == 200, off
    clinic.run(f"UPDATE analyser_codes SET panic_high = 'NaN' WHERE analyser_id = {com['id']} AND code = 'B' "
               f"RETURNING id")
    listed = analysers(clinic)
    assert [a["name"] for a in listed["analysers"]] == ["Mock haem", "Serial chem", "Alpha (retired)"]
    assert listed["analysers"][0]["codes"] == [] and listed["analysers"][1]["codes"][1]["panicHigh"] is None
    assert isinstance(listed["serialPorts"], list)


def test_the_hosted_edition_runs_no_link(clinic):
    if not clinic.clinic_id:
        pytest.skip("the clinic edition's links are tested below")
    port = free_port()
    r, saved = save_analyser(clinic, port=port)
    assert r.status == 200, saved
    listed = analysers(clinic)
    assert listed["serialPorts"] == []
    assert {"listening": False} == {k: v for k, v in listed["analysers"][0].items()
                                    if k in ("listening", "address", "peer", "lastAt", "error")}
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", port), timeout=2)


def state(clinic, analyser_id):
    return next(a for a in analysers(clinic)["analysers"] if a["id"] == analyser_id)


def test_a_save_starts_and_stops_its_link(offline_clinic):
    c = offline_clinic
    port = free_port()
    r, saved = save_analyser(c, port=port)
    assert r.status == 200, saved
    assert saved["listening"] is True and saved["address"].endswith(f":{port}") and "peer" not in saved

    machine = AnalyserPeer(port)
    machine.send_astm(astm_results(("S-1", [("HGB", "13.5", "g/dL")], "N")))
    for _ in range(100):
        now = state(c, saved["id"])
        if "lastAt" in now:
            break
        threading.Event().wait(0.05)
    assert now["peer"].startswith("127.0.0.1:") and re.fullmatch(r"(1[0-2]|[1-9]):[0-5]\d (AM|PM)", now["lastAt"]), now

    # Inactive: the link stops and the machine on it is cut off.
    r, stopped = save_analyser(c, **{**saved, "active": False})
    assert r.status == 200, stopped
    assert stopped["listening"] is False and "address" not in stopped
    machine.sock.settimeout(5)
    with pytest.raises((ConnectionError, OSError)):
        machine.read()
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", port), timeout=2)


def test_a_taken_port_saves_with_the_links_error(offline_clinic):
    c = offline_clinic
    holder = socket.socket()
    holder.bind(("0.0.0.0", 0))
    holder.listen()
    port = holder.getsockname()[1]
    try:
        r, saved = save_analyser(c, port=port)
        assert r.status == 200, saved
        assert saved["listening"] is False and "Address already in use" in saved["error"], saved
        assert c.server.wait_for_log("listening for an analyser")
    finally:
        holder.close()


def test_a_call_address_is_dialled(offline_clinic):
    c = offline_clinic
    machine = socket.socket()
    machine.bind(("127.0.0.1", 0))
    machine.listen()
    machine.settimeout(10)
    try:
        r, saved = save_analyser(c, protocol="hl7", callAddress=f"127.0.0.1:{machine.getsockname()[1]}")
        assert r.status == 200, saved
        line, _ = machine.accept()
        peer = AnalyserPeer(sock=line)
        peer.send_hl7("MSH|^~\\&|BC-5000|Lab|||20260310101500||ORU^R01|77|P|2.3.1\nOBX|1|NM|HGB||13.5|g/dL")
        assert "MSA|AA|77" in peer.receive_hl7()
        peer.close()
    finally:
        machine.close()


def test_a_bad_clinic_network_setting_stops_the_start():
    code, out, err = run_to_end(extra_env={"SORVANTILE_DEVICE_NETWORKS": "10.0.0.0/8, clinic-lan"})
    assert code != 0
    assert 'SORVANTILE_DEVICE_NETWORKS holds \\"clinic-lan\\", which is not an address or an address range' in (
        out + err).decode(), (out + err).decode()


PROBE = """
import socket, sys
line = socket.socket()
line.bind((sys.argv[1], 0))
line.settimeout(5)
line.connect(("127.0.0.1", int(sys.argv[2])))
line.sendall(b"\\x05")
try:
    print(repr(line.recv(1)))
except OSError as e:
    print(type(e).__name__)
"""


def test_a_peer_outside_the_clinic_network_is_closed_unread(clinic_network):
    # The register is written through a server outside the namespace, whose data folder is then served inside it.
    outside = Server(NO_LIMITS)
    try:
        port = free_port()
        c = Clinic(outside, owner_token(outside), None)
        r, saved = save_analyser(c, port=port)
        assert r.status == 200, saved
        outside.proc.send_signal(signal.SIGTERM)
        assert outside.proc.wait(20) == 0
        assert subprocess.run([*clinic_network, "ip", "addr", "add", "203.0.113.9/32", "dev", "lo"]).returncode == 0

        def probe(source):
            return subprocess.run([*clinic_network, sys.executable, "-c", PROBE, source, str(port)], capture_output=True,
                                  text=True, timeout=30).stdout.strip()

        for added, outsider in [("", "not admitted"), ("203.0.113.0/24", "b'\\x06'")]:
            env = clean_env({"SORVANTILE_DATA_DIR": outside.data, "SORVANTILE_ADDR": "127.0.0.1:0",
                             "SORVANTILE_TLS_ADDR": "off", "SORVANTILE_DEVICE_NETWORKS": added})
            inside = subprocess.Popen([*clinic_network, BINARY], env=env, cwd=outside.data, stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT, text=True)
            lines = []
            try:
                for line in inside.stdout:
                    lines.append(line)
                    if "serving" in line:
                        break
                # The links start beside the web server: until this one listens the probe is refused.
                deadline = time.monotonic() + 20
                while (first := probe("127.0.0.1")) == "" and time.monotonic() < deadline:
                    time.sleep(0.2)
                assert first == "b'\\x06'", lines
                answer = probe("203.0.113.9")
                if outsider == "not admitted":
                    assert answer in ("b''", "ConnectionResetError"), answer
                else:
                    assert answer == outsider, answer
            finally:
                inside.send_signal(signal.SIGTERM)
                rest, _ = inside.communicate(timeout=20)
            refused = [l for l in lines + rest.splitlines() if "from outside the clinic network" in l]
            assert bool(refused) == (added == ""), lines + rest.splitlines()
            if refused:
                assert "203.0.113.9" in refused[0] and "SORVANTILE_DEVICE_NETWORKS" in refused[0], refused
    finally:
        shutil.rmtree(outside.data, ignore_errors=True)


class SerialEnd:
    """One end of a pty pair as the line an analyser's serial cable is: raw bytes, read with a time-out."""

    def __init__(self, path):
        import termios
        import tty
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        attrs = termios.tcgetattr(self.fd)
        attrs[3] &= ~termios.ECHO
        termios.tcsetattr(self.fd, termios.TCSANOW, attrs)
        self.timeout = 10

    def settimeout(self, t):
        self.timeout = t

    def recv(self, n):
        import select
        ready, _, _ = select.select([self.fd], [], [], self.timeout)
        if not ready:
            raise TimeoutError("nothing on the serial line")
        return os.read(self.fd, n)

    def sendall(self, data):
        os.write(self.fd, data)

    def close(self):
        os.close(self.fd)


def test_a_serial_analyser_is_held_on_its_port(offline_clinic, tmp_path):
    c = offline_clinic
    server_end, machine_end = tmp_path / "ttyS-lab", tmp_path / "ttyS-machine"
    pair = subprocess.Popen(["socat", f"PTY,link={server_end},rawer", f"PTY,link={machine_end},rawer"])
    try:
        for _ in range(100):
            if server_end.exists() and machine_end.exists():
                break
            threading.Event().wait(0.05)
        line = SerialEnd(str(machine_end))
        r, saved = save_analyser(c, serialPort=str(server_end), baud=19200, dataBits=7, parity="even", stopBits=2)
        assert r.status == 200, saved
        assert saved["listening"] is True and saved["address"] == f"{server_end} · 19200 7E2", saved
        machine = AnalyserPeer(sock=line)
        machine.send_astm(astm_results(("S-1", [("HGB", "13.5", "g/dL")], "N")))
        for _ in range(200):
            if c.run("SELECT COUNT(*) FROM analyser_runs") == "1":
                break
            threading.Event().wait(0.05)
        assert c.run("SELECT sample_number FROM analyser_runs") == "S-1"
        line.close()
    finally:
        pair.terminate()
        pair.wait(10)
