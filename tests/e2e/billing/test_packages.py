"""Packages end to end on both editions: the starting casualty packages, a health check's figures and code,
the shape and piece rules of a save, retiring and saving again, and codes under concurrent saves."""
import threading

import pytest

from helpers import get, owner_token, post, starting_rows


@pytest.fixture(params=["sqlite", "postgres"])
def desk(request):
    """(server, owner's session, rate-card id by code) of a clinic with the starting card."""
    if request.param == "sqlite":
        server = request.getfixturevalue("clinic")
        token = owner_token(server)
    else:
        hosted = request.getfixturevalue("hosted_server")()
        clinic, _, token = hosted.clinic_with_owner()
        hosted.sql(starting_rows(clinic))
        server = hosted.server
    r, body = get(server, "/api/rate-card", token)
    assert r.status == 200, body
    return server, token, {i["code"]: i["id"] for i in body["items"]}


def packages(server, token, query=""):
    r, body = get(server, "/api/packages" + query, token)
    assert r.status == 200, body
    return body["packages"]


def save(server, token, ids, pieces, **package):
    body = {"kind": "health_check", "name": "Check", "pricePaise": 100000}
    body.update(package)
    body["pieces"] = [{"rateItemId": ids[code], "qty": qty} for code, qty in pieces]
    return post(server, "/api/packages", body, token)


def test_the_starting_casualty_packages(desk):
    server, token, ids = desk
    listed = packages(server, token, "?kind=casualty")
    assert sorted(p["code"] for p in listed) == ["PKG-BITE", "PKG-BRN", "PKG-POI", "PKG-SUT"]
    assert [p["name"] for p in listed] == ["Burns dressing", "Dog bite", "Poisoning", "Wound suturing"]
    sut = next(p for p in listed if p["code"] == "PKG-SUT")
    assert sut["includes"] == ("Emergency attendance · Wound cleaning & debridement · Suturing × 4 · "
                               "Injection — IM × 2 · Nurse assistance · Suture — 3-0 nylon · Gauze, betadine, saline")
    assert (sut["pricePaise"], sut["savesPaise"], sut["alonePaise"]) == (0, 0, 80000 + 60000 + 4 * 20000 + 2 * 15000
                                                                          + 45000 + 21000 + 18000)
    assert packages(server, token) == []  # no health checks yet


def test_a_health_check_its_code_and_its_figures(desk):
    server, token, ids = desk
    r, body = save(server, token, ids, [("LAB-A1C", 3), ("LAB-LIP", 1), ("OPC-GEN", 1)], name=" Diabetes check ",
                   pricePaise=120000, instructions=" Come fasting, 10-12 hours ", includedDays=4)
    assert r.status == 200, body
    assert {k: body[k] for k in ("kind", "includedDays", "code", "name", "pricePaise", "instructions", "active",
                                 "alonePaise", "savesPaise", "includes")} == {
        "kind": "health_check", "includedDays": 0, "code": "HC-005", "name": "Diabetes check", "pricePaise": 120000,
        "instructions": "Come fasting, 10-12 hours", "active": True, "alonePaise": 155000, "savesPaise": 35000,
        "includes": "2 lab tests and a review"}
    assert [(p["name"], p["qty"], p["ratePaise"], p["routesTo"]) for p in body["pieces"]] == [
        ("HbA1c", 1, 55000, "lab"), ("Lipid Profile", 1, 70000, "lab"), ("OP consultation — General", 1, 30000, "doctor")]
    assert packages(server, token) == [body]

    # A stay package keeps its quantities and days; the next code counts every package so far.
    r, stay = save(server, token, ids, [("PRC-IVF", 3)], kind="stay", name="Two-day stay", includedDays=2)
    assert r.status == 200, stay
    assert (stay["code"], stay["includedDays"], stay["pieces"][0]["qty"]) == ("SP-006", 2, 3)
    assert packages(server, token, "?kind=stay") == [stay]

    # A retired rate-card item shows as such in the package.
    assert post(server, f"/api/rate-card/{ids['LAB-LIP']}/retire", {}, token)[0].status == 200
    assert [p.get("retired", False) for p in packages(server, token)[0]["pieces"]] == [False, True, False]


