"""The Levey-Jennings chart of a control's test over HTTP on both editions, taking the lab's own mean and SD
as the target, and the month's QC log on the letterhead with its print logged. Control values, rejections,
target changes and releases are seeded in March 2026 as the runs, the check and the releases leave them, so
that every time on the answers is known (Kolkata is 5:30 ahead of UTC)."""
import statistics

import pytest

from helpers import Desk, analyser, clinic_of, control, get, insert, post

GONE = {"error": "That record no longer exists."}
CHOOSE = {"error": "Choose a control and a test."}
TOO_FEW = {"error": "the lab's own mean and SD need 20 runs in control or warning first"}


def value(d, on, control_id, at, number, verdict="in", code="GLU", z=None, rules="", by=None):
    """One control value in a run received at `at` (stored UTC text); the value's id."""
    run = insert(d, "qc_runs", "analyser_id, control_id, verdict, entered_by, received_at",
                 f"{on}, {control_id}, '{verdict if verdict != 'no_target' else 'in'}', {by or 'NULL'}, '{at}'")
    return insert(d, "qc_values", "run_id, code, value, z, rules, verdict",
                  f"{run}, '{code}', {number}, {'NULL' if z is None else z}, '{rules}', '{verdict}'")


@pytest.fixture(params=["sqlite", "postgres"])
def staffed(request):
    """A clinic that can take on people holding roles of their own."""
    return clinic_of(request)


def chart(d, control_id, code="GLU", month="2026-03"):
    return get(d.server, f"/api/lab/qc/chart?control={control_id}&code={code}&month={month}", d.token)


def owner_id(d):
    return int(d.scalar("SELECT MIN(id) FROM staff WHERE {own}"))


def test_chart_asks_for_a_control_and_a_readable_month_and_takes_no_input_as_sql(lab):
    d = lab
    two = control(d, analyser(d))
    for query in ("control=x&code=GLU", "code=GLU", f"control={two['id']}&code=", f"control={two['id']}",
                  "control=1.5&code=GLU", "control=99999999999999999999&code=GLU", "control=%2012&code=GLU"):
        r, body = get(d.server, "/api/lab/qc/chart?" + query, d.token)
        assert (r.status, body) == (400, CHOOSE), query
    for month in ("2026-3", "2026-13", "26-03", "2026-03-01", "march", "%00%00%00%00%00%00%00", "%FF" * 7):
        r, body = chart(d, two["id"], month=month)
        assert (r.status, body) == (404, GONE), month
    for control_id in (two["id"] + 1000, -1, 0):
        r, body = chart(d, control_id)
        assert (r.status, body) == (404, GONE), control_id
    # A code is a value, never SQL.
    r, body = chart(d, two["id"], code="GLU%27%20OR%20%271%27%3D%271")
    assert (r.status, body["code"], body["target"], body["points"]) == (200, "GLU' OR '1'='1", None, [])
    for bad in ({"controlId": "x", "code": "GLU"}, {"controlId": two["id"], "code": ["GLU"]}, []):
        r, answer = post(d.server, "/api/lab/qc/own", bad, d.token)
        assert (r.status, answer) == (400, {"error": "That could not be read."}), bad
    r, doc = get(d.server, "/api/lab/qc/month/doc?month=2026-03&letterhead=99999999999999999999999", d.token)
    assert r.status == 200 and doc["letterhead"]["name"] == "Default", doc


