"""A stand-in for the maker's ABDM relay on 127.0.0.1: an inbox scripted per clinic key, a record of every
request (inbox reads, acknowledgements, gateway calls), and switches per key: "unknown" (401), "down" (503),
"stall" (holds the inbox read until released), "huge" (an answer past any sane size), "garbled" (not JSON).
Behind its gateway it plays ABDM's ABHA interface: an RSA key served as PEM or as base64 DER (or an EC key),
the fields the server encrypts read back with it, the code "123456" the only right one, and answers that a
test may replace per path. It also plays Scan and Share: `share` makes the message ABDM delivers when a patient
scans the clinic's QR, the answers to it (on-share) are taken with 202, and a test may have ABDM refuse them
(`abdm.scripted`) or the relay fail them (`failing`) or hold them (`stalling`)."""

import base64
import json
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa

from helpers import png

KEY = rsa.generate_private_key(public_exponent=65537, key_size=2048)
OTP = "123456"
CARD = png(4, 3)
ON_SHARE = "/api/hiecm/patient-share/v3/on-share"
PROFILE = {"ABHANumber": "91123456789012", "preferredAbhaAddress": "ravi.k@sbx", "firstName": "Ravi",
           "middleName": "", "lastName": "Kumar", "gender": "m", "yearOfBirth": 1990, "mobile": "******7890"}


def spki(key, form):
    der = key.public_key().public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    if form == "pem":
        return key.public_key().public_bytes(serialization.Encoding.PEM,
                                             serialization.PublicFormat.SubjectPublicKeyInfo).decode()
    return base64.b64encode(der).decode()


def plain(text):
    """What the server encrypted under the stand-in's key (RSA-OAEP, SHA-1, no label)."""
    oaep = padding.OAEP(mgf=padding.MGF1(algorithm=hashes.SHA1()), algorithm=hashes.SHA1(), label=None)
    return KEY.decrypt(base64.b64decode(text, validate=True), oaep).decode()


class ABDM:
    """ABDM's side of the gateway: what it answers each path, and its key in the form a test chooses."""

    def __init__(self):
        self.key_form = "pem"  # "pem", "der" or "ec"
        self.scripted = {}  # path -> the Answer to give instead of the played one

    def key(self):
        if self.key_form == "ec":
            return spki(ec.generate_private_key(ec.SECP256R1()), "pem")
        return spki(KEY, self.key_form)

    def answer(self, call):
        path, body = call["path"], call.get("body") or {}
        if path in self.scripted:
            return self.scripted[path]
        if path == ON_SHARE:
            return {"status": 202}
        if path == "/profile/public/certificate":
            return {"status": 200, "body": {"publicKey": self.key()}}
        if path in ("/enrollment/request/otp", "/profile/login/request/otp", "/phr/web/login/abha/request/otp"):
            plain(body["loginId"])
            return {"status": 200, "body": {"txnId": "txn-" + path.split("/")[1]}}
        if path in ("/enrollment/enrol/byAadhaar", "/profile/login/verify", "/phr/web/login/abha/verify"):
            if plain(body["authData"]["otp"]["otpValue"]) != OTP:
                return {"status": 400, "body": {"code": "ABDM-1204", "message": "Invalid OTP"}}
            if path == "/enrollment/enrol/byAadhaar":
                return {"status": 200, "body": {"ABHAProfile": PROFILE, "tokens": {"token": "enrol-token"}}}
            if path == "/profile/login/verify":
                return {"status": 200, "body": {"token": "number-token"}}
            return {"status": 200, "body": {"tokens": {"token": "address-token"}}}
        if path == "/profile/account":
            return {"status": 200, "body": PROFILE}
        if path == "/phr/web/login/profile/abha-profile":
            return {"status": 200, "body": {**PROFILE, "ABHANumber": "", "preferredAbhaAddress": "",
                                            "abhaAddress": "ravi.k@sbx"}}
        if path in ("/profile/account/abha-card", "/phr/web/login/profile/abha/phr-card"):
            return {"status": 200, "data": base64.b64encode(CARD).decode(), "type": "image/png"}
        return {"status": 404, "body": {"message": "no such ABHA path"}}


