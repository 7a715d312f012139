"""Doctors' rounds end to end on both editions, the server's clock at 10:20 in Kolkata: a table of rounds refused
with chart, bill and log unchanged, the round whose orders are made where they belong with its lines in order, the
list newest first, who may read and write rounds, the ward's live feed and another clinic's stay."""
import pytest

from helpers import Listener, get, own, post
from inpatient_ward import open_ward, utc

KIND = "a round is the stay's doctor's, or a second opinion"
EMPTY = "write how the patient is, or the plan"
EVERY = "vitals are due every 1 to 24 hours, or as the score says"
TEST = "a test from the round is a lab test, a scan or a procedure on the rate card"
ROUTE = "choose how it is given: oral, IV, IM, SC and the rest"
NO_VISIT_ITEM = "set the doctor's visit charge on the wards' Charges first"
NOT_CLINICIAN = "the doctor in charge must be someone who sees patients"
CLOSED = "the stay is over: its chart is kept as it was"
STAY_SETTINGS = {"depositDuePercent": 80, "casualty": "carry", "visitItemId": 0, "dayCareItemId": 0,
                 "depositGst": "none"}
PAN = {"drug": "Tab. Pan", "dose": "40 mg", "route": "oral", "kind": "once"}
DOLO = {"drug": " Tab. Dolo ", "dose": " 650 mg ", "route": "oral", "kind": "prn", "prnWhen": "fever"}


@pytest.fixture(params=["sqlite", "postgres"])
def ward(request, clock_file):
    """The inpatient ward (inpatient_ward.py) with a lab test, a procedure, a consumable, a bed item and a retired
    test on the rate card, and a once-only medicine ordered."""
    c = open_ward(request, clock_file, {"care.ward": "all"})
    c.items = {code: c.insert("rate_items", code=code, name=name, category=category, rate_paise=paise, active=active)
               for code, name, category, paise, active in (
                   ("RND-CBC", "Round CBC", "lab", 35000, 1), ("RND-ECG", "Round ECG", "procedure", 20000, 1),
                   ("RND-GLV", "Gloves", "consumable", 5000, 1), ("RND-BED", "Bed day", "bed", 100000, 1),
                   ("RND-OLD", "Old test", "lab", 9000, 0))}
    r, body = post(c.server, f"/api/ward/stays/{c.stay['id']}/medicines", PAN, c.doctor_token)
    assert r.status == 200, body
    c.pan = body["id"]
    return c


def write(c, body, token=None, stay=None):
    return post(c.server, f"/api/ward/stays/{stay or c.stay['id']}/rounds", body, token or c.doctor_token)


def rounds(c, token=None):
    r, body = get(c.server, f"/api/ward/stays/{c.stay['id']}/rounds", token or c.nurse)
    assert r.status == 200, body
    return body["rounds"]


def state(c):
    """What a refused round must leave as it was: the chart, the bill, the stay's log and the rounds."""
    stay = c.stay["id"]
    return [c.run(f"SELECT COUNT(*) || ' ' || COUNT(stopped_at) FROM med_orders WHERE admission_id = {stay}"),
            c.run(f"SELECT COUNT(*) FROM invoice_items l JOIN invoices i ON i.id = l.invoice_id "
                  f"WHERE i.admission_id = {stay}"),
            c.run(f"SELECT COUNT(*) FROM stay_events WHERE admission_id = {stay}"),
            c.run(f"SELECT COALESCE(vitals_every_hours, -1) FROM admissions WHERE id = {stay}"),
            c.run(f"SELECT COUNT(*) FROM rounds WHERE {own(c)}")]


def visit_item(c):
    visit = c.insert("rate_items", code="RND-VISIT", name="Ward visit", category="consultation", rate_paise=40000)
    r, body = post(c.server, "/api/settings/stay", {**STAY_SETTINGS, "visitItemId": visit}, c.owner)
    assert r.status == 200, body


