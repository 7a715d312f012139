"""What a request's texts may hold, on both editions: no control character but tab and line feed, at most
200 characters in a one-line member and 10,000 in free text, each refusal a 400 that says why and names the
member; and a name holding a Unicode noncharacter, which may be stored, still prints."""
import subprocess

from helpers import get, post

UNSTORABLE = "That text holds a character that cannot be stored."


def registered(desk, **patient):
    return desk.register({"phone": "9000000001", "name": "Ravi", **patient})


def test_control_characters_are_refused_and_nothing_is_stored(desk):
    for name in ["Ravi\u0000", "Ra\u0001vi", "Ravi\r", "\u001b[31mRavi", "Ravi\u007f\u001f"]:
        r, body = registered(desk, name=name)
        assert (r.status, body) == (400, {"error": UNSTORABLE}), repr(name)
    # In a list and deep in a record the same: a bill line's description.
    r, body = post(desk.server, "/api/billing/invoices", {"patientId": 1, "lines": [
        {"description": "Dressing\u0000", "unitPricePaise": 100}]}, desk.token)
    assert (r.status, body) == (400, {"error": UNSTORABLE})
    assert desk.rows() == "0/0"

    # Tab and line feed are text.
    r, body = registered(desk, address="12 MG Road\n\tJayanagar")
    assert r.status == 200, body
    assert desk.scalar("SELECT address FROM patients WHERE {own}") == "12 MG Road\n\tJayanagar"


def test_texts_have_a_length_named_by_their_member(desk):
    # Characters are counted, not bytes: 200 in Devanagari are 600 bytes and fit.
    r, body = registered(desk, name="र" * 200, address="a" * 10_000)
    assert r.status == 200, body
    refused = [
        ({"name": "a" * 201}, '"name" should be at most 200 characters long'),
        ({"name": "र" * 201}, '"name" should be at most 200 characters long'),
        ({"name": "a" * 1_000_000}, '"name" should be at most 200 characters long'),
        ({"address": "a" * 10_001}, '"address" should be at most 10,000 characters long'),
        ({"referral": {"cameThrough": "doctor", "referrerName": "b" * 300}},
         '"referral.referrerName" should be at most 200 characters long'),
    ]
    for change, sentence in refused:
        r, body = registered(desk, phone="9000000002", **change)
        assert (r.status, body) == (400, {"error": sentence}), sentence
    assert desk.rows() == "1/1"

    # A route that reads its body inside its own answer words it the same.
    r, body = post(desk.server, "/api/billing/invoices", {"patientId": body_patient(desk), "lines": [
        {"description": "d" * 201, "unitPricePaise": 100}]}, desk.token)
    assert (r.status, body) == (400, {"error": '"lines[0].description" should be at most 200 characters long'})


def body_patient(desk):
    return int(desk.scalar("SELECT MIN(id) FROM patients WHERE {own}"))


def test_a_name_with_a_noncharacter_prints(desk, tmp_path):
    # Valid UTF-8 that no font draws: the token slip draws the rest of the name around it.
    r, reg = registered(desk, name="Ravi \uffff\ufdd0\U0010ffff Kumar")
    assert r.status == 200, reg
    visit = reg["visit"]["id"]
    r, body = desk.server.request("GET", f"/api/print/token/{visit}.pdf",
                                  headers={"Cookie": "sorvantile_session=" + desk.token})
    assert r.status == 200 and body.startswith(b"%PDF"), body[:200]
    path = tmp_path / "token.pdf"
    path.write_bytes(body)
    text = subprocess.run(["pdftotext", str(path), "-"], capture_output=True, text=True, check=True).stdout
    assert "Ravi" in text and "Kumar" in text, text
    r, body = get(desk.server, f"/api/patients/{reg['patient']['id']}", desk.token)
    assert r.status == 200 and body["patient"]["name"] == "Ravi \uffff\ufdd0\U0010ffff Kumar", body
