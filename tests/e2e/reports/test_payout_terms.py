"""A consultant's payout terms over HTTP on both editions, the server's clock at noon on Tuesday 10 June
2025 in Kolkata: the default offered to a doctor without terms, versions saved and read back, every
refusal in its own sentence with nothing left behind, hostile paths and bodies, who may edit them,
and, hosted, one clinic's terms never seen from another."""
import datetime

import pytest

from helpers import KOLKATA, clinic_of, faked, get, owner_of, post

TODAY = "2025-06-10"
SHARE = "a share is up to 100%, a fixed fee is not negative, and each kind of work has one rule"
KIND = "that is not a kind of work a payout rule covers"
TWICE = "an item has one rule"
START = "a change of terms starts after the last statement already paid"
NOT_A_DOCTOR = "appointments can only be booked with a doctor who sees patients"


@pytest.fixture(params=["sqlite", "postgres"])
def clinic(request, clock_file):
    target = datetime.datetime(2025, 6, 10, 12, 0, 0, tzinfo=KOLKATA)
    clock_file.write_text(f"{round((target - datetime.datetime.now(KOLKATA)).total_seconds()):+d}\n")
    c = clinic_of(request, faked(clock_file))
    c.asha = owner_of(c)
    c.asha_name = c.run(f"SELECT name FROM staff WHERE id = {c.asha}")
    c.rao = c.insert("staff", name="Dr Rao", role="doctor", pin_hash="")
    c.item = int(c.run("SELECT id FROM rate_items WHERE category = 'procedure' "
                       + (f"AND clinic_id = {c.clinic_id} " if c.clinic_id else "") + "ORDER BY id LIMIT 1"))
    return c


def terms(**over):
    body = {"startsOn": "2025-06-11", "salaried": False, "discounts": "shared", "period": "month",
            "afterSession": False, "tdsBp": 1000, "tdsThresholdPaise": 5000000, "pan": "",
            "lines": [{"category": "consultation", "kind": "share", "shareBp": 7000, "fixedPaise": 0}]}
    body.update(over)
    return body


def rows(c):
    return c.run("SELECT (SELECT COUNT(*) FROM payout_rules) || '/' || (SELECT COUNT(*) FROM payout_rule_lines)")


def read(c, doctor):
    r, body = get(c.server, f"/api/staff/{doctor}/payout", c.owner)
    assert r.status == 200, body
    return body["rule"]


def test_a_doctor_without_terms_is_offered_the_default(clinic):
    r, body = get(clinic.server, f"/api/staff/{clinic.rao}/payout", clinic.owner)
    assert r.status == 200, body
    rule = body["rule"]
    assert (rule["set"], rule["id"], rule["doctorId"], rule["doctorName"], rule["startsOn"]) == \
        (False, 0, clinic.rao, "Dr Rao", TODAY)
    assert (rule["period"], rule["discounts"], rule["tdsBp"], rule["tdsThresholdPaise"], rule["salaried"]) == \
        ("month", "shared", 1000, 5000000, False)
    assert [(l["category"], l["kind"], l["shareBp"]) for l in rule["lines"]] == \
        [("consultation", "share", 7000), ("procedure", "share", 5000), ("lab", "none", 0), ("medicine", "none", 0)]
    assert rule["history"] == [] and "paidUpTo" not in rule
    assert [k["key"] for k in body["categories"]] == ["consultation", "procedure", "lab", "medicine", "radiology"]
    assert body["categories"][4]["label"] == "X-rays and scans reported"