def test_refused_rounds_change_nothing(ward):
    c = ward
    ids = c.items
    _, nurse_writer = c.person("Nurse Writes", {"care.ward": "all", "care.ward_orders": "all"}, role="nurse")
    note = {"findings": "Afebrile"}
    refusals = [
        ({**note, "kind": "visit"}, 400, KIND),
        ({"findings": "  ", "plan": "\n\t"}, 400, EMPTY),
        ({**note, "vitalsEvery": 25}, 400, EVERY),
        ({**note, "vitalsEvery": -1}, 400, EVERY),
        ({**note, "tests": [ids["RND-CBC"], ids["RND-GLV"]]}, 400, TEST),
        ({**note, "tests": [ids["RND-BED"]]}, 400, TEST),
        ({**note, "tests": [ids["RND-OLD"]]}, 400, TEST),
        ({**note, "tests": [999999]}, 400, TEST),
        ({**note, "stop": [c.pan], "start": [{**PAN, "route": "po"}]}, 400, ROUTE),
        ({**note, "stop": [c.pan], "tests": [ids["RND-CBC"]], "chargeVisit": True}, 400, NO_VISIT_ITEM),
        ({**note, "stop": [999999]}, 404, "That record no longer exists."),
    ]
    before = state(c)
    for body, status, error in refusals:
        r, answer = write(c, body)
        assert (r.status, answer) == (status, {"error": error}), body
        assert state(c) == before, body

    visit_item(c)
    before = state(c)
    # The writer who does not see patients is refused before the stop, the test and the vitals are made.
    r, answer = write(c, {**note, "stop": [c.pan], "tests": [ids["RND-CBC"]], "vitalsEvery": 4, "chargeVisit": True},
                      nurse_writer)
    assert (r.status, answer) == (400, {"error": NOT_CLINICIAN})
    assert state(c) == before

    for raw in ("{not json", '{"findings": 5}', '{"stop": "all"}'):
        r, answer = post(c.server, f"/api/ward/stays/{c.stay['id']}/rounds", raw.encode(), c.doctor_token)
        assert (r.status, answer) == (400, {"error": "That round could not be read."}), raw
    assert state(c) == before

    c.run(f"UPDATE admissions SET discharged_at = '{utc(c.today)}' WHERE id = {c.stay['id']} RETURNING 1")
    r, answer = write(c, note)
    assert (r.status, answer) == (409, {"error": CLOSED})
    assert state(c)[4] == before[4]


def test_kinds_vitals_lines_and_the_list(ward):
    c = ward
    cases = [
        ({"kind": "", "findings": " Better ", "vitalsEvery": 0}, "round", ["Vitals as the score says"]),
        ({"kind": "opinion", "plan": "Continue", "vitalsEvery": 1}, "opinion", ["Vitals every 1 hour"]),
        ({"plan": "Review", "vitalsEvery": 24}, "round", ["Vitals every 24 hours"]),
        ({"plan": "Review", "vitalsEvery": None}, "round", []),
    ]
    hours = []
    for body, kind, lines in cases:
        r, made = write(c, body)
        assert r.status == 200, made
        assert (made["kind"], made["orders"], made["doctor"]) == (kind, lines, "Dr Rao"), body
        hours.append(c.run(f"SELECT COALESCE(vitals_every_hours, -1) FROM admissions WHERE id = {c.stay['id']}"))
    assert hours == ["0", "1", "24", "24"]
    first = rounds(c)[-1]
    assert (first["findings"], first["plan"]) == ("Better", "")
    assert first["at"].startswith(c.today.strftime("%Y-%m-%d"))

    # Newest first; two written in the same second by id, the later first.
    made = [r["id"] for r in rounds(c)]
    assert made == sorted(made, reverse=True)
    c.run(f"UPDATE rounds SET written_at = '{utc(c.today)}' WHERE {own(c)} RETURNING 1")
    assert [r["id"] for r in rounds(c)] == made
    assert c.run(f"SELECT context FROM record_access WHERE patient_id = {c.stay['patientId']} "
                 f"ORDER BY id DESC LIMIT 1") == "Rounds " + c.stay["number"]


