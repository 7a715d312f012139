"""Password reset links in the hosted edition, end to end: the forgot-password answer, the mail as a
real SMTP server (aiosmtpd) receives it, setting the password once, expiry under a moved clock
(libfaketime), the three-link limit, and mail that must not go out in clear."""
import email
import email.header
import email.policy
import re
import time

from helpers import PUBLIC_HOST, cookie_of, faked, get, post

COMMON = {"message": "If that address has an account, a link to set a new password is on its way."}
LINK = re.compile(r"https://" + re.escape(PUBLIC_HOST) + r"/reset\?token=([A-Za-z0-9_-]{43})\r?\n")
RESET_BODY = ("{name},\n\nSomebody asked to set a new password for your Sorvantile account. If that was\n"
              "you, open this link within the hour:\n\n{link}\n\nIf it was not you, nothing has changed and you can "
              "ignore this. Your current\npassword still works.\n")


def forgot(server, address, headers=None):
    return post(server, "/api/auth/forgot-password", {"email": address}, headers=headers)


def reset(server, token, password):
    return post(server, "/api/auth/reset-password", {"token": token, "password": password})


def wait_for_log(server, pattern):
    """The one log line that matches, once it is written: reset mails go out after the answer."""
    lines = server.wait_for_log(pattern)
    assert len(lines) == 1, lines
    return lines


def parsed(message):
    return email.message_from_bytes(message["content"], policy=email.policy.compat32)


def token_of(message):
    m = LINK.search(message["content"].decode())
    assert m, message["content"]
    return m.group(1)


def test_a_reset_link_by_mail_sets_the_password_once(hosted_server, smtp_sink, mail_certs, clock_file):
    sink = smtp_sink(certs=mail_certs)
    env = sink.env(host="localhost", SORVANTILE_SMTP_USERNAME="mailer", SORVANTILE_SMTP_PASSWORD="mail secret",
                   SORVANTILE_SMTP_FROM_NAME="शर्मा क्लिनिक", SSL_CERT_FILE=mail_certs["ca"])
    env.update(faked(clock_file))
    h = hosted_server(env)
    s = h.server
    clinic = h.clinic()
    asha = h.person(clinic, "Asha Rao", "asha@example.in", "old password 1")
    h.person(clinic, "Gone", "gone@example.in", "old password 1", role="nurse", active=False)
    r, _ = post(s, "/api/auth/signin", {"email": "asha@example.in", "password": "old password 1"})
    old_session = cookie_of(r)

    # The same answer for nobody, an inactive person and a real one; only the real one gets mail.
    for address in ("nobody@example.in", "gone@example.in", " Asha@Example.in "):
        r, doc = forgot(s, address, {"Host": "evil.example", "X-Forwarded-Host": "evil.example"})
        assert (r.status, doc) == (200, COMMON), address
    messages = sink.wait_for_messages(1)
    time.sleep(0.3)
    assert len(messages) == 1
    m = messages[0]
    assert m["to"] == ["asha@example.in"] and m["from"] == "clinic@example.in"
    assert m["tls"], "the local server offered STARTTLS, so it was used"
    assert [e for e in sink.events if e[0] == "AUTH"] == [("AUTH", "PLAIN", b"mailer", True)]

    msg = parsed(m)
    assert msg["Subject"] == "Set a new Sorvantile password"
    assert msg["To"] == "asha@example.in"
    assert msg["Auto-Submitted"] == "auto-generated" and msg["X-Auto-Response-Suppress"] == "All"
    assert msg["Content-Type"] == "text/plain; charset=utf-8" and msg["MIME-Version"] == "1.0"
    raw_from = msg["From"]
    assert "=?UTF-8?q?" in raw_from and raw_from.endswith(" <clinic@example.in>"), raw_from
    name = str(email.header.make_header(email.header.decode_header(raw_from[: -len(" <clinic@example.in>")])))
    assert name == "शर्मा क्लिनिक"
    head, _, body = m["content"].partition(b"\r\n\r\n")
    assert b"\n" not in body.replace(b"\r\n", b"")  # CRLF line ends only
    token = token_of(m)
    link = f"https://{PUBLIC_HOST}/reset?token={token}"
    assert body.decode() == RESET_BODY.format(name="Asha Rao", link=link).replace("\n", "\r\n")
    assert not any(token in line for line in s.lines)
    assert h.sql("SELECT COUNT(*) FROM password_resets WHERE token_hash = encode(sha256(convert_to("
                 f"'{token}', 'UTF8')), 'hex') AND staff_id = {asha} AND used_at IS NULL") == "1"

    # Refusals before the link is touched.
    cases = [
        ({"token": "   ", "password": "new password 2"}, "That reset link is not valid."),
        ({"token": token, "password": "ninechars"}, "A password must be at least 10 characters."),
        ({"token": token, "password": "नौअक्षरकाशब्द"[:9]}, "A password must be at least 10 characters."),
        ({"token": "x" * 43, "password": "new password 2"}, "That reset link is not valid. Ask for a new one."),
        ("{", "That form could not be read."),
    ]
    for body_, text in cases:
        r, doc = post(s, "/api/auth/reset-password", body_)
        assert (r.status, doc) == (400, {"error": text}), body_

    # A token with blanks around it works, once; every session of the person ends.
    r, doc = reset(s, f"  {token}\n", "new password 2")
    assert (r.status, doc) == (200, {"message": "Your password is set. Sign in with it."})
    assert get(s, "/api/auth/me", old_session)[0].status == 401
    assert post(s, "/api/auth/signin", {"email": "asha@example.in", "password": "old password 1"})[0].status == 401
    assert post(s, "/api/auth/signin", {"email": "asha@example.in", "password": "new password 2"})[0].status == 200
    r, doc = reset(s, token, "third password 3")
    assert (r.status, doc) == (400, {"error": "That reset link has already been used."})

    # A fresh link, presented after its hour on the server's clock.
    assert forgot(s, "asha@example.in")[0].status == 200
    later = sink.wait_for_messages(2)[1]
    clock_file.write_text("+61m\n")
    r, doc = reset(s, token_of(later), "third password 3")
    assert (r.status, doc) == (400, {"error": "That reset link has expired. Ask for a new one."})
    assert not s.log_lines("level=ERROR")


