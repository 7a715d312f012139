"""The clinic's branding end to end on both editions: uploads of logos, fonts and signatures (sizes read from the
stored file's header), the asset route and its headers, the fonts style sheet, the set-up's logo route, the
identity, the letterheads and the page set-up that the saved prescription is drawn on (pdffonts, pdfimages)."""
import base64
import http.client
import itertools
import json
import os
import socket
import struct
import subprocess
import tempfile
import threading
import time
import zlib

import pytest

from helpers import DEVANAGARI, NO_LIMITS, clinic_db, clinic_of, form, get, pin_of, post, seen_visit, size_of, upload

WRONG_TYPE = {"error": "Use a PNG, JPG or SVG for a logo, or a TTF, OTF, WOFF or WOFF2 for a font."}
TOO_LARGE = {"error": "That file is too large. Keep logos and fonts under 8 MB."}
GONE = {"error": "That file is no longer on this computer."}
SVG_POLICY = "default-src 'none'; style-src 'unsafe-inline'; sandbox"
# A 1 × 1 lossless WebP.
WEBP = base64.b64decode("UklGRhoAAABXRUJQVlA4TA0AAAAvAAAAEAcQERGIiP4HAA==")
SVG = b"<svg xmlns='http://www.w3.org/2000/svg' width='900' height='300'><script>alert(1)</script></svg>"


@pytest.fixture(params=["sqlite", "postgres"])
def clinic(request):
    return clinic_of(request)


def png(w, h):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    row = b"\0" + b"\xc0\x20\x20" * w
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(row * h)) + chunk(b"IEND", b""))


def declared_png(w, h, size=2048):
    """A PNG header declaring w × h with nothing decodable after it."""
    head = b"\x89PNG\r\n\x1a\n" + struct.pack(">I", 13) + b"IHDR" + struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)
    return head + b"\0" * (size - len(head))


def jpeg(w, h):
    """A JPEG drawn by poppler from a one-page PDF of w × h points at 72 dpi."""
    content = b"0.8 0.1 0.1 rg 0 0 %d %d re f" % (w // 2, h)
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
               b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %d %d] /Contents 4 0 R >>" % (w, h),
               b"<< /Length %d >>\nstream\n%s\nendstream" % (len(content), content)]
    out, offsets = b"%PDF-1.4\n", []
    for n, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n%s\nendobj\n" % (n, body)
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += b"".join(b"%010d 00000 n \n" % o for o in offsets)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    with tempfile.TemporaryDirectory() as d:
        with open(os.path.join(d, "page.pdf"), "wb") as f:
            f.write(out)
        subprocess.run(["pdftoppm", "-jpeg", "-r", "72", "-singlefile", "page.pdf", "page"], cwd=d, check=True)
        with open(os.path.join(d, "page.jpg"), "rb") as f:
            return f.read()


def fetch(server, asset, token=None):
    return server.request("GET", f"/api/branding/asset/{asset}",
                          headers={"Cookie": "sorvantile_session=" + token} if token else {})