def test_a_round_makes_its_orders_where_they_belong(ward):
    c = ward
    ids = c.items
    visit_item(c)
    stay = c.stay["id"]
    events_before = int(c.run(f"SELECT MAX(id) FROM stay_events WHERE admission_id = {stay}"))
    feed = Listener(c.server, c.nurse)
    try:
        r, made = write(c, {"findings": "Fever settling", "plan": "Oral antibiotics", "stop": [c.pan],
                            "start": [DOLO], "tests": [ids["RND-ECG"], ids["RND-CBC"]], "vitalsEvery": 4,
                            "chargeVisit": True})
        assert r.status == 200, made
        assert made["orders"] == ["Stopped Tab. Pan 40 mg oral", "Started Tab. Dolo 650 mg oral", "Ordered Round ECG",
                                  "Ordered Round CBC", "Vitals every 4 hours", "Visit charged"]
        # The stop, the start and the round each tell the medicine screens.
        assert [e["payload"] for e in feed.of("medicines", 3)] == [{"id": stay}] * 3
        assert feed.of("charged", 2)
    finally:
        feed.close()
    events = c.run(f"SELECT string_agg(kind || ': ' || text, ' | ' ORDER BY id) FROM stay_events "
                   f"WHERE admission_id = {stay} AND id > {events_before}") if c.hosted else \
        c.run(f"SELECT group_concat(kind || ': ' || text, ' | ') FROM (SELECT kind, text FROM stay_events "
              f"WHERE admission_id = {stay} AND id > {events_before} ORDER BY id)")
    assert events.split(" | ") == ["medicine: Stopped Tab. Pan 40 mg oral · on the round",
                                   "medicine: Ordered Tab. Dolo 650 mg oral", "order: Vitals every 4 hours",
                                   "visit: Visit — Dr Rao"]
    lines = c.run(f"SELECT COUNT(*) || ' ' || SUM(l.amount_paise) FROM invoice_items l "
                  f"JOIN invoices i ON i.id = l.invoice_id WHERE i.admission_id = {stay}")
    assert lines == "3 95000"
    assert c.run(f"SELECT stop_reason FROM med_orders WHERE id = {c.pan}") == "on the round"
    assert rounds(c)[0] == made

    # A round of findings alone orders nothing and still tells the medicine screens.
    feed = Listener(c.server, c.nurse)
    try:
        r, made = write(c, {"findings": "Comfortable"})
        assert (r.status, made["orders"]) == (200, []), made
        assert [e["payload"] for e in feed.of("medicines")] == [{"id": stay}]
    finally:
        feed.close()
    # The same order stopped twice in one round passes the checks: the first stop is made, the second fails
    # and no round is written.
    r, body = post(c.server, f"/api/ward/stays/{stay}/medicines", PAN, c.doctor_token)
    again = body["id"]
    r, answer = write(c, {"findings": "x", "stop": [again, again]})
    assert (r.status, answer) == (409, {"error": "this medicine is stopped: it cannot be given"})
    assert c.run(f"SELECT stop_reason FROM med_orders WHERE id = {again}") == "on the round"
    assert len(rounds(c)) == 2


def test_who_reads_and_writes_rounds(ward):
    c = ward
    r, answer = write(c, {"findings": "Well"}, c.nurse)
    assert r.status == 403, answer
    assert write(c, {"findings": "Well"})[0].status == 200
    assert len(rounds(c, c.doctor_token)) == 1
    for path, status, error in (("/api/ward/stays/abc/rounds", 400, "That stay could not be identified."),
                                (f"/api/ward/stays/{c.stay['id'] + 1000}/rounds", 404, "That record no longer exists.")):
        r, body = get(c.server, path, c.nurse)
        assert (r.status, body["error"]) == (status, error), path
    if c.hosted:
        _, _, other = c.hosted.clinic_with_owner("Other Clinic", "other@example.in")
        assert write(c, {"findings": "Well"}, other)[0].status == 404
        assert get(c.server, f"/api/ward/stays/{c.stay['id']}/rounds", other)[0].status == 404