def test_at_most_three_open_links_a_person(hosted_server, smtp_sink):
    sink = smtp_sink()
    h = hosted_server(sink.env())
    s = h.server
    clinic = h.clinic()
    h.person(clinic, "Asha", "asha@example.in", "old password 1")
    for _ in range(4):
        r, doc = forgot(s, "asha@example.in")
        assert (r.status, doc) == (200, COMMON)
    sink.wait_for_messages(3)
    time.sleep(0.5)
    assert len(sink.messages) == 3
    assert h.sql("SELECT COUNT(*) FROM password_resets") == "3"
    # Using one burns the others.
    tokens = [token_of(m) for m in sink.messages]
    assert reset(s, tokens[1], "new password 2")[0].status == 200
    for t in (tokens[0], tokens[2]):
        assert reset(s, t, "third password 3")[1] == {"error": "That reset link has already been used."}
    r, doc = forgot(s, "   ")
    assert (r.status, doc) == (400, {"error": "An email address is needed."})


def test_a_server_elsewhere_without_starttls_never_gets_the_password_or_the_link(hosted_server, smtp_sink):
    sink = smtp_sink("127.0.0.2")
    h = hosted_server(sink.env(SORVANTILE_SMTP_USERNAME="mailer", SORVANTILE_SMTP_PASSWORD="mail secret"))
    s = h.server
    h.person(h.clinic(), "Asha", "asha@example.in", "old password 1")
    r, doc = forgot(s, "asha@example.in")
    assert (r.status, doc) == (200, COMMON)
    errors = wait_for_log(s, 'level=ERROR msg="could not send a reset email"')
    assert "EHLO" in sink.verbs()  # it was reached, and left before anything else
    assert not any(v in sink.verbs() for v in ("AUTH", "MAIL", "RCPT")) and sink.messages == []
    assert len(errors) == 1 and "email=asha@example.in" in errors[0]
    assert "securing the mail session" in errors[0]
    assert "reset?token=" not in "\n".join(s.lines)


def test_a_plain_local_server_gets_the_message_in_clear(hosted_server, smtp_sink):
    sink = smtp_sink()
    h = hosted_server(sink.env())
    h.person(h.clinic(), "Asha", "asha@example.in", "old password 1")
    assert forgot(h.server, "asha@example.in")[0].status == 200
    (m,) = sink.wait_for_messages(1)
    assert not m["tls"]
    assert parsed(m)["From"] == "Sorvantile <clinic@example.in>"
    token_of(m)


def test_without_a_mail_server_the_log_notes_recipient_and_subject_only(hosted_server):
    h = hosted_server()
    h.person(h.clinic(), "Asha", "asha@example.in", "old password 1")
    r, doc = forgot(h.server, "asha@example.in")
    assert (r.status, doc) == (200, COMMON)
    lines = wait_for_log(h.server, "no mail server is configured, so this message was not sent")
    assert "level=WARN" in lines[0] and "to=asha@example.in" in lines[0]
    assert 'subject="Set a new Sorvantile password"' in lines[0]
    assert "reset?token=" not in "\n".join(h.server.lines)