def test_chart_of_a_month_plots_every_value_and_counts_the_accepted(lab):
    d = lab
    chem = analyser(d)
    two = control(d, chem)
    r, empty = chart(d, two["id"])
    assert r.status == 200, empty
    assert (empty["points"], empty["stats"], empty["month"]) == ([], {"n": 0, "mean": 0, "sd": 0, "cv": 0}, "2026-03")
    assert empty["own"]["n"] == 0 and empty["canOwn"] is False
    assert [(c["mean"], c["sd"], c["source"], c["runs"]) for c in empty["changes"]] == [(100, 2, "insert", 0)]
    assert empty["target"] == {"code": "GLU", "mean": 100, "sd": 2, "source": "insert"}

    # The month's edges in Kolkata: 18:30 UTC on 28 February is the first instant of March.
    value(d, chem, two["id"], "2026-02-28 18:29:59", 90)
    first = value(d, chem, two["id"], "2026-02-28 18:30:00", 101, z=0.5, by=owner_id(d))
    value(d, chem, two["id"], "2026-03-10 04:30:00", 107, verdict="rejected", z=3.5, rules="1-3s,2-2s")
    value(d, chem, two["id"], "2026-03-11 04:30:00", 50, verdict="no_target")
    value(d, chem, two["id"], "2026-03-31 18:30:00", 80)
    value(d, chem, two["id"], "2026-03-12 04:30:00", 1, code="CHOL")

    r, got = chart(d, two["id"], code="glu")
    assert r.status == 200, got
    assert (got["code"], got["control"]["id"], got["month"]) == ("GLU", two["id"], "2026-03")
    assert got["stats"] == {"n": 1, "mean": 101, "sd": 0, "cv": 0}
    # Rejected and no-target values are plotted but change neither the month's figures nor the lab's own.
    assert (got["own"]["n"], got["own"]["mean"]) == (3, 90.3333)
    assert got["points"] == [
        {"runId": got["points"][0]["runId"], "at": "2026-03-01T00:00:00+05:30", "day": "1 Mar 12:00 AM",
         "value": 101, "z": 0.5, "rules": [], "verdict": "in", "byHand": True},
        {"runId": got["points"][1]["runId"], "at": "2026-03-10T10:00:00+05:30", "day": "10 Mar 10:00 AM",
         "value": 107, "z": 3.5, "rules": ["1-3s", "2-2s"], "verdict": "rejected", "byHand": False},
        {"runId": got["points"][2]["runId"], "at": "2026-03-11T10:00:00+05:30", "day": "11 Mar 10:00 AM",
         "value": 50, "z": None, "rules": [], "verdict": "no_target", "byHand": False},
    ]
    assert got["points"][0]["runId"] == int(d.scalar(f"SELECT run_id FROM qc_values WHERE id = {first}"))


def test_chart_without_a_target_names_the_test_from_the_analysers_codes(lab):
    d = lab
    chem = analyser(d)
    two = control(d, chem)
    item = insert(d, "rate_items", "code, name, category", "'UREA-T', 'Urea', 'procedure'")
    insert(d, "analyser_codes", "analyser_id, code, rate_item_id, analyte, unit", f"{chem}, 'Urea', {item}, 'Urea', 'mg/dL'")
    value(d, chem, two["id"], "2026-03-10 04:30:00", 30, verdict="no_target", code="UREA")
    r, got = chart(d, two["id"], code="urea")
    assert r.status == 200, got
    assert (got["target"], got["code"], got["analyte"], got["unit"]) == (None, "urea", "Urea", "mg/dL")
    assert [p["value"] for p in got["points"]] == [30] and got["changes"] == []
    r, got = chart(d, two["id"], code="K")
    assert (got["target"], got["analyte"], got["unit"], got["points"]) == (None, "", "", [])


