"""The day's QC screen and closing a rejection over HTTP on both editions: what a closing needs (an action
from the list or a note, and a latest rerun of the same control and test in control), its refusals, and the
screen's verdicts of today, unplaced runs of any day and the count of what needs attention."""
import datetime
import zoneinfo

from helpers import MOVED_ON, analyser, control, enter, get, insert, post, seeded_run

KOLKATA = zoneinfo.ZoneInfo("Asia/Kolkata")
ACTIONS = ["Reran the control", "Fresh vial", "Recalibrated", "New reagent lot", "Cleaned · maintenance",
           "Service call"]
RERUN_FIRST = "run the control again first: it closes once a rerun is in control"
SAY_WHAT = "say what was done about it"


def screen(d):
    r, body = get(d.server, "/api/lab/qc", d.token)
    assert r.status == 200, body
    return body


def close(d, rejection, actions, note=""):
    return post(d.server, f"/api/lab/qc/rejections/{rejection}/close", {"actions": actions, "note": note}, d.token)


def ran(d, control_id, values, verdict):
    r, run = enter(d, control_id, values)
    assert (r.status, run.get("verdict")) == (200, verdict), run
    return run


def open_ids(d):
    return [j["id"] for j in screen(d)["rejections"]]


def test_a_rejection_closes_with_an_action_or_a_note_once_its_latest_rerun_is_in_control(lab):
    d = lab
    chem = analyser(d)
    two = control(d, chem)["id"]
    ran(d, two, {"GLU": 104.2}, "warning")
    ran(d, two, {"GLU": 105}, "rejected")

    body = screen(d)
    assert body["needs"] == 1 and body["actions"] == ACTIONS and body["unplaced"] == []
    [j] = body["rejections"]
    assert (j["analyser"], j["control"], j["code"], j["value"], j["z"], j["rules"], j["waiting"]) == \
        ("Chem analyser", "2 · Chem", "GLU", 105, 2.5, ["2-2s"], 0)
    assert "rerun" not in j and j["controlId"] == two and j["analyserId"] == chem
    assert [(c["id"], c["verdict"], c.get("summary")) for c in body["controls"]] == [(two, "rejected", "GLU 2-2s")]

    r, answer = close(d, j["id"], ["Fresh vial"])
    assert (r.status, answer) == (400, {"error": RERUN_FIRST})
    rerun = ran(d, two, {"GLU": 100}, "in")
    [j] = screen(d)["rejections"]
    assert j["rerun"]["value"] == 100 and j["rerun"]["verdict"] == "in" and j["rerun"]["at"], j

    refused = [
        (["Bogus"], "  ", 400, SAY_WHAT),
        ([], "", 400, SAY_WHAT),
        (["fresh vial"], "", 400, SAY_WHAT),  # the list's own words only
    ]
    for actions, note, status, text in refused:
        r, answer = close(d, j["id"], actions, note)
        assert (r.status, answer) == (status, {"error": text}), actions
    for path, body, text in (("/api/lab/qc/rejections/x/close", {"actions": [], "note": "x"}, "That could not be read."),
                             ("/api/lab/qc/rejections/99999999999999999999/close", {"actions": [], "note": "x"},
                              "That could not be read."),
                             (f"/api/lab/qc/rejections/{j['id']}/close", "nope", "That could not be read."),
                             (f"/api/lab/qc/rejections/{j['id']}/close", {"actions": "Fresh vial"},
                              "That could not be read.")):
        r, answer = post(d.server, path, body, d.token)
        assert (r.status, answer) == (400, {"error": text}), body
    r, answer = close(d, j["id"] + 1000, ["Fresh vial"])
    assert (r.status, answer) == (404, {"error": "That record no longer exists."})

    r, answer = close(d, j["id"], ["Fresh vial", "Bogus"])
    assert (r.status, answer) == (200, {"ok": True})
    stored = d.scalar(f"SELECT actions || '|' || note || '|' || closing_value_id FROM qc_rejections "
                      f"WHERE {{own}} AND id = {j['id']} AND closed_by IS NOT NULL AND closed_at IS NOT NULL")
    closing = d.scalar(f"SELECT id FROM qc_values WHERE {{own}} AND run_id = {rerun['id']}")
    assert stored == f"Fresh vial||{closing}"
    r, answer = close(d, j["id"], ["Fresh vial"])
    assert (r.status, answer) == (409, {"error": MOVED_ON})
    body = screen(d)
    assert (body["rejections"], body["needs"]) == ([], 0)

    # A note alone closes after a rerun with a warning.
    ran(d, two, {"GLU": 107}, "rejected")
    ran(d, two, {"GLU": 104.5}, "warning")
    [rejection] = open_ids(d)
    r, answer = close(d, rejection, [], "  washed the probe ")
    assert (r.status, answer) == (200, {"ok": True})
    assert d.scalar(f"SELECT note FROM qc_rejections WHERE {{own}} AND id = {rejection}") == "washed the probe"

    # The latest rerun counts: in control, then rejected again, refuses; the later one is open too.
    ran(d, two, {"GLU": 107}, "rejected")
    [first] = open_ids(d)
    ran(d, two, {"GLU": 100}, "in")
    ran(d, two, {"GLU": 93}, "rejected")
    assert open_ids(d)[0] == first and len(open_ids(d)) == 2
    r, answer = close(d, first, ["Recalibrated"])
    assert (r.status, answer) == (400, {"error": RERUN_FIRST})


