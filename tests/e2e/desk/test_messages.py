"""Message settings end to end on both editions: the defaults and the numbered templates, what a save
refuses, and the access token, which is never sent back, is stored only sealed, and under another
server key reads as none."""
import os
import stat

import pytest

from helpers import clinic_db, get, owner_token, post

KEY_A, KEY_B = "a1" * 32, "b2" * 32


def settings(server, token):
    r, body = get(server, "/api/messages/settings", token)
    assert r.status == 200, body
    return body


def page(server, session, **changes):
    """The settings page as the server shows it, with changes, ready to send back."""
    s = settings(server, session)["settings"]
    s.update(changes)
    return s


@pytest.fixture(params=["sqlite", "postgres"])
def desk(request):
    """(server, owner's session, the stored value of a setting) on either database."""
    if request.param == "sqlite":
        server = request.getfixturevalue("clinic")

        def stored(key):
            with clinic_db(server) as conn:
                row = conn.execute("SELECT value FROM settings WHERE key = ?", (key,)).fetchone()
            return row and row[0]
        return server, owner_token(server), stored
    hosted = request.getfixturevalue("hosted_server")({"SORVANTILE_SECRET_KEY": KEY_A})
    clinic, _, token = hosted.clinic_with_owner()
    return hosted.server, token, lambda key: hosted.sql(
        f"SELECT value FROM settings WHERE clinic_id = {clinic} AND key = '{key}'")


def test_the_defaults_and_their_templates(desk):
    server, token, _ = desk
    body = settings(server, token)
    s = body["settings"]
    assert list(s) == ["mode", "phoneNumberId", "hasToken", "language", "callbackPhone", "appointment", "followUp",
                       "report", "vaccine", "notice", "stayTotal", "healthCheck"]
    assert (s["mode"], s["hasToken"], s["language"], s["phoneNumberId"]) == ("link", False, "en", "")
    assert [k for k in ["appointment", "followUp", "report", "vaccine", "notice", "stayTotal", "healthCheck"]
            if not s[k]["on"]] == ["report"]
    assert s["followUp"]["template"] == "follow_up_due"
    assert sorted(body["templates"]) == sorted(["appointment", "health_check", "follow_up", "report", "vaccine",
                                                "notice", "stay_total"])
    assert body["templates"]["follow_up"] == ("Hello {{1}}, this is {{2}}. {{3}} asked to see you again around {{4}}. "
                                              "Please call {{5}} to book a time.")


def test_what_a_save_refuses(desk):
    server, token, stored = desk
    cases = [
        (page(server, token, mode="whatsapp"), "messages go by link or automatically"),
        (page(server, token, mode="cloud", phoneNumberId="1234"),
         "automatic sending needs the WhatsApp Business phone number ID and its access token"),
        (page(server, token, mode="cloud", token="EAAG-secret"),
         "automatic sending needs the WhatsApp Business phone number ID and its access token"),
        (page(server, token, notice={"on": True, "wording": "Dear {Patient}, {notice}", "template": "n"}),
         "the wording uses a blank the app does not know: {Patient}"),
    ]
    for body, error in cases:
        r, answer = post(server, "/api/messages/settings", body, token)
        assert (r.status, answer) == (400, {"error": error})
    assert stored("messages.mode") is None or stored("messages.mode") == ""
    r, answer = post(server, "/api/messages/settings", "{", token)
    assert (r.status, answer) == (400, {"error": "Those settings could not be read."})

    # A member left out is empty or off; blanks with spaces in them are text.
    r, answer = post(server, "/api/messages/settings",
                     {"mode": "link", "appointment": {"on": True, "wording": "Hi { Patient } {date}"}}, token)
    assert (r.status, answer) == (200, {"ok": True})
    s = settings(server, token)["settings"]
    assert s["appointment"] == {"on": True, "wording": "Hi { Patient } {date}", "template": ""}
    assert s["followUp"] == {"on": False, "wording": "", "template": ""}


def test_the_token_is_never_shown_and_stored_only_sealed(desk):
    server, token, stored = desk
    secret = "EAAGsecretTOKEN0123456789"
    r, answer = post(server, "/api/messages/settings",
                     page(server, token, mode="cloud", phoneNumberId="1234", token=f" {secret} "), token)
    assert (r.status, answer) == (200, {"ok": True})
    s = settings(server, token)["settings"]
    assert "token" not in s and s["hasToken"] is True and s["mode"] == "cloud"
    assert secret not in stored("messages.token")

    # Sent back without a token (as the page always is), the stored token stays.
    r, answer = post(server, "/api/messages/settings", page(server, token, phoneNumberId="5678"), token)
    assert (r.status, answer) == (200, {"ok": True})
    s = settings(server, token)["settings"]
    assert (s["hasToken"], s["phoneNumberId"]) == (True, "5678")


def test_the_clinic_edition_keeps_its_key_in_a_private_file_outside_the_backup(clinic):
    token = owner_token(clinic)
    secret = "EAAGsecretTOKEN0123456789"
    r, _ = post(clinic, "/api/messages/settings", page(clinic, token, mode="cloud", phoneNumberId="1", token=secret),
                token)
    assert r.status == 200
    key = os.path.join(clinic.data, "secret.key")
    assert stat.S_IMODE(os.stat(key).st_mode) == 0o600
    with clinic_db(clinic) as conn:
        conn.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    for name in os.listdir(clinic.data):
        if name.startswith("sorvantile.db"):
            with open(os.path.join(clinic.data, name), "rb") as f:
                assert secret.encode() not in f.read(), name


def test_a_token_sealed_under_another_key_reads_as_none(hosted_server):
    first = hosted_server({"SORVANTILE_SECRET_KEY": KEY_A})
    clinic, _, token = first.clinic_with_owner()
    r, _ = post(first.server, "/api/messages/settings",
                page(first.server, token, mode="cloud", phoneNumberId="1", token="EAAG-one"), token)
    assert r.status == 200
    first.server.stop()

    second = hosted_server({"SORVANTILE_SECRET_KEY": KEY_B})
    r, body = post(second.server, "/api/auth/signin", {"email": "asha@example.in", "password": "a long password"})
    token = r.getheader("Set-Cookie").split(";")[0].split("=", 1)[1]
    assert settings(second.server, token)["settings"]["hasToken"] is False
    assert second.server.wait_for_log(r"level=WARN .*access token")
    r, answer = post(second.server, "/api/messages/settings", page(second.server, token), token)
    assert (r.status, answer) == (400, {"error": "automatic sending needs the WhatsApp Business phone number ID "
                                                 "and its access token"})

    # A key that is no 256-bit key stops the start with the reason.
    with pytest.raises(AssertionError):
        hosted_server({"SORVANTILE_SECRET_KEY": "short"})