def test_the_labs_own_target_needs_twenty_varied_accepted_runs(lab):
    d = lab
    chem = analyser(d)
    two = control(d, chem)
    values = [100 + 0.3 * i for i in range(20)]
    for i, v in enumerate(values[:19]):
        value(d, chem, two["id"], f"2026-03-{i + 1:02d} 04:30:00", v)
    value(d, chem, two["id"], "2026-03-25 04:30:00", 140, verdict="rejected")
    value(d, chem, two["id"], "2026-03-26 04:30:00", 140, verdict="no_target")
    r, got = chart(d, two["id"])
    assert (got["own"]["n"], got["canOwn"]) == (19, False)
    r, answer = post(d.server, "/api/lab/qc/own", {"controlId": two["id"], "code": "GLU"}, d.token)
    assert (r.status, answer) == (409, TOO_FEW)

    value(d, chem, two["id"], "2026-03-27 04:30:00", values[19], verdict="warning", rules="1-2s")
    r, got = chart(d, two["id"])
    assert (got["own"]["n"], got["canOwn"]) == (20, True)
    for body, status in (({"controlId": two["id"] + 1000, "code": "GLU"}, 404),
                         ({"controlId": two["id"], "code": "CHOL"}, 404)):
        r, answer = post(d.server, "/api/lab/qc/own", body, d.token)
        assert (r.status, answer) == (status, GONE), body
    r, answer = post(d.server, "/api/lab/qc/own", "{not json", d.token)
    assert (r.status, answer) == (400, {"error": "That could not be read."})

    r, got = post(d.server, "/api/lab/qc/own", {"controlId": two["id"], "code": "glu"}, d.token)
    assert r.status == 200, got
    mean, sd = round(statistics.mean(values), 4), round(statistics.stdev(values), 4)
    assert got["target"]["source"] == "own" and got["code"] == "GLU"
    assert got["target"]["mean"] == pytest.approx(mean, abs=1e-9) and got["target"]["sd"] == pytest.approx(sd, abs=1e-9)
    newest = got["changes"][0]
    assert (newest["source"], newest["runs"], newest["by"]) == ("own", 20, d.scalar(
        f"SELECT name FROM staff WHERE id = {owner_id(d)}"))
    assert [c["source"] for c in got["changes"]] == ["own", "insert"]
    stored = d.scalar(f"SELECT source || ' ' || ROUND(CAST(mean AS NUMERIC), 4) || ' ' || ROUND(CAST(sd AS NUMERIC), 4) "
                      f"FROM qc_targets WHERE {{own}} AND control_id = {two['id']}")
    assert stored.split()[0] == "own" and float(stored.split()[1]) == mean and float(stored.split()[2]) == sd
    logged = d.scalar(f"SELECT old_mean || ' ' || old_sd || ' ' || runs FROM qc_target_changes WHERE {{own}} "
                      f"AND control_id = {two['id']} AND source = 'own'")
    assert [float(x) for x in logged.split()] == [100, 2, 20]


def test_equal_values_have_no_spread_to_take(lab):
    d = lab
    chem = analyser(d)
    two = control(d, chem)
    for i in range(25):
        value(d, chem, two["id"], f"2026-03-{i + 1:02d} 04:30:00", 100.4)
    r, got = chart(d, two["id"])
    assert (got["own"]["n"], got["own"]["sd"], got["canOwn"]) == (25, 0, False)
    r, answer = post(d.server, "/api/lab/qc/own", {"controlId": two["id"], "code": "GLU"}, d.token)
    assert (r.status, answer) == (409, TOO_FEW)
    assert d.scalar(f"SELECT source FROM qc_targets WHERE {{own}} AND control_id = {two['id']}") == "insert"


def test_only_a_signer_or_the_lab_set_up_takes_the_labs_own(staffed):
    clinic = staffed
    d = Desk(clinic.server, clinic.owner, clinic.run, clinic.clinic_id)
    two = control(d, analyser(d))
    _, verifier = clinic.person("Ravi", {"lab.verify": "all"}, role="lab")
    r, got = get(d.server, f"/api/lab/qc/chart?control={two['id']}&code=GLU", verifier)
    assert r.status == 200, got
    r, answer = post(d.server, "/api/lab/qc/own", {"controlId": two["id"], "code": "GLU"}, verifier)
    assert r.status == 403, answer
    _, signer = clinic.person("Dr Das", {"lab.sign": "all"}, role="lab")
    r, answer = post(d.server, "/api/lab/qc/own", {"controlId": two["id"], "code": "GLU"}, signer)
    assert (r.status, answer) == (409, TOO_FEW)


def month_doc(d, query="month=2026-03"):
    return get(d.server, "/api/lab/qc/month/doc?" + query, d.token)