def test_a_rerun_of_another_test_or_another_control_does_not_count(lab):
    d = lab
    chem = analyser(d)
    two = control(d, chem, targets=(("GLU", 100, 2), ("UREA", 30, 1)))["id"]
    three = control(d, chem, level="3")["id"]
    ran(d, two, {"GLU": 107}, "rejected")
    [rejection] = open_ids(d)
    ran(d, two, {"UREA": 30}, "in")
    ran(d, three, {"GLU": 100}, "in")
    r, answer = close(d, rejection, ["Fresh vial"])
    assert (r.status, answer) == (400, {"error": RERUN_FIRST})
    ran(d, two, {"GLU": 100, "UREA": 30}, "in")
    r, answer = close(d, rejection, ["Fresh vial"])
    assert (r.status, answer) == (200, {"ok": True})


def test_the_screen_shows_todays_verdicts_and_what_needs_attention(lab):
    d = lab
    chem, haem = analyser(d), analyser(d, "Haem analyser")
    rejecting = control(d, chem, level="1")["id"]
    busy = control(d, chem, level="2")["id"]
    yesterday = control(d, haem, name="Haem")["id"]
    retired = control(d, haem, name="Old")
    r, _ = post(d.server, "/api/lab/qc/controls", {**retired, "active": False}, d.token)
    assert r.status == 200

    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    stored = now.strftime("%Y-%m-%d %H:%M:%S")
    midnight = datetime.datetime.now(KOLKATA).replace(hour=0, minute=0, second=0, microsecond=0)
    before_midnight = (midnight - datetime.timedelta(minutes=1)).astimezone(datetime.timezone.utc)

    def run_at(control_id, at, verdict, values=()):
        run = insert(d, "qc_runs", "analyser_id, control_id, verdict, received_at",
                     f"{chem if control_id != yesterday else haem}, {control_id or 'NULL'}, '{verdict}', '{at}'")
        for code, rules, value_verdict in values:
            insert(d, "qc_values", "run_id, code, value, rules, verdict", f"{run}, '{code}', 1, '{rules}', '{value_verdict}'")
        return run

    ran(d, rejecting, {"GLU": 107}, "rejected")  # opens one rejection
    # Of two runs at one time the later filed is the last; the summary names each broken rule.
    run_at(busy, stored, "in", [("GLU", "", "in")])
    run_at(busy, stored, "rejected", [("GLU", "1-2s", "warning"), ("UREA", "", "in"), ("CHOL", "2-2s,R-4s", "rejected")])
    run_at(yesterday, before_midnight.strftime("%Y-%m-%d %H:%M:%S"), "rejected", [("HB", "1-3s", "rejected")])
    old = seeded_run(d, chem, None, 99, 3 * 24 * 60, verdict="unplaced")
    new = seeded_run(d, chem, None, 99, 0, verdict="unplaced")

    body = screen(d)
    by_id = {c["id"]: c for c in body["controls"]}
    assert set(by_id) == {rejecting, busy, yesterday}
    last = by_id[busy]
    assert last["verdict"] == "rejected" and last["summary"] == "GLU 1-2s · CHOL 2-2s R-4s", last
    assert last["lastAt"] == now.astimezone(KOLKATA).strftime("%I:%M %p").lstrip("0")
    assert last["targets"] == [{"code": "GLU", "mean": 100, "sd": 2, "source": "insert"}] and last["active"] is True
    assert by_id[yesterday]["verdict"] == "none" and "lastAt" not in by_id[yesterday] and "summary" not in by_id[yesterday]
    assert by_id[rejecting]["verdict"] == "rejected" and by_id[rejecting]["summary"] == "GLU 1-3s"
    assert [u["id"] for u in body["unplaced"]] == [old, new]
    assert all(u["verdict"] == "unplaced" for u in body["unplaced"])
    assert [j["controlId"] for j in body["rejections"]] == [rejecting]
    assert body["needs"] == 3
