"""The rate card end to end on both editions: the starting card, saving with its normalising and its
refusals, the one-writer code rule under a race, the price history, retiring and restoring."""
import threading

import pytest

from helpers import get, owner_token, post, starting_rows


@pytest.fixture(params=["sqlite", "postgres"])
def desk(request):
    """(server, owner's session) of a clinic with the starting card, on either database."""
    if request.param == "sqlite":
        server = request.getfixturevalue("clinic")
        return server, owner_token(server)
    hosted = request.getfixturevalue("hosted_server")()
    clinic, _, token = hosted.clinic_with_owner()
    hosted.sql(starting_rows(clinic))
    return hosted.server, token


def card(server, token, query=""):
    r, body = get(server, "/api/rate-card" + query, token)
    assert r.status == 200, body
    return body["items"]


def by_code(server, token, code):
    return next(i for i in card(server, token, "?retired=1") if i["code"] == code)


def save(server, token, **item):
    body = {"category": "procedure", "routesTo": "nurse", "resultType": "none", "ratePaise": 1000}
    body.update(item)
    return post(server, "/api/rate-card", body, token)


def test_the_starting_card(desk):
    server, token = desk
    items = card(server, token)
    assert len(items) == 30
    assert [(i["category"], i["name"]) for i in items] == sorted((i["category"], i["name"]) for i in items)
    assert by_code(server, token, "LAB-A1C") == {
        "id": by_code(server, token, "LAB-A1C")["id"], "code": "LAB-A1C", "name": "HbA1c", "category": "lab",
        "routesTo": "lab", "resultType": "number", "unit": "%", "refLow": 4.0, "refHigh": 5.6, "panicLow": None,
        "panicHigh": None, "ratePaise": 55000,
        "isOpenPrice": False, "gstRateBp": 0, "active": True, "reportedBy": "radiologist", "tube": "edta"}
    sut = by_code(server, token, "CON-SUT")
    assert (sut["gstRateBp"], sut["hsn"], sut["routesTo"]) == (1200, "3006", "stock")
    assert by_code(server, token, "OPN-CUS")["isOpenPrice"] is True
    assert by_code(server, token, "EMG-SUT")["perUnitLabel"] == "per stitch"


def test_codes_are_upper_cased_and_unique_among_every_item(desk):
    server, token = desk
    r, body = save(server, token, code=" lab-xyz ", name=" Xyz panel ", category="lab", routesTo="lab")
    assert (r.status, body) == (200, {"ok": True})
    item = by_code(server, token, "LAB-XYZ")
    assert item["name"] == "Xyz panel"
    assert post(server, f"/api/rate-card/{item['id']}/retire", {}, token)[0].status == 200
    for code, shown in [("Lab-Xyz", "LAB-XYZ"), ("lab-cbc", "LAB-CBC")]:
        r, body = save(server, token, code=code, name="Again")
        assert (r.status, body) == (409, {"error": f"Another item already uses the code {shown}."})
    # An update keeps the code it has.
    r, _ = save(server, token, id=item["id"], code="OTHER", name="Xyz panel", category="lab", routesTo="lab")
    assert r.status == 200
    assert by_code(server, token, "LAB-XYZ")["id"] == item["id"]