class Relay:
    def __init__(self, keys=()):
        self.inbox = {k: [] for k in keys}  # key -> the messages each read delivers
        self.mode = {}  # key -> one of the switches
        self.reads = []  # (key, raw path)
        self.acks = []  # (key, ids)
        self.calls = []  # (key, call)
        self.failing = set()  # gateway paths the relay itself fails (503)
        self.stalling = set()  # gateway paths the relay holds until released
        self.abdm = ABDM()
        self.released = threading.Event()
        self.lock = threading.Lock()
        relay = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def key(self):
                auth = self.headers.get("Authorization", "")
                return auth[len("Bearer "):] if auth.startswith("Bearer ") else None

            def answer(self, status, body):
                data = body if isinstance(body, bytes) else json.dumps(body).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                try:
                    self.wfile.write(data)
                except OSError:
                    pass  # the server gave up on the answer

            def known(self):
                key = self.key()
                mode = relay.mode.get(key)
                if key not in relay.inbox or mode == "unknown":
                    self.answer(401, {"error": "unknown key"})
                    return None
                if mode == "down":
                    self.answer(503, {"error": "the relay is resting"})
                    return None
                return key

            def do_GET(self):
                key = self.key()
                with relay.lock:
                    relay.reads.append((key, self.path))
                if urlsplit(self.path).path != "/v1/inbox" or not (key := self.known()):
                    return
                mode = relay.mode.get(key)
                if mode == "stall":
                    relay.released.wait(60)
                    return self.answer(200, {"messages": []})
                if mode == "huge":
                    return self.answer(200, b'{"messages": [], "pad": "' + b"x" * (9 << 20) + b'"}')
                if mode == "garbled":
                    return self.answer(200, b'{"messages": [{"id": 1, "requestId": ')
                self.answer(200, {"messages": relay.inbox[key]})

            def do_POST(self):
                data = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                if not (key := self.known()):
                    return
                path = urlsplit(self.path).path
                if path == "/v1/ack":
                    with relay.lock:
                        relay.acks.append((key, json.loads(data)["ids"]))
                    return self.answer(200, {})
                if path == "/v1/gateway":
                    call = json.loads(data)
                    with relay.lock:
                        relay.calls.append((key, call))
                    if call["path"] in relay.stalling:
                        relay.released.wait(60)
                        return self.answer(503, {"error": "stalled"})
                    if call["path"] in relay.failing:
                        return self.answer(503, {"error": "ABDM could not be reached"})
                    if call.get("service") == "abha" or call["path"] == ON_SHARE:
                        return self.answer(200, relay.abdm.answer(call))
                    return self.answer(200, {"status": 200, "body": {}})
                self.answer(404, {"error": "no such route"})

            def log_message(self, *args):
                pass

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.httpd.server_address[1]

    def reads_of(self, key):
        with self.lock:
            return [p for k, p in self.reads if k == key]

    def acks_of(self, key):
        with self.lock:
            return [ids for k, ids in self.acks if k == key]

    def calls_of(self, key):
        with self.lock:
            return [c for k, c in self.calls if k == key]

    def on_shares(self, key):
        """The answers to shared profiles sent with `key`."""
        return [c for c in self.calls_of(key) if c["path"] == ON_SHARE]

    def next_read(self, key, timeout=30):
        """Waits for the server's next inbox read with `key`; false when none came in time."""
        seen = len(self.reads_of(key))
        deadline = time.time() + timeout
        while time.time() < deadline:
            if len(self.reads_of(key)) > seen:
                return True
            time.sleep(0.05)
        return False

    def stop(self):
        self.released.set()
        self.httpd.shutdown()
        self.httpd.server_close()


def message(number, request_id, path="/api/v3/hip/patient/share", body=None):
    return {"id": number, "requestId": request_id, "hip": "IN1234567890", "path": path,
            "header": {"REQUEST-ID": request_id}, "body": body or {"n": number}, "received": "2026-12-17T10:00:00Z"}


def share(number, request_id, patient=None, hip="IN1234567890", context="reception", body=None):
    """The message ABDM delivers when a patient shares their profile by scanning the clinic's QR."""
    patient = {"abhaNumber": "91-1234-5678-9012", "abhaAddress": "ravi.k@sbx", "name": "Ravi Kumar", "gender": "M",
               "dayOfBirth": "5", "monthOfBirth": "3", "yearOfBirth": "1990", "phoneNumber": "9876543210",
               "address": {"line": "12 MG Road", "district": "Pune", "state": "Maharashtra", "pincode": "411001"},
               **(patient or {})}
    body = body if body is not None else {"metaData": {"context": context, "hipId": hip},
                                          "profile": {"patient": patient}}
    m = message(number, request_id, "/api/v3/hip/patient/share", body)
    m["hip"] = hip
    return m