def test_uploads_are_checked_scaled_and_served(clinic):
    s, owner = clinic.server, clinic.owner
    # The public routes see a hosted clinic only through its session.
    viewer = owner if clinic.hosted else None
    scaled = [("Logo.PNG", png(1024, 300), (512, 150), "image/png"),
              ("a.png", png(561, 100), (511, 91), "image/png"),
              ("b.png", png(3000, 2), (512, 1), "image/png"),
              ("photo.jpg", jpeg(1200, 800), (512, 341), "image/jpeg")]
    for name, data, size, mime in scaled:
        r, asset = upload(s, owner, name, data)
        assert r.status == 200, (name, asset)
        assert (asset["kind"], asset["name"], asset["mime"]) == ("logo", name, mime)
        assert asset["family"] == f"Sorvanface{asset['id']}"
        r, served = fetch(s, asset["id"], viewer)
        assert (r.status, r.getheader("Content-Type"), r.getheader("Cache-Control")) == (
            200, mime, "public, max-age=604800"), name
        assert r.getheader("X-Content-Type-Options") == "nosniff"
        assert r.getheader("Content-Security-Policy") != SVG_POLICY
        assert size_of(served) == size, name
        assert asset["sizeBytes"] == len(served)

    for name, data, mime in [("real.webp", WEBP, "image/webp"), ("mark.svg", SVG, "image/svg+xml")]:
        r, asset = upload(s, owner, name, data)
        assert r.status == 200, asset
        r, served = fetch(s, asset["id"], viewer)
        assert (r.status, r.getheader("Content-Type"), served) == (200, mime, data), name
        assert r.getheader("X-Content-Type-Options") == "nosniff"
        assert (r.getheader("Content-Security-Policy") == SVG_POLICY) == name.endswith(".svg"), name

    # A picture declaring more than may be read is refused by its header, before any pixel is decoded.
    for name, kind, (w, h) in [("huge.png", "logo", (50000, 50000)), ("many.png", "logo", (8000, 5001)),
                               ("sig.png", "signature", (20001, 10))]:
        r, body = upload(s, owner, name, declared_png(w, h), kind)
        assert (r.status, body) == (400, {"error": f"That picture is too large ({w} × {h} pixels). Use one of at "
                                                   "most 40 megapixels and 20,000 pixels a side."}), name

    html = b"<!DOCTYPE html><html><body><script>alert(1)</script></body></html>"
    for name, kind, data in [("archive.tar.gz", "logo", b"data"), ("scans.old/logo", "logo", b"data"),
                             ("f.svg", "font", b"data"), ("s.woff", "signature", b"data"), ("l.png", "banner", b"data"),
                             # What the name says and what the file holds must agree.
                             ("page.png", "logo", html), ("mark.svg", "logo", html), ("x.webp", "logo", png(20, 20)),
                             ("photo.jpg", "signature", png(20, 20)), ("f.woff2", "font", html)]:
        r, body = upload(s, owner, name, data, kind)
        assert (r.status, body) == (400, WRONG_TYPE), name
    ttf = b"\0\1\0\0"
    r, body = upload(s, owner, "big.ttf", ttf + b"\0" * ((8 << 20) - 4), "font")
    assert r.status == 200, body
    r, body = upload(s, owner, "big.ttf", ttf + b"\0" * ((8 << 20) - 3), "font")
    assert (r.status, body) == (413, TOO_LARGE)
    # A form past the 16 MiB the route holds is refused before its body is read.
    with socket.create_connection((s.host, s.port), timeout=10) as raw:
        raw.sendall(f"POST /api/branding/assets HTTP/1.1\r\nHost: x\r\nCookie: sorvantile_session={owner}\r\n"
                    f"Content-Type: multipart/form-data; boundary=b\r\nContent-Length: {(16 << 20) + 10}\r\n\r\n".encode())
        assert raw.recv(65536).startswith(b"HTTP/1.1 413 ")
    body, ctype = form(fields=[("kind", "logo")])
    r, answer = post(s, "/api/branding/assets", body, owner, {"Content-Type": ctype})
    assert (r.status, answer) == (400, {"error": "No file was attached."})
    r, answer = post(s, "/api/branding/assets", b"not a form", owner, {"Content-Type": "multipart/form-data"})
    assert (r.status, answer) == (400, {"error": "That upload could not be read."})

    for path, status, text in [("/api/branding/asset/abc", 400, "That file could not be identified."),
                               ("/api/branding/asset/999999", 404, GONE["error"])]:
        r, data = s.request("GET", path)
        assert (r.status, json.loads(data)) == (status, {"error": text})
    r, body = post(s, "/api/branding/asset/999999/delete", {}, owner)
    assert (r.status, body) == (404, {"error": "That record no longer exists."})


