"""A patient's answer on WhatsApp messages recorded at the desk, on both editions: agreeing keeps the first
agreement, withdrawing clears it, and only a patient who exists has an answer."""
import pytest

from helpers import clinic_db, get, owner_token, post, starting_rows


@pytest.fixture(params=["sqlite", "postgres"])
def desk(request):
    """(server, owner's session, a statement's one value or None) on either database."""
    if request.param == "sqlite":
        server = request.getfixturevalue("clinic")

        def sql(text):
            with clinic_db(server) as conn:
                row = conn.execute(text).fetchone()
            return row[0] if row else None
        return server, owner_token(server), sql
    hosted = request.getfixturevalue("hosted_server")()
    clinic, _, token = hosted.clinic_with_owner()
    hosted.sql(starting_rows(clinic))
    return hosted.server, token, lambda text: hosted.sql(text) or None


def test_consent_is_recorded_and_withdrawn(desk):
    server, token, sql = desk
    r, body = post(server, "/api/patients/register", {"phone": "9845012345", "name": "Meena Iyer"}, token)
    assert r.status == 200, body
    patient = body["patient"]["id"]

    def agreed(who):
        return sql(f"SELECT whatsapp_consent_at FROM patients WHERE id = {who}")
    assert agreed(patient) is None

    def answer(agree, who=patient):
        return post(server, f"/api/patients/{who}/whatsapp-consent", {"agree": agree}, token)

    assert answer(True)[1] == {"ok": True}
    assert agreed(patient)
    assert get(server, "/api/patients/by-phone?phone=9845012345", token)[1]["patient"]["whatsappConsent"] is True
    # Agreeing again keeps the first agreement's time.
    sql(f"UPDATE patients SET whatsapp_consent_at = '2024-01-02 03:04:05' WHERE id = {patient}")
    first = agreed(patient)
    assert answer(True)[1] == {"ok": True} and agreed(patient) == first
    assert answer(False)[1] == {"ok": True} and agreed(patient) is None
    assert get(server, "/api/patients/by-phone?phone=9845012345", token)[1]["patient"]["whatsappConsent"] is False

    for who in [0, patient + 1000]:
        r, body = answer(True, who)
        assert (r.status, body) == (404, {"error": "That record no longer exists."}), who
    for path in ["/api/patients/x/whatsapp-consent", "/api/patients/1.5/whatsapp-consent"]:
        r, body = post(server, path, {"agree": True}, token)
        assert (r.status, body) == (400, {"error": "That patient could not be identified."}), path
    for bad in ["{", {}, {"agree": "yes"}, {"agree": None}]:
        r, body = post(server, f"/api/patients/{patient}/whatsapp-consent", bad, token)
        assert (r.status, body) == (400, {"error": "That answer could not be read."}), bad
    assert agreed(patient) is None