def test_a_month_without_runs_is_an_empty_log_on_the_letterhead(lab):
    d = lab
    control(d, analyser(d))
    r, doc = month_doc(d, "month=2026-01&letterhead=abc")
    assert r.status == 200, doc
    assert (doc["machines"], doc["rejections"], doc["targets"], doc["released"]) == ([], [], [], [])
    assert (doc["month"], doc["label"], doc["letterhead"]["name"]) == ("2026-01", "January 2026", "Default")
    assert doc["creditLine"] and doc["printedBy"] == d.scalar(f"SELECT name FROM staff WHERE id = {owner_id(d)}")
    assert doc["printedAt"].endswith("+05:30")
    r, doc = month_doc(d, "month=2026-1")
    assert (r.status, doc) == (404, GONE)


def test_the_months_log_lists_machines_rejections_changes_and_releases(lab):
    d = lab
    b_side, a_side = analyser(d, "Chem B"), analyser(d, "Chem A")
    two = control(d, a_side, targets=(("GLU", 100, 2), ("CHOL", 180, 5)))
    three = control(d, a_side, level="3")
    other = control(d, b_side, level="", name="Haem", targets=(("HB", 12, 0.5),))
    value(d, a_side, two["id"], "2026-03-02 04:30:00", 101)
    value(d, a_side, two["id"], "2026-03-03 04:30:00", 104.2, verdict="warning", z=2.1, rules="1-2s")
    rejected = value(d, a_side, two["id"], "2026-03-04 04:30:00", 105, verdict="rejected", z=2.5, rules="2-2s")
    rerun = value(d, a_side, two["id"], "2026-04-01 04:30:00", 100)
    value(d, a_side, two["id"], "2026-03-02 04:30:00", 181, code="CHOL")
    value(d, a_side, three["id"], "2026-03-02 04:30:00", 99)
    value(d, b_side, other["id"], "2026-03-02 04:30:00", 12.1, code="hb")
    value(d, b_side, other["id"], "2026-02-02 04:30:00", 12.1, code="HB")
    earlier = value(d, b_side, other["id"], "2026-02-27 04:30:00", 14, verdict="rejected", z=4, rules="1-3s")
    me = owner_id(d)

    insert(d, "qc_rejections", "value_id, control_id, analyser_id, code, rules, opened_at, actions, note, closed_by, "
           "closed_at, closing_value_id",
           f"{rejected}, {two['id']}, {a_side}, 'GLU', '2-2s', '2026-03-04 04:30:00', 'Fresh vial,Recalibrated', "
           f"'lot changed', {me}, '2026-04-01 05:00:00', {rerun}")
    insert(d, "qc_rejections", "value_id, control_id, analyser_id, code, rules, opened_at, closed_by, closed_at",
           f"{earlier}, {other['id']}, {b_side}, 'HB', '1-3s', '2026-02-27 04:30:00', {me}, '2026-03-02 05:00:00'")
    insert(d, "qc_target_changes", "control_id, code, old_mean, old_sd, mean, sd, source, runs, changed_by, changed_at",
           f"{two['id']}, 'GLU', NULL, NULL, 100, 2, 'insert', 0, {me}, '2026-03-01 04:30:00'")
    insert(d, "qc_target_changes", "control_id, code, old_mean, old_sd, mean, sd, source, runs, changed_by, changed_at",
           f"{two['id']}, 'GLU', 100, 2, 101.5, 2.25, 'own', 20, NULL, '2026-03-20 10:30:00'")
    patient_run = insert(d, "analyser_runs", "analyser_id, sample_number, status", f"{a_side}, '260310-004', 'to_verify'")
    insert(d, "qc_overrides", "run_id, code, reason, by_staff, at",
           f"{patient_run}, 'GLU', 'Delta check agrees', {me}, '2026-03-05 06:00:00'")

    accessed = int(d.scalar("SELECT COUNT(*) FROM report_access WHERE {own}"))
    r, doc = month_doc(d)
    assert r.status == 200, doc
    assert [m["analyser"] for m in doc["machines"]] == ["Chem A", "Chem B"]
    rows = [(r["control"], r["code"], r["runs"], r["warnings"], r["rejected"]) for r in doc["machines"][0]["rows"]]
    assert rows == [("2 · Chem", "CHOL", 1, 0, 0), ("2 · Chem", "GLU", 3, 1, 1), ("3 · Chem", "GLU", 1, 0, 0)]
    glu = doc["machines"][0]["rows"][1]
    assert (glu["lot"], glu["stats"]["n"], glu["stats"]["mean"], glu["target"]["mean"]) == ("L1", 2, 102.6, 100)
    assert [p["value"] for p in glu["points"]] == [101, 104.2, 105]
    haem_row = doc["machines"][1]["rows"]
    assert [(r["control"], r["code"], r["runs"]) for r in haem_row] == [("Haem", "HB", 1)]

    me_name = d.scalar(f"SELECT name FROM staff WHERE id = {me}")
    assert doc["rejections"] == [{
        "at": "4 Mar 10:00 AM", "analyser": "Chem A", "control": "2 · Chem", "code": "GLU", "value": 105, "z": 2.5,
        "rules": ["2-2s"], "actions": ["Fresh vial", "Recalibrated"], "note": "lot changed", "closedBy": me_name,
        "closedAt": "1 Apr 10:30 AM", "rerun": 100}]
    assert doc["targets"] == [
        {"at": "1 Mar 10:00 AM", "what": "Chem A · 2 · Chem · GLU: 100 ± 2, the insert sheet", "by": me_name},
        {"at": "20 Mar 4:00 PM", "what": "Chem A · 2 · Chem · GLU: 101.5 ± 2.25, the lab's own, from 20 runs",
         "by": ""}]
    assert doc["released"] == [
        {"at": "5 Mar 11:30 AM", "what": "Chem A · 260310-004 · GLU: Delta check agrees", "by": me_name}]

    assert int(d.scalar("SELECT COUNT(*) FROM report_access WHERE {own}")) == accessed + 1
    logged = d.scalar("SELECT report || '|' || period || '|' || action || '|' || COALESCE(CAST(doctor_id AS TEXT), '-') "
                      "FROM report_access WHERE {own} ORDER BY id DESC LIMIT 1")
    assert logged == "Lab QC|March 2026|print|-"


