"""The signed-in profile's parts that other subsystems own, read in one statement: a table of what is stored
against the flags /api/auth/me answers, each part on and off, on the clinic edition's SQLite file and on the
hosted edition's PostgreSQL (each clinic seeing only its own)."""
import json

from helpers import clinic_db, get, owner_token, post

NOTICE = {"version": "99.0.0", "released": "2026-12-01", "notes": ["Faster bills"], "page": "https://example.in/99"}
OFFER = NOTICE
OLD = dict(NOTICE, version="0.0.1")


def flags(me):
    return {k: me[k] for k in ("hasWards", "receipts", "update", "abha", "scanShare")} | \
        {"wardEntry": "/ward" in [n["href"] for n in me["navigation"]]}


def want(wards=False, reception="slip", pharmacy="slip", update=None, abha=False, scan_share=False):
    return {"hasWards": wards, "receipts": {"reception": reception, "pharmacy": pharmacy}, "update": update,
            "abha": abha, "scanShare": scan_share, "wardEntry": wards}


def test_the_clinic_profile_by_the_table(clinic):
    token = owner_token(clinic)

    def stored(wards, settings):
        with clinic_db(clinic) as conn:
            conn.execute("DELETE FROM wards")
            conn.execute("DELETE FROM settings WHERE key LIKE 'receipt.%' OR key = 'update.latest' OR key LIKE 'abdm.%'")
            for closed in wards:
                conn.execute("INSERT INTO wards (name, closed_at) VALUES ('General', ?)",
                             ("2026-01-01 00:00:00" if closed else None,))
            conn.executemany("INSERT INTO settings (key, value) VALUES (?, ?)", settings.items())

    cases = [
        ([], {}, want()),
        ([False], {}, want(wards=True)),
        ([True], {}, want()),
        ([True, False], {"receipt.reception": "a4"}, want(wards=True, reception="a4")),
        ([], {"receipt.pharmacy": "ask", "receipt.reception": ""}, want(pharmacy="ask")),
        ([], {"update.latest": json.dumps(NOTICE)}, want(update=OFFER)),
        ([], {"update.latest": json.dumps(OLD)}, want()),
        ([], {"update.latest": "{not json"}, want()),
        # The clinic edition shows no ABDM service, whatever is stored.
        ([False], {"receipt.reception": "a4", "receipt.pharmacy": "a4", "update.latest": json.dumps(NOTICE),
                   "abdm.abha": "1", "abdm.scan_share": "1", "abdm.hfr_id": "IN1234567890"},
         want(wards=True, reception="a4", pharmacy="a4", update=OFFER)),
    ]
    for wards, settings, expected in cases:
        stored(wards, settings)
        r, me = get(clinic, "/api/auth/me", token)
        assert r.status == 200, me
        assert flags(me) == expected, (wards, settings)


def test_the_hosted_profile_by_the_table(hosted_server):
    h = hosted_server({"SORVANTILE_DEV": "1"})
    asha, _, token = h.clinic_with_owner("Asha Clinic", "asha@example.in")
    bina, _, other = h.clinic_with_owner("Bina Clinic", "bina@example.in")
    r, body = post(h.server, "/api/settings/abdm",
                   {"hfrId": "IN1234567890", "facilityName": "Asha Clinic", "relayUrl": "https://relay.test",
                    "relayKey": "relay-key-of-asha-7f3a91", "parts": {"abha": True, "scanShare": True},
                    "live": False}, token)
    assert r.status == 200, body
    sealed = h.sql(f"SELECT value FROM settings WHERE clinic_id = {asha} AND key = 'abdm.relay_key'")
    assert sealed and "relay-key-of-asha" not in sealed

    def stored(clinic, wards, settings):
        h.sql(f"DELETE FROM wards WHERE clinic_id = {clinic}")
        h.sql(f"DELETE FROM settings WHERE clinic_id = {clinic} AND (key LIKE 'receipt.%' OR key IN "
              "('abdm.abha', 'abdm.scan_share', 'abdm.hfr_id', 'abdm.relay_key'))")
        for closed in wards:
            h.sql(f"INSERT INTO wards (clinic_id, name, closed_at) VALUES ({clinic}, 'General', "
                  f"{'CURRENT_TIMESTAMP' if closed else 'NULL'})")
        for key, value in settings.items():
            value = sealed if value == "sealed" else value
            h.sql(f"INSERT INTO settings (clinic_id, key, value) VALUES ({clinic}, '{key}', '{value}')")

    relay = {"abdm.hfr_id": "IN1234567890", "abdm.relay_key": "sealed"}
    cases = [
        ([], {}, want()),
        ([False, True], {"receipt.pharmacy": "a4"}, want(wards=True, pharmacy="a4")),
        ([], {**relay, "abdm.abha": "1"}, want(abha=True)),
        ([], {**relay, "abdm.scan_share": "1"}, want(scan_share=True)),
        ([], {**relay, "abdm.abha": "1", "abdm.scan_share": "1", "receipt.reception": "ask"},
         want(reception="ask", abha=True, scan_share=True)),
        ([], {**relay, "abdm.abha": "0", "abdm.scan_share": "0"}, want()),
        # Without the facility ID, or with a key that does not open here, there is no relay to use.
        ([], {"abdm.relay_key": "sealed", "abdm.abha": "1", "abdm.scan_share": "1"}, want()),
        ([], {"abdm.hfr_id": "IN1234567890", "abdm.relay_key": "not a sealed key", "abdm.abha": "1",
              "abdm.scan_share": "1"}, want()),
        ([False], {"abdm.abha": "1", "abdm.scan_share": "1"}, want(wards=True)),
    ]
    # Bina's clinic holds the opposite of each row: none of it may show in Asha's profile, nor hers in Bina's.
    stored(bina, [False], {"receipt.reception": "a4", "receipt.pharmacy": "ask"})
    for wards, settings, expected in cases:
        stored(asha, wards, settings)
        r, me = get(h.server, "/api/auth/me", token)
        assert r.status == 200, me
        assert flags(me) == expected, (wards, settings)
        r, me = get(h.server, "/api/auth/me", other)
        assert flags(me) == want(wards=True, reception="a4", pharmacy="ask")