def test_signatures_are_for_signed_in_sessions_and_fonts_are_declared(clinic):
    s, owner = clinic.server, clinic.owner
    r, sig = upload(s, owner, "sign.png", png(200, 60), "signature", staff=1 if not clinic.hosted else None)
    assert r.status == 200, sig
    r, data = fetch(s, sig["id"])
    assert (r.status, json.loads(data)) == (404, GONE)
    r, data = fetch(s, sig["id"], "not-a-session")
    assert (r.status, json.loads(data)) == (404, GONE)
    r, data = fetch(s, sig["id"], owner)
    assert (r.status, r.getheader("Cache-Control"), size_of(data)) == (200, "private, max-age=604800", (200, 60))

    viewer = {"Cookie": "sorvantile_session=" + owner} if clinic.hosted else {}
    r, css = s.request("GET", "/api/branding/fonts.css", headers=viewer)
    assert (r.status, r.getheader("Content-Type"), r.getheader("Cache-Control")) == (
        200, "text/css; charset=utf-8", "no-cache")
    comment = b"/* Fonts uploaded to this clinic. Served locally; nothing is fetched. */\n"
    assert css == comment
    with open(DEVANAGARI, "rb") as f:
        ttf = f.read()
    r, font = upload(s, owner, "Devanagari.ttf", ttf, "font")
    assert r.status == 200, font
    r, css = s.request("GET", "/api/branding/fonts.css", headers=viewer)
    fid = font["id"]
    assert css == comment + (f"@font-face{{font-family:'Sorvanface{fid}';src:url('/api/branding/asset/{fid}') "
                             "format('truetype');font-display:swap;}\n").encode()
    r, served = fetch(s, fid, owner if clinic.hosted else None)
    assert (r.status, r.getheader("Content-Type"), served == ttf) == (200, "font/ttf", True)


def set_up_logo(server, name, data, kind="logo", forwarded=None, pin=None, staff=None):
    """POST /api/setup/logo as the server's own machine sends it, or as a proxy on it passes on a request of
    `forwarded`, with the form's `setupPin` when given."""
    fields = [("kind", kind)] + ([("setupPin", pin)] if pin is not None else []) + ([("staffId", str(staff))] if staff else [])
    body, ctype = form([("file", name, data)], fields)
    headers = {"Content-Type": ctype, **({"X-Forwarded-For": forwarded} if forwarded else {})}
    r, data = server.request("POST", "/api/setup/logo", body, headers)
    return r, json.loads(data)


def stored_files(server):
    with clinic_db(server) as conn:
        rows = conn.execute("SELECT COUNT(*) FROM brand_assets").fetchone()[0]
    return rows, len(os.listdir(os.path.join(server.data, "branding")))


def test_the_set_up_logo_route_stores_logos_until_the_set_up_is_done(fresh_server):
    s = fresh_server(NO_LIMITS)
    r, body = set_up_logo(s, "f.ttf", b"font", "font")
    assert (r.status, body) == (400, WRONG_TYPE)
    r, asset = set_up_logo(s, "clinic.png", png(600, 600), staff=1)
    assert r.status == 200, asset
    assert "staffId" not in asset
    with clinic_db(s) as conn:
        conn.execute("UPDATE settings SET value = '1' WHERE key = 'setup.completed'")
    assert stored_files(s) == (1, 1)
    r, body = set_up_logo(s, "clinic.png", png(10, 10))
    assert (r.status, body) == (403, {"error": "This clinic is already set up. Change the logo from Settings → Branding."})
    assert stored_files(s) == (1, 1)


def test_the_set_up_logo_route_is_for_this_machine_or_the_first_owners_pin(fresh_server):
    s = fresh_server(NO_LIMITS)
    pin = pin_of(s)
    elsewhere = {"error": "Set-up is done at the clinic's server, or with the PIN in first-owner-pin.txt in its data "
                          "folder."}
    # Another computer of the network, its request passed on by a proxy on the server: not the server itself.
    for forwarded, sent in [("192.168.1.40", None), ("192.168.1.40", "000000" if pin != "000000" else "111111"),
                            ("2001:db8::7", ""), ("192.168.1.40, 127.0.0.1", None)]:
        r, body = set_up_logo(s, "clinic.png", png(20, 20), forwarded=forwarded, pin=sent)
        assert (r.status, body) == (403, elsewhere), (forwarded, sent)
    assert stored_files(s) == (0, 0)

    # The server's own machine, or anyone with the PIN; each logo takes the place of the one before.
    ids = []
    for forwarded, sent in [(None, None), ("192.168.1.40", pin), ("127.0.0.1", None), ("192.168.1.40", pin + "\n")]:
        r, asset = set_up_logo(s, "clinic.png", png(30, 30), forwarded=forwarded, pin=sent)
        assert r.status == 200, (forwarded, asset)
        ids.append(asset["id"])
        assert stored_files(s) == (1, 1), forwarded
    with clinic_db(s) as conn:
        assert conn.execute("SELECT id FROM brand_assets").fetchall() == [(ids[-1],)]
    r, served = s.request("GET", f"/api/branding/asset/{ids[-1]}")
    assert (r.status, size_of(served)) == (200, (30, 30))


