"""The clinic network over HTTPS with the clinic's own certificate authority."""
import http.client
import os
import ssl
import subprocess

from helpers import secure_port


def test_the_downloaded_authority_vouches_for_the_https_listener(fresh_server):
    s = fresh_server({"SORVANTILE_TLS_ADDR": "127.0.0.1:0"})
    port = secure_port(s)
    r, pem = s.request("GET", "/sorvantile-ca.crt")
    assert r.status == 200 and pem.startswith(b"-----BEGIN CERTIFICATE-----")
    ca = os.path.join(s.data, "downloaded-ca.crt")
    with open(ca, "wb") as f:
        f.write(pem)

    ctx = ssl.create_default_context(cafile=ca)
    conn = http.client.HTTPSConnection("localhost", port, context=ctx, timeout=10)
    conn.request("GET", "/api/health")
    resp = conn.getresponse()
    assert resp.status == 200 and b'"status":"ok"' in resp.read()
    conn.close()

    # TLS 1.1 is refused.
    old = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-tls1_1"],
                         input=b"", capture_output=True, timeout=20)
    assert old.returncode != 0

    text = subprocess.run(["openssl", "x509", "-noout", "-text", "-in", ca], capture_output=True, text=True,
                          check=True).stdout
    assert "CA:TRUE, pathlen:0" in text
    subject = subprocess.run(["openssl", "x509", "-noout", "-subject", "-nameopt", "utf8,sep_comma_plus", "-in", ca],
                             capture_output=True, text=True, check=True).stdout
    assert "CN=My Clinic — Sorvantile" in subject, subject  # a new clinic, not named yet


def test_with_https_off_nothing_listens_and_the_download_says_so(server):
    assert not server.log_lines(r'msg="serving securely"')
    r, body = server.request("GET", "/sorvantile-ca.crt")
    assert r.status == 404