def test_desks_racing_for_one_new_code_get_one_item_and_the_duplicate_answer(desk):
    server, token = desk
    answers = []
    start = threading.Barrier(8)

    def create():
        start.wait()
        r, body = save(server, token, code="PRC-RACE", name="Race")
        answers.append((r.status, body))

    threads = [threading.Thread(target=create) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(s for s, _ in answers) == [200] + [409] * 7, answers
    assert all(b == {"error": "Another item already uses the code PRC-RACE."} for s, b in answers if s == 409)
    assert sum(i["code"] == "PRC-RACE" for i in card(server, token)) == 1


def test_a_price_change_keeps_the_price_it_replaced(desk):
    server, token = desk
    assert save(server, token, code="PRC-HIS", name="Dressing", ratePaise=30000)[0].status == 200
    item = by_code(server, token, "PRC-HIS")
    r, body = get(server, f"/api/rate-card/{item['id']}/history", token)
    assert (r.status, body) == (200, {"name": "Dressing", "currentPaise": 30000, "changes": []})
    for _ in range(2):
        assert save(server, token, id=item["id"], name="Dressing", ratePaise=35000)[0].status == 200
    r, body = get(server, f"/api/rate-card/{item['id']}/history", token)
    assert r.status == 200
    assert (body["currentPaise"], [c["ratePaise"] for c in body["changes"]]) == (35000, [30000])
    owners = [p["name"] for p in get(server, "/api/staff", token)[1]["staff"] if p["role"] == "owner"]
    assert [body["changes"][0]["by"]] == owners and body["changes"][0]["when"]

    assert get(server, "/api/rate-card/999999/history", token)[1] == {"error": "That item no longer exists."}
    assert get(server, "/api/rate-card/x/history", token)[1] == {"error": "That item could not be identified."}


def test_what_a_kind_cannot_carry_is_dropped(desk):
    server, token = desk
    cases = [
        # (sent, what is stored of it)
        ({"code": "PRC-GST", "gstRateBp": 1200, "hsn": "3006"}, {"gstRateBp": 0}),
        ({"code": "CON-GST", "category": "consumable", "routesTo": "stock", "gstRateBp": 1200, "hsn": " 3005 "},
         {"gstRateBp": 1200, "hsn": "3005"}),
        ({"code": "IMG-USG", "category": "procedure", "modality": "usg", "reportedBy": "ordering"},
         {"modality": "usg", "reportedBy": "radiologist", "routesTo": "none"}),
        ({"code": "IMG-XRY", "category": "procedure", "routesTo": "nurse", "modality": "xray", "reportedBy": "ordering"},
         {"modality": "xray", "reportedBy": "ordering", "routesTo": "none"}),
        ({"code": "PRC-RPT", "reportedBy": "ordering"}, {"reportedBy": "radiologist"}),
        ({"code": "PRC-TUB", "tube": "edta"}, {"tube": ""}),
        ({"code": "LAB-TUB", "category": "lab", "routesTo": "lab", "tube": ""}, {"tube": ""}),
        ({"code": "LAB-MUL", "category": "lab", "routesTo": "lab", "resultType": "multi", "refLow": 1, "refHigh": 2},
         {"resultType": "multi"}),
        ({"code": "LAB-NUM", "category": "lab", "routesTo": "lab", "resultType": "number", "unit": " mg/dL ",
          "refLow": 1.5, "refHigh": 2}, {"refLow": 1.5, "refHigh": 2.0, "unit": "mg/dL"}),
    ]
    for sent, stored in cases:
        r, body = save(server, token, name="Item", **sent)
        assert (r.status, body) == (200, {"ok": True}), sent
        item = by_code(server, token, sent["code"])
        for key, value in stored.items():
            assert item.get(key, "") == value, (sent, item)
        if "refLow" not in stored:
            assert "refLow" not in item and "refHigh" not in item, item
        if "hsn" not in stored:
            assert "hsn" not in item, item


def test_a_save_that_breaks_a_rule_stores_nothing(desk):
    server, token = desk
    before = card(server, token, "?retired=1")
    cases = [
        ({"code": "A-1", "name": "  "}, 400, "An item needs a name."),
        ({"code": "A-1", "name": "A", "category": "toys"}, 400, "That is not a category the clinic bills under."),
        ({"code": "A-1", "name": "A", "category": ""}, 400, "That is not a category the clinic bills under."),
        ({"code": "A-1", "name": "A", "routesTo": "ward"}, 400, "That is not a queue an item can be sent to."),
        ({"code": "A-1", "name": "A", "resultType": "graph"}, 400, "That is not a way of recording a result."),
        ({"code": "A-1", "name": "A", "ratePaise": -1}, 400, "A price cannot be negative."),
        ({"code": "A-1", "name": "A", "category": "consumable", "routesTo": "stock", "gstRateBp": -5}, 400,
         "A GST rate cannot be negative."),
        ({"code": "A-1", "name": "A", "category": "lab", "routesTo": "lab", "tube": "jar"}, 400,
         "That is not a tube the lab draws into."),
        ({"code": "A-1", "name": "A", "modality": "mri"}, 400, "An item is an X-ray, an ultrasound, or neither."),
        ({"code": "A-1", "name": "A", "category": "outside", "routesTo": "prints_only", "modality": "xray"}, 400,
         "An X-ray or scan the clinic does itself is not an outside test."),
        ({"code": "  ", "name": "A"}, 400, "A new item needs a code."),
        ({"id": 999999, "name": "A"}, 404, "That item no longer exists."),
        ({"code": "A-1", "name": "A", "ratePaise": "ten"}, 400, "That item could not be read."),
    ]
    for body, status, text in cases:
        r, answer = save(server, token, **body)
        assert (r.status, answer) == (status, {"error": text}), body
    r, answer = post(server, "/api/rate-card", "{not json", token)
    assert (r.status, answer) == (400, {"error": "That item could not be read."})
    assert card(server, token, "?retired=1") == before


def test_retiring_and_restoring(desk):
    server, token = desk
    item = by_code(server, token, "PRC-NEB")
    retire = f"/api/rate-card/{item['id']}/retire"
    restore = f"/api/rate-card/{item['id']}/restore"
    r, body = post(server, restore, {}, token)
    assert (r.status, body) == (404, {"error": "That record no longer exists."})
    assert post(server, retire, {}, token)[1] == {"ok": True}
    assert post(server, "/api/rate-card/999999/retire", {}, token)[1] == {"error": "That record no longer exists."}
    assert post(server, "/api/rate-card/abc/retire", {}, token)[1] == {"error": "That item could not be identified."}

    assert "PRC-NEB" not in {i["code"] for i in card(server, token, "?retired=true")}
    listed = {i["code"]: i for i in card(server, token, "?retired=1")}
    assert listed["PRC-NEB"]["active"] is False and listed["PRC-NEB"]["retiredAt"]
    # A retired item can still be changed.
    assert save(server, token, id=item["id"], name="Nebulisation", ratePaise=21000)[0].status == 200

    assert post(server, restore, {}, token)[1] == {"ok": True}
    again = by_code(server, token, "PRC-NEB")
    assert again["active"] is True and "retiredAt" not in again and again["ratePaise"] == 21000