def test_what_a_package_may_be_made_of(desk):
    server, token, ids = desk
    shape = "a package needs a name, a price and at least two things in it"
    services = "a package is built from services on the rate card — not medicines, stock or open-priced charges"
    casualty = ("a casualty package is built from what the rate card bills — not the custom charge, outside advice "
                "or a bed")
    cases = [
        ({}, [("LAB-A1C", 1)], shape),
        ({}, [("LAB-A1C", 1), ("LAB-A1C", 2)], shape),
        ({"name": "  "}, [("LAB-A1C", 1), ("LAB-LIP", 1)], shape),
        ({"pricePaise": 0}, [("LAB-A1C", 1), ("LAB-LIP", 1)], shape),
        ({"kind": "stay", "includedDays": -1}, [("PRC-IVF", 1)], shape),
        ({}, [("LAB-A1C", 1), ("OPN-CUS", 1)], services),
        ({}, [("LAB-A1C", 1), ("CON-DRS", 1)], services),
        ({"kind": "casualty"}, [("EMG-ATT", 1), ("EXT-XRY", 1)], casualty),
        ({"kind": "casualty"}, [("EMG-ATT", 1), ("OPN-CUS", 1)], casualty),
    ]
    for package, pieces, text in cases:
        r, body = save(server, token, ids, pieces, **package)
        assert (r.status, body) == (400, {"error": text}), (package, pieces)
    r, body = post(server, "/api/packages", "[1, 2", token)
    assert (r.status, body) == (400, {"error": "That package could not be read."})
    assert packages(server, token) == [] and packages(server, token, "?kind=stay") == []
    assert len(packages(server, token, "?kind=casualty")) == 4

    # A casualty package may hold a consumable; its price and instructions are dropped.
    r, body = save(server, token, ids, [("EMG-ATT", 1), ("CON-DRS", 2)], kind="casualty", pricePaise=5000,
                   instructions="Bring the dog's papers")
    assert r.status == 200, body
    assert (body["code"], body["pricePaise"], body["instructions"], body["savesPaise"]) == ("CP-005", 0, "", 0)
    assert body["includes"] == "Emergency attendance · Gauze, betadine, saline × 2"


def test_retiring_and_saving_again(desk):
    server, token, ids = desk
    pieces = [("LAB-BSF", 1), ("LAB-URE", 1)]
    r, made = save(server, token, ids, pieces, name="Sugar and urine", pricePaise=20000)
    assert r.status == 200, made
    assert post(server, f"/api/packages/{made['id']}/retire", {}, token)[1] == {"ok": True}
    assert packages(server, token) == []
    assert [p["active"] for p in packages(server, token, "?retired=1")] == [False]

    r, body = save(server, token, ids, pieces, id=made["id"], kind="stay", name="Sugar and urine")
    assert (r.status, body) == (404, {"error": "That record no longer exists."})
    r, body = save(server, token, ids, pieces + [("OPC-REV", 1)], id=made["id"], name="Sugar, urine, review",
                   pricePaise=25000)
    assert r.status == 200, body
    assert (body["code"], body["active"], body["includes"]) == (made["code"], True, "2 lab tests and a review")
    assert packages(server, token) == [body]

    for path, status, text in [("/api/packages/999999/retire", 404, "That record no longer exists."),
                               ("/api/packages/x1/retire", 400, "That package could not be identified.")]:
        r, body = post(server, path, {}, token)
        assert (r.status, body) == (status, {"error": text})


def test_packages_saved_at_once_get_distinct_codes(desk):
    server, token, ids = desk
    answers = []
    start = threading.Barrier(8)

    def create(n):
        start.wait()
        answers.append(save(server, token, ids, [("LAB-BSF", 1), ("LAB-BSR", 1)], name=f"Sugar {n}"))

    threads = [threading.Thread(target=create, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert [r.status for r, _ in answers] == [200] * 8, [b for _, b in answers]
    assert sorted(b["code"] for _, b in answers) == [f"HC-{n:03d}" for n in range(5, 13)]
