"""The registration desk end to end, on the clinic edition's SQLite file and on the hosted edition's
real PostgreSQL of scripts/pg: registering patients with today's visit, the refusals that store
nothing, finding a caller by phone, the live queue's event and desks registering at once."""
import asyncio
import datetime
import json
import re
import threading

import pytest
import websockets

from helpers import KOLKATA, Desk, get, import_done, owner_token, sqlite_scalar, starting_rows


MEENA = {"phone": "+91 98450-12345", "name": "Meena Iyer", "ageYears": 34, "sex": "female"}


@pytest.fixture(params=["sqlite", "postgres"])
def desk(request):
    if request.param == "sqlite":
        server = request.getfixturevalue("clinic")
        return Desk(server, owner_token(server), sqlite_scalar(server))
    h = request.getfixturevalue("hosted_server")()
    clinic, _, token = h.clinic_with_owner()
    h.sql(starting_rows(clinic))
    # Another clinic's rows are no concern of this one's register.
    other = h.clinic("Bela Clinic")
    h.sql(f"INSERT INTO patients (clinic_id, id, code, name, phone) VALUES ({other}, 9000, 'P-008999', 'Elsewhere', "
          f"'9845012345')")
    h.sql(import_done)
    return Desk(h.server, token, h.sql, clinic)


def test_registration_finds_or_adds_the_patient_and_refuses_what_it_cannot_store(desk):
    r, first = desk.register(MEENA)
    assert r.status == 200, first
    assert first["existingPatient"] is False
    assert first["patient"]["code"] == "P-000001"
    assert first["patient"]["phone"] == "9845012345"
    assert first["visit"]["status"] == "registered" and first["visit"]["kind"] == "op"
    assert first["invoice"]["visitId"] == first["visit"]["id"]

    r, again = desk.register({"phone": "098450 12345", "name": "Someone Else"})
    assert r.status == 200, again
    assert again["existingPatient"] is True
    assert again["patient"]["id"] == first["patient"]["id"]
    assert again["patient"]["name"] == "Meena Iyer" and again["patient"]["ageYears"] == 34
    assert desk.rows() == "1/2"

    tomorrow = (datetime.datetime.utcnow() + datetime.timedelta(days=2)).date().isoformat()
    refused = [
        ({"name": "   "}, "a patient needs a name"),
        ({"dateOfBirth": tomorrow}, "a date of birth is a day in the past"),
        ({"aadhaar": "2345 6789 0125"}, "that is not an Aadhaar number — it is 12 digits, as on the card; or leave it empty"),
        ({"language": "en"}, "the prescription cannot print in that language"),
    ]
    for change, sentence in refused:
        r, body = desk.register({"phone": "9000000001", "name": "Ravi", "whatsappConsent": True, **change})
        assert (r.status, body) == (400, {"error": sentence}), change
        assert desk.rows() == "1/2", change

    r, body = desk.register({"phone": "9000000002", "name": "Ravi", "aadhaar": "2345-6789-0124"})
    assert r.status == 200, body
    assert body["patient"]["aadhaarLast4"] == "0124"
    assert desk.scalar("SELECT aadhaar FROM patients WHERE {own} AND phone = '9000000002'") == "XXXXXXXX0124"

    r, body = desk.register({"phone": "", "name": "Unknown male", "casualty": True})
    assert r.status == 200, body
    assert "invoice" not in body and body["visit"]["status"] == "in_service" and body["visit"]["kind"] == "casualty"

    r, body = desk.register("{not json")
    assert (r.status, body) == (400, {"error": "That form could not be read."})


def test_the_registration_answer_is_the_patient_as_stored(desk):
    r, reg = desk.register({**MEENA, "address": "12 MG Road, Jayanagar", "bloodGroup": "B+",
                            "allergies": "penicillin", "whatsappConsent": True})
    assert r.status == 200, reg
    patient = reg["patient"]
    assert {k: patient.get(k) for k in ("name", "phone", "ageYears", "sex", "address", "bloodGroup", "allergies",
                                         "whatsappConsent")} == {
        "name": "Meena Iyer", "phone": "9845012345", "ageYears": 34, "sex": "female",
        "address": "12 MG Road, Jayanagar", "bloodGroup": "B+", "allergies": "penicillin", "whatsappConsent": True}
    # Its own row's time, in the clinic's zone.
    assert patient["createdAt"].endswith("+05:30"), patient
    created = datetime.datetime.strptime(patient["createdAt"][:19], "%Y-%m-%dT%H:%M:%S")
    assert abs(created - datetime.datetime.now(KOLKATA).replace(tzinfo=None)) < datetime.timedelta(minutes=2)

    # A returning patient's answer holds what this registration changed.
    r, again = desk.register({"phone": MEENA["phone"], "name": "Meena Iyer", "language": "hi",
                              "dateOfBirth": "1990-04-01"})
    assert r.status == 200, again
    assert (again["patient"]["language"], again["patient"]["dateOfBirth"], again["patient"]["address"]) == \
        ("hi", "1990-04-01", "12 MG Road, Jayanagar")
    assert again["patient"]["createdAt"] == patient["createdAt"]