def test_versions_saved_and_the_latest_start_shown(clinic):
    c = clinic
    first = terms(startsOn="2025-06-01", period="week", afterSession=True, discounts="x", pan="  abcde1234f ",
                  tdsBp=3000, tdsThresholdPaise=0,
                  lines=[{"category": "procedure", "kind": "share", "shareBp": 10000},
                         {"rateItemId": c.item, "kind": "fixed", "fixedPaise": 50000, "itemName": "ignored"}])
    r, body = post(c.server, f"/api/staff/{c.rao}/payout", first, c.owner)
    assert (r.status, body) == (200, {"ok": True})
    rule = read(c, c.rao)
    assert (rule["set"], rule["startsOn"], rule["period"], rule["afterSession"], rule["discounts"], rule["pan"],
            rule["tdsBp"], rule["tdsThresholdPaise"]) == (True, "2025-06-01", "week", False, "shared", "ABCDE1234F",
                                                          3000, 0)
    item_name = c.run(f"SELECT name FROM rate_items WHERE id = {c.item}")
    assert rule["lines"] == [{"category": "procedure", "kind": "share", "shareBp": 10000, "fixedPaise": 0},
                             {"rateItemId": c.item, "itemName": item_name, "kind": "fixed", "shareBp": 0,
                              "fixedPaise": 50000}]
    assert c.run("SELECT after_session || discounts FROM payout_rules") == "0shared"

    # A day's terms after the session, starting next month: shown at once though not yet in force.
    r, body = post(c.server, f"/api/staff/{c.rao}/payout",
                   terms(startsOn="2025-07-01", period="day", afterSession=True, discounts="clinic", salaried=True),
                   c.owner)
    assert r.status == 200, body
    rule = read(c, c.rao)
    assert (rule["startsOn"], rule["period"], rule["afterSession"], rule["discounts"], rule["salaried"]) == \
        ("2025-07-01", "day", True, "clinic", True)
    assert rule["history"] == [{"startsOn": "2025-07-01", "by": c.asha_name}, {"startsOn": "2025-06-01",
                                                                                "by": c.asha_name}]
    assert rows(c) == "2/3"


def test_a_paid_period_is_never_governed_by_later_terms(clinic):
    c = clinic
    c.insert("payout_statements", doctor_id=c.rao, period_from="2025-05-01", period_to="2025-05-31",
             earned_paise=1000, paid_paise=1000, mode="cash", paid_on="2025-06-02", paid_by=c.asha)
    assert read(c, c.rao)["paidUpTo"] == "2025-05-31"
    for start in ["2025-05-31", "2025-05-01", "2025-6-1", "2025-06-31", "", "2025-06-01x", "tomorrow"]:
        r, body = post(c.server, f"/api/staff/{c.rao}/payout", terms(startsOn=start), c.owner)
        assert (r.status, body) == (400, {"error": START}), start
    assert rows(c) == "0/0"
    r, body = post(c.server, f"/api/staff/{c.rao}/payout", terms(startsOn="2025-06-01"), c.owner)
    assert r.status == 200, body


def line(**over):
    return {"category": "consultation", "kind": "share", "shareBp": 7000, "fixedPaise": 0, **over}


REFUSED = [
    ({"tdsBp": 3001}, SHARE),
    ({"tdsBp": -1}, SHARE),
    ({"tdsThresholdPaise": -1}, SHARE),
    ({"period": "year"}, "a statement is made each month, each week, or each day"),
    ({"period": ""}, "a statement is made each month, each week, or each day"),
    ({"lines": [line(shareBp=10001)]}, SHARE),
    ({"lines": [line(shareBp=-1)]}, SHARE),
    ({"lines": [line(kind="fixed", shareBp=0, fixedPaise=-1)]}, SHARE),
    ({"lines": [line(kind="none", shareBp=20000)]}, SHARE),
    ({"lines": [line(kind="percent")]}, SHARE),
    ({"lines": [line(kind="")]}, SHARE),
    ({"lines": [line(rateItemId="ITEM")]}, SHARE),  # both a kind and an item
    ({"lines": [line(category="consumable")]}, KIND),
    ({"lines": [line(category="emergency")]}, KIND),
    ({"lines": [line(category="")]}, KIND),
    ({"lines": [{"kind": "share", "shareBp": 100}]}, KIND),
    ({"lines": [line(category="Consultation")]}, KIND),
    ({"lines": [line(category="procedure"), line(category="procedure", shareBp=10)]}, TWICE),
    ({"lines": [line(category="", rateItemId="ITEM"), line(category="", rateItemId="ITEM", kind="none")]}, TWICE),
    # The first failure in the request's order is the one told.
    ({"lines": [line(category="emergency"), line(shareBp=10001)]}, KIND),
]