def bomb(w, h):
    """A PNG of a few kilobytes that declares w × h pixels of one colour."""
    z = zlib.compressobj(9)
    row = b"\0" + b"\x10\x20\x30" * w
    idat = b"".join(z.compress(row) for _ in range(h)) + z.flush()

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) + chunk(b"IDAT", idat)
            + chunk(b"IEND", b""))


def resident_mb(pid):
    """The process's resident memory in MB, as /proc tells it."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise AssertionError("no VmRSS")


def test_picture_bombs_leave_the_server_its_memory(clinic):
    s, owner = clinic.server, clinic.owner
    data = bomb(6320, 6320)
    assert len(data) < 256 << 10
    answers, health, done = [], [], threading.Event()
    # Measured from the idle server: the sanitizers of the test build take some 300 MB of their own.
    start = peak = resident_mb(s.proc.pid)

    def watch():
        nonlocal peak
        for n in itertools.count():
            if done.is_set():
                break
            peak = max(peak, resident_mb(s.proc.pid))
            # From an address of its own each time, past the hosted edition's per-address limits.
            r, _ = s.request("GET", "/api/health", headers={"X-Forwarded-For": f"2001:db8::a0:{n:x}"})
            health.append(r.status)
            time.sleep(0.05)

    def send(i):
        # The set-up's public route and the signed-in one alike (the hosted edition has only the latter).
        setup = i % 2 and not clinic.hosted
        body, ctype = form([("file", f"bomb{i}.png", data)], [("kind", "logo")])
        headers = {"Content-Type": ctype}
        if not setup:
            headers.update({"Cookie": "sorvantile_session=" + owner, "X-Forwarded-For": f"2001:db8::b0:{i:x}"})
        conn = http.client.HTTPConnection(s.host, s.port, timeout=120)
        r, _ = s.request("POST", "/api/setup/logo" if setup else "/api/branding/assets", body, headers, conn)
        conn.close()
        answers.append(r.status)

    watcher = threading.Thread(target=watch)
    watcher.start()
    senders = [threading.Thread(target=send, args=(i,)) for i in range(16)]
    for t in senders:
        t.start()
    for t in senders:
        t.join()
    done.set()
    watcher.join()
    assert answers == [200] * 16
    assert health and set(health) == {200}, health
    assert peak - start < 200, f"the server grew from {start:.0f} MB to {peak:.0f} MB"
    # Each was scaled to what a logo is kept at (the set-up's each in place of the one before).
    r, got = get(s, "/api/branding", owner)
    kept = [a for a in got["assets"] if a["name"].startswith("bomb")]
    assert len(kept) == (16 if clinic.hosted else 9), [a["name"] for a in kept]
    r, served = fetch(s, kept[0]["id"], owner)
    assert size_of(served) == (512, 512)


def test_the_identity_and_the_letterheads(clinic):
    s, owner = clinic.server, clinic.owner
    r, body = post(s, "/api/branding/identity", {"hospitalName": "  Asha Clinic ", "accent": "   ",
                                                 "interfaceFont": "uploaded"}, owner)
    assert (r.status, body) == (200, {"ok": True})
    r, got = get(s, "/api/branding", owner)
    assert r.status == 200, got
    assert got["identity"] == {"hospitalName": "Asha Clinic", "shortName": "", "tagline": "", "accent": "teal",
                               "interfaceFont": "mono", "creditLine": "Powered by Sorvantile · Halvorin"}
    assert got["assets"] == []
    (default,) = got["letterheads"]
    assert (default["name"], default["isDefault"], default["paper"]) == ("Default", True, "A5")
    assert default["usedOn"] == ["prescriptions", "reports", "stay_forms", "discharge", "certificates", "bills",
                                 "receipts"]
    r, body = post(s, "/api/branding/identity", {"interfaceFont": "Noto"}, owner)
    assert r.status == 200
    r, got = get(s, "/api/branding", owner)
    assert (got["identity"]["interfaceFont"], got["identity"]["hospitalName"]) == ("mono", "Asha Clinic")
    r, body = post(s, "/api/branding/identity", "{", owner)
    assert (r.status, body) == (400, {"error": "That could not be read."})

    # A logo on the clinic and on a letterhead; deleting it takes it off both.
    r, logo = upload(s, owner, "l.png", png(20, 20))
    r, other = upload(s, owner, "m.png", png(20, 20))
    post(s, "/api/branding/identity", {"hospitalName": "Asha Clinic", "logoAssetId": logo["id"],
                                       "faviconAssetId": other["id"]}, owner)
    r, made = post(s, "/api/branding/letterheads", {"name": "B", "paper": "a4", "usedOn": ["bills"],
                                                    "logoAssetId": logo["id"]}, owner)
    assert r.status == 200, made
    b = made["id"]
    r, got = get(s, "/api/branding", owner)
    by = {l["name"]: l for l in got["letterheads"]}
    assert (by["B"]["paper"], by["B"]["usedOn"], by["B"]["logoAssetId"]) == ("A5", ["bills"], logo["id"])
    assert "bills" not in by["Default"]["usedOn"]
    r, body = post(s, f"/api/branding/asset/{logo['id']}/delete", {}, owner)
    assert (r.status, body) == (200, {"ok": True})
    r, got = get(s, "/api/branding", owner)
    assert "logoAssetId" not in got["identity"] and got["identity"]["faviconAssetId"] == other["id"]
    assert all("logoAssetId" not in l for l in got["letterheads"])
    assert [a["id"] for a in got["assets"]] == [other["id"]]

    r, body = post(s, "/api/branding/letterheads", {"id": b, "name": "   ", "usedOn": []}, owner)
    assert (r.status, body) == (200, {"id": b})
    r, got = get(s, "/api/branding", owner)
    by = {l["name"]: l for l in got["letterheads"]}
    assert by["Letterhead"]["usedOn"] == [] and "bills" in by["Default"]["usedOn"]
    r, body = post(s, "/api/branding/letterheads", {"id": b, "name": "B", "isDefault": True}, owner)
    r, got = get(s, "/api/branding", owner)
    assert [(l["name"], l["isDefault"]) for l in got["letterheads"]] == [("B", True), ("Default", False)]

    for payload, status, text in [("[", 400, "That letterhead could not be read."),
                                  ({"name": "C", "marginTopMm": -3}, 400, "a letterhead's top margin cannot be negative"),
                                  ({"name": "C", "bodyFontId": 999999}, 400,
                                   "that logo or font is no longer among the clinic's files"),
                                  ({"id": 999999, "name": "C"}, 404, "That record no longer exists.")]:
        r, body = post(s, "/api/branding/letterheads", payload, owner)
        assert (r.status, body) == (status, {"error": text}), payload


def drawn(data):
    """The size each image of the PDF is drawn at: (width, height) in mm."""
    out = subprocess.run(["pdfimages", "-list", "-"], input=data, capture_output=True, check=True).stdout.decode()
    rows = [row.split() for row in out.strip().splitlines()[2:]]
    return [(int(r[3]) / float(r[12]) * 25.4, int(r[4]) / float(r[13]) * 25.4) for r in rows if r[2] == "image"]


def test_the_clinics_logo_is_drawn_in_its_proportions_in_every_logo_box(clinic):
    s, owner = clinic.server, clinic.owner
    r, logo = upload(s, owner, "wide.png", png(800, 300))
    assert r.status == 200, logo
    r, body = post(s, "/api/branding/identity", {"hospitalName": "Asha Clinic", "logoAssetId": logo["id"]}, owner)
    assert r.status == 200, body
    r, reg = post(s, "/api/patients/register", {"phone": "9845012345", "name": "Asha Kumari", "ageYears": 34,
                                                "sex": "female"}, owner)
    assert r.status == 200, reg
    # The A4 bill's square of 11 mm and the letterhead's of 13 mm, the logo as wide as the box.
    for path, box in [(f"/api/print/invoice/{reg['invoice']['id']}.pdf?paper=a4", 11),
                      (f"/api/print/patient/{reg['patient']['id']}.pdf", 13)]:
        r, data = s.request("GET", path, headers={"Cookie": "sorvantile_session=" + owner})
        assert r.status == 200, data
        sizes = drawn(data)
        assert len(sizes) == 1, (path, sizes)
        (w, h), = sizes
        assert abs(w - box) < 0.1 and abs(h - box * 300 / 800) < 0.1, (path, w, h)


def fonts_and_images(clinic, visit):
    r, body = post(clinic.server, f"/api/visits/{visit}/prescription/save", {}, clinic.owner)
    assert r.status == 200, body
    r, data = clinic.server.request("GET", f"/api/visits/{visit}/prescription/saved",
                                    headers={"Cookie": "sorvantile_session=" + clinic.owner})
    assert r.status == 200, data
    fonts = subprocess.run(["pdffonts", "-"], input=data, capture_output=True, check=True).stdout.decode()
    images = subprocess.run(["pdfimages", "-list", "-"], input=data, capture_output=True, check=True).stdout.decode()
    return fonts, len(images.strip().splitlines()) - 2


def test_the_saved_prescription_takes_its_page_set_up_from_the_letterhead(clinic):
    s, owner = clinic.server, clinic.owner
    _, visit, _ = seen_visit(clinic)
    with open(DEVANAGARI, "rb") as f:
        ttf = f.read()
    r, body_font = upload(s, owner, "Devanagari.ttf", ttf, "font")
    r, otf = upload(s, owner, "Devanagari.otf", ttf, "font")
    r, svg = upload(s, owner, "mark.svg", SVG)
    r, logo = upload(s, owner, "clinic.png", png(300, 100))
    r, got = get(s, "/api/branding", owner)
    default = got["letterheads"][0]

    def on(**changes):
        r, body = post(s, "/api/branding/letterheads", {**default, **changes}, owner)
        assert r.status == 200, body
        return fonts_and_images(clinic, visit)

    fonts, images = on(bodyFontId=body_font["id"], logoAssetId=logo["id"])
    assert "NotoSansDevanagari" in fonts and "Mono" in fonts, fonts
    assert images == 1
    fonts, images = on(bodyFontId=otf["id"], logoAssetId=svg["id"])
    assert "NotoSansDevanagari" not in fonts and "Mono" in fonts, fonts
    assert images == 0

    # A logo whose file is damaged draws nothing, and the prescription is still saved.
    path = clinic.run(f"SELECT path FROM brand_assets WHERE id = {logo['id']}")
    if not clinic.hosted:
        with open(path, "r+b") as f:
            f.seek(40)
            f.write(b"\0" * 64)
        fonts, images = on(logoAssetId=logo["id"])
        assert images == 0

    r, doc = get(s, f"/api/visits/{visit}/prescription?letterhead=abc", owner)
    assert (r.status, doc["letterhead"]["id"]) == (200, default["id"])
    for path, status, text in [("/api/visits/999999/prescription", 404, "That record no longer exists."),
                               ("/api/visits/x/prescription", 400, "That visit could not be identified.")]:
        r, body = get(s, path, owner)
        assert (r.status, body) == (status, {"error": text})


def test_hosted_requests_without_a_session_see_no_clinic(request):
    hosted = request.getfixturevalue("hosted_server")()
    clinic, _, token = hosted.clinic_with_owner()
    r, asset = upload(hosted.server, token, "l.png", png(10, 10))
    assert r.status == 200, asset
    r, got = get(hosted.server, "/api/branding")
    assert (r.status, got) == (200, {"identity": {"hospitalName": "", "shortName": "", "tagline": "", "accent": "teal",
                                                  "interfaceFont": "mono",
                                                  "creditLine": "Powered by Sorvantile · Halvorin"},
                                     "assets": [], "letterheads": []})
    r, data = fetch(hosted.server, asset["id"])
    assert (r.status, json.loads(data)) == (404, GONE)
    r, data = fetch(hosted.server, asset["id"], token)
    assert r.status == 200