def test_registration_bills_the_quoted_fees(desk):
    doctor = desk.add_doctor("Dr Rao")
    r, meena = desk.register({**MEENA, "doctorId": doctor})
    assert r.status == 200, meena
    bill = meena["invoice"]
    assert desk.billed(meena) == ["REG", "OPC-GEN"]
    assert bill["totalPaise"] == 40000 and bill["status"] == "pending_payment" and bill["till"] == "reception"
    assert re.fullmatch(r"IN-\d{17}", bill["number"]), bill["number"]
    # The visit waits for its bill to be paid before it gets a token.
    assert "token" not in meena["visit"]
    assert desk.scalar(f"SELECT COALESCE(token, 'none') FROM visits WHERE {{own}} AND id = {meena['visit']['id']}") == "none"

    r, body = desk.register({"phone": "9000000003", "name": "Ravi", "doctorId": doctor, "specialist": True})
    assert r.status == 200, body
    assert desk.billed(body) == ["REG", "OPC-SPL"]

    # A review within the doctor's review days: the earlier visit had its token three days ago.
    review = desk.scalar("SELECT id FROM rate_items WHERE {own} AND code = 'OPC-REV'")
    desk.run(f"UPDATE staff SET review_item_id = {review}, review_days = 7 WHERE id = {doctor}")
    unseen = desk.billed(desk.register({"patientId": meena["patient"]["id"], "name": "Meena", "doctorId": doctor})[1])
    assert unseen == ["OPC-GEN"]  # a visit that never got a token makes no review
    seen = (datetime.date.fromisoformat(meena["visit"]["tokenDate"]) - datetime.timedelta(days=3)).isoformat()
    desk.run(f"UPDATE visits SET token = 'T-001', token_date = '{seen}' WHERE id = {meena['visit']['id']}")
    again = {"patientId": meena["patient"]["id"], "name": "Meena", "doctorId": doctor}
    r, body = desk.register(again)
    assert r.status == 200, body
    assert desk.billed(body) == ["OPC-REV"] and body["invoice"]["totalPaise"] == 15000
    assert desk.billed(desk.register({**again, "newConsultation": True})[1]) == ["OPC-GEN"]

    # A retired registration fee is left out.
    desk.run("UPDATE rate_items SET active = 0 WHERE code = 'REG'")
    r, body = desk.register({"phone": "9000000004", "name": "Kabir"})
    assert r.status == 200, body
    assert desk.billed(body) == ["OPC-GEN"] and body["invoice"]["totalPaise"] == 30000


def test_by_phone_answers_the_patient_or_null(desk):
    r, body = desk.by_phone("9845012345")
    assert (r.status, body) == (200, {"patient": None})
    assert desk.register(MEENA)[0].status == 200
    r, body = desk.by_phone("+91 98450 12345")
    assert r.status == 200 and body["patient"]["name"] == "Meena Iyer"
    r, body = desk.by_phone("")
    assert (r.status, body) == (200, {"patient": None})
    assert get(desk.server, "/api/patients/by-phone?phone=1")[0].status == 401


def test_the_queue_screens_hear_of_each_registration(desk):
    s = desk.server

    async def run():
        async with websockets.connect(f"ws://{s.host}:{s.port}/api/ws", compression=None,
                                      extra_headers={"Cookie": "sorvantile_session=" + desk.token}) as ws:
            r, body = await asyncio.to_thread(desk.register, MEENA)
            assert r.status == 200, body
            # The visit's bill waits at the till, then the queue screens refresh.
            bill = json.loads(await asyncio.wait_for(ws.recv(), 10))
            assert (bill["topic"], bill["kind"]) == ("billing", "invoice_pending")
            assert bill["payload"]["invoiceId"] == body["invoice"]["id"]
            event = json.loads(await asyncio.wait_for(ws.recv(), 10))
            assert (event["topic"], event["kind"]) == ("tokens", "visit_registered")
            assert "payload" not in event

    asyncio.run(run())


def test_codes_follow_the_highest_id_and_eight_desks_at_once_get_eight(desk):
    desk.add_patient(2417, "P-000050", "Old record")
    r, body = desk.register(MEENA)
    assert r.status == 200, body
    assert body["patient"]["code"] == "P-002418"

    results = [None] * 8

    def one(i):
        results[i] = desk.register({"phone": f"98000000{i:02d}", "name": f"Desk {i}"})

    threads = [threading.Thread(target=one, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert [r.status for r, _ in results] == [200] * 8, [b for _, b in results]
    codes = {b["patient"]["code"] for _, b in results}
    assert len(codes) == 8
    assert desk.rows() == "10/9"