def test_an_open_rejection_a_chosen_letterhead_and_two_analysers_of_one_name(lab):
    d = lab
    chem, twin = analyser(d), analyser(d)
    two = control(d, chem)
    one = control(d, twin, level="1")
    rejected = value(d, chem, two["id"], "2026-03-04 04:30:00", 107, verdict="rejected", rules="1-3s")
    value(d, twin, one["id"], "2026-03-04 04:30:00", 100)
    insert(d, "qc_rejections", "value_id, control_id, analyser_id, code, rules, opened_at",
           f"{rejected}, {two['id']}, {chem}, 'GLU', '1-3s', '2026-03-04 04:30:00'")
    other = insert(d, "letterheads", "name, clinic_name", "'Lab paper', 'Asha Lab'")
    r, doc = month_doc(d, f"month=2026-03&letterhead={other}")
    assert r.status == 200, doc
    assert doc["letterhead"]["name"] == "Lab paper"
    [machine] = doc["machines"]
    assert (machine["analyser"], [r["control"] for r in machine["rows"]]) == ("Chem analyser", ["1 · Chem", "2 · Chem"])
    [open_] = doc["rejections"]
    assert (open_["z"], open_["closedBy"], open_["closedAt"], open_["rerun"], open_["actions"]) == (0, "", "", None, [])


def test_a_clinic_without_a_letterhead_gets_no_log(lab):
    d = lab
    d.run(f"UPDATE letterheads SET active = 0 WHERE {'clinic_id = ' + str(d.clinic_id) if d.clinic_id else '1 = 1'} "
          "RETURNING id")
    accessed = d.scalar("SELECT COUNT(*) FROM report_access WHERE {own}")
    r, doc = month_doc(d)
    assert (r.status, doc) == (404, GONE)
    assert d.scalar("SELECT COUNT(*) FROM report_access WHERE {own}") == accessed
