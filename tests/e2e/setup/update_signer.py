"""The tests' stand-in for the maker's package-signing tool: it writes the signed statement byte for byte as
the server builds it, signs it with the tests' own Ed25519 key (the dev preset builds the server with its
public half) and packs the manifest and the program into a .svup with zip.

As a program: `update_signer.py statement VERSION_HEX SHA BUILT_AT` prints the statement for a version
given as hex bytes (so that invalid UTF-8 can be passed), for the unit test of the server's statement."""
import base64
import datetime
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

# The tests' key pair; never the maker's.
PRIVATE = Ed25519PrivateKey.from_private_bytes(base64.b64decode("0BxzibKbKWysxMJp9f2+cdFee4pq+q4juayFEbmvKLo="))
PUBLIC = "HvQ1533jdTVnjTKs32CYYxtuh2lpw1IqJszh3RJR5q0="


def _utf8_length(b, i):
    """The length of the valid UTF-8 sequence at b[i], or 0."""
    c = b[i]
    n = 4 if c >= 0xF0 else 3 if c >= 0xE0 else 2 if c >= 0xC2 else 0
    if c >= 0xF5 or n == 0 or i + n > len(b):
        return 0
    if any(b[i + k] & 0xC0 != 0x80 for k in range(1, n)):
        return 0
    if n == 3 and ((c == 0xE0 and b[i + 1] < 0xA0) or (c == 0xED and b[i + 1] >= 0xA0)):
        return 0
    if n == 4 and ((c == 0xF0 and b[i + 1] < 0x90) or (c == 0xF4 and b[i + 1] >= 0x90)):
        return 0
    return n


def json_text(value):
    """A JSON text as the server writes one: <, >, & and U+2028/9 escaped, invalid UTF-8 as U+FFFD."""
    b = value.encode("utf-8", "surrogateescape") if isinstance(value, str) else value
    out = bytearray(b'"')
    i = 0
    while i < len(b):
        c = b[i]
        if c < 0x80:
            out += {0x22: b'\\"', 0x5C: b"\\\\", 0x0A: b"\\n", 0x0D: b"\\r", 0x09: b"\\t"}.get(
                c, b"\\u%04x" % c if c < 0x20 or c in b"<>&" else bytes([c]))
            i += 1
            continue
        n = _utf8_length(b, i)
        if n == 0:
            out += b"\\ufffd"
            i += 1
        elif b[i:i + 3] in (b"\xe2\x80\xa8", b"\xe2\x80\xa9"):
            out += b"\\u2028" if b[i + 2] == 0xA8 else b"\\u2029"
            i += 3
        else:
            out += b[i:i + n]
            i += n
    return bytes(out + b'"')


def _stamp(t):
    return t.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ").encode()


def hundred_years_on(t):
    try:
        return t.replace(year=t.year + 100)
    except ValueError:  # 29 February in a year that has none: the day after the 28th
        return t.replace(year=t.year + 100, day=28) + datetime.timedelta(days=1)


def statement(sha, version, built_at):
    return (b'{"key":' + json_text(sha) + b',"version":' + json_text(version) + b',"edition":"update","issuedAt":"'
            + _stamp(built_at) + b'","expiresAt":"' + _stamp(hundred_years_on(built_at)) + b'","fingerprint":""}')


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


BUILT = datetime.datetime(2026, 12, 1, 10, 30, 0, tzinfo=datetime.timezone(datetime.timedelta(hours=5, minutes=30)))


def package(path, program, version="9.9.9", notes=("Faster bills", "New lab reports"), built_at=BUILT, upper=False,
            sign_version=None, signature=None, folder=None, manifest=None, entries=("manifest.json", "sorvantile"),
            swap_program=None):
    """Writes a .svup at `path` holding `program` (bytes, or the path of a file).

    upper: binarySha256 in upper case, signed so. sign_version: the version the signature covers when it is
    not the manifest's. signature: the signature text sent in place of the real one. folder: the entries sit
    in this folder of the zip. manifest: a manifest text sent in place of the real one. entries: which of
    the two entries the zip holds. swap_program: the program put in after signing."""
    work = tempfile.mkdtemp(prefix="sv-svup-")
    try:
        inside = os.path.join(work, folder) if folder else work
        os.makedirs(inside, exist_ok=True)
        program_file = os.path.join(inside, "sorvantile")
        if isinstance(program, (bytes, bytearray)):
            with open(program_file, "wb") as f:
                f.write(program)
        else:
            shutil.copyfile(program, program_file)
        sha = sha256_of(program_file)
        if upper:
            sha = sha.upper()
        signed = statement(sha, sign_version if sign_version is not None else version, built_at)
        body = {"version": version, "builtAt": built_at.isoformat(), "notes": list(notes), "binarySha256": sha,
                "signature": signature if signature is not None else base64.b64encode(PRIVATE.sign(signed)).decode()}
        with open(os.path.join(inside, "manifest.json"), "w") as f:
            f.write(manifest if manifest is not None else json.dumps(body))
        if swap_program is not None:
            with open(program_file, "wb") as f:
                f.write(swap_program)
        names = [os.path.join(folder, e) if folder else e for e in entries]
        if os.path.exists(path):
            os.remove(path)
        # Stored, not deflated: a program does not shrink much and the tests' is large.
        subprocess.run(["zip", "-q", "-0", os.path.abspath(path), *names], cwd=work, check=True)
        return sha
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__" and len(sys.argv) == 5 and sys.argv[1] == "statement":
    built = datetime.datetime.fromisoformat(sys.argv[4].replace("Z", "+00:00"))
    sys.stdout.buffer.write(statement(sys.argv[3], bytes.fromhex(sys.argv[2]), built))