def test_each_refusal_in_its_sentence_and_nothing_saved(clinic):
    c = clinic
    for over, sentence in REFUSED:
        if "lines" in over:
            over = {"lines": [{k: (c.item if v == "ITEM" else v) for k, v in l.items()} for l in over["lines"]]}
        r, body = post(c.server, f"/api/staff/{c.rao}/payout", terms(**over), c.owner)
        assert (r.status, body) == (400, {"error": sentence}), over
    assert rows(c) == "0/0"
    # A rate item that does not exist is the caller's mistake, told as a record gone.
    r, body = post(c.server, f"/api/staff/{c.rao}/payout",
                   terms(lines=[line(category="", rateItemId=9_000_000_000)]), c.owner)
    assert (r.status, body) == (404, {"error": "That record no longer exists."})
    assert rows(c) == "0/0"
    assert read(c, c.rao)["set"] is False


def test_hostile_paths_bodies_and_people(clinic):
    c = clinic
    nurse = c.insert("staff", name="Lata", role="receptionist", pin_hash="")
    for path in [f"/api/staff/{nurse}/payout", "/api/staff/0/payout", "/api/staff/-4/payout",
                 "/api/staff/99999999/payout"]:
        r, body = get(c.server, path, c.owner)
        assert (r.status, body) == (400, {"error": NOT_A_DOCTOR}), path
        r, body = post(c.server, path, terms(), c.owner)
        assert (r.status, body) == (400, {"error": NOT_A_DOCTOR}), path
    for bad in ["abc", "1.5", "99999999999999999999999", "%27%20OR%201=1"]:
        r, body = get(c.server, f"/api/staff/{bad}/payout", c.owner)
        assert (r.status, body) == (400, {"error": "That doctor could not be identified."}), bad
        r, body = post(c.server, f"/api/staff/{bad}/payout", terms(), c.owner)
        assert (r.status, body) == (400, {"error": "That doctor could not be identified."}), bad
    for raw in ["{not json", '{"lines": "all"}', '{"tdsBp": "10%"}', "[]", '{"tdsBp": 1e400}',
                '{"pan": "' + "A" * (1 << 20) + '"}']:
        r, body = post(c.server, f"/api/staff/{c.rao}/payout", raw, c.owner)
        assert r.status in (400, 413), raw[:40]
        assert r.status == 413 or body == {"error": "Those terms could not be read."}, raw[:40]
    assert rows(c) == "0/0"
    # Staff who hold payouts only for themselves are turned away by the group.
    _, desk = c.person("Meera", {"desk.appointments": "all", "clinic.payouts": "mine"}, role="receptionist")
    for method in (get, lambda s, p, t: post(s, p, terms(), t)):
        r, _ = method(c.server, f"/api/staff/{c.rao}/payout", desk)
        assert r.status == 403
    assert get(c.server, f"/api/staff/{c.rao}/payout", c.owner)[0].status == 200


def test_one_clinics_terms_never_show_at_another(request, hosted_server, clock_file):
    h = hosted_server()
    a, _, a_owner = h.clinic_with_owner("Asha Clinic", "asha@example.in")
    b, _, b_owner = h.clinic_with_owner("Bela Clinic", "bela@example.in")
    ra = int(h.sql(f"INSERT INTO staff (clinic_id, name, role, pin_hash) VALUES ({a}, 'Dr A', 'doctor', '') RETURNING id"))
    rb = int(h.sql(f"INSERT INTO staff (clinic_id, name, role, pin_hash) VALUES ({b}, 'Dr B', 'doctor', '') RETURNING id"))
    r, body = post(h.server, f"/api/staff/{rb}/payout", terms(pan="BBBBB1111B"), b_owner)
    assert r.status == 200, body
    # Clinic A sees neither B's doctor nor B's terms, and may not write terms for B's doctor.
    r, body = get(h.server, f"/api/staff/{rb}/payout", a_owner)
    assert (r.status, body) == (400, {"error": NOT_A_DOCTOR})
    r, body = post(h.server, f"/api/staff/{rb}/payout", terms(startsOn="2030-01-01"), a_owner)
    assert (r.status, body) == (400, {"error": NOT_A_DOCTOR})
    rule = get(h.server, f"/api/staff/{ra}/payout", a_owner)[1]["rule"]
    assert rule["set"] is False and rule["history"] == []
    assert h.sql(f"SELECT COUNT(*) || '/' || MIN(clinic_id) FROM payout_rules") == f"1/{b}"
    assert get(h.server, f"/api/staff/{rb}/payout", b_owner)[1]["rule"]["pan"] == "BBBBB1111B"
