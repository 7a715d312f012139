"""Quality control over HTTP on both editions: controls with their refusals and two saves of one sample
name at once, typed runs judged by the Westgard rules against the history and the other levels (seeded as
the analyser side files them), and placing and discarding the runs no control was found for, also two
placings at once. The analysers are seeded: their own set-up is not built."""
import datetime
import threading
import zoneinfo

import pytest

from helpers import MOVED_ON, analyser, control, enter, get, post, save_control, seeded_run


def local_day(days=0):
    return (datetime.datetime.now(zoneinfo.ZoneInfo("Asia/Kolkata")) + datetime.timedelta(days=days)).strftime("%Y-%m-%d")


def test_controls_are_saved_refused_and_listed(lab):
    d = lab
    chem = analyser(d)
    r, body = get(d.server, f"/api/lab/analysers/{chem}/controls", d.token)
    assert (r.status, body) == (200, {"controls": []})
    r, body = get(d.server, "/api/lab/analysers/chem/controls", d.token)
    assert (r.status, body) == (400, {"error": "That analyser could not be identified."})

    saved = control(d, chem, sample=" qc-24180-2 ", useUntil=local_day())
    assert saved["sampleName"] == "QC-24180-2" and saved["expired"] is False and saved["analyser"] == "Chem analyser"
    assert saved["targets"] == [{"code": "GLU", "mean": 100, "sd": 2, "source": "insert"}]

    form = "a control needs a name, and each test a target mean and an SD above zero"
    refused = [
        ({"targets": [{"code": "glu", "mean": 1, "sd": 1}, {"code": "GLU", "mean": 1, "sd": 1}]}, 400, form),
        ({"targets": [{"code": "GLU", "mean": 1, "sd": 0}]}, 400, form),
        ({"useUntil": "2026-3-1"}, 400, form),
        ({"useUntil": local_day(-1)}, 400, "that lot's use-until date has passed"),
        ({"sampleName": "QC-24180-2"}, 400, "another control on this analyser is already sent with that name"),
        ({"analyserId": chem + 1000}, 404, "That record no longer exists."),
    ]
    for change, status, text in refused:
        body = {"id": 0, "analyserId": chem, "name": "Chem", "level": "3", "targets": [], "active": True, **change}
        r, answer = save_control(d, body)
        assert (r.status, answer) == (status, {"error": text}), change
    r, answer = post(d.server, "/api/lab/qc/controls", "{not json", d.token)
    assert (r.status, answer) == (400, {"error": "That control could not be read."})

    r, ran = enter(d, saved["id"], {"GLU": 100})
    assert r.status == 200, ran
    relot = {**saved, "lot": "L2"}
    r, answer = save_control(d, relot)
    assert (r.status, answer) == (400, {"error": "a new lot is a new control: add it, and retire this one"})
    retired = {**saved, "useUntil": local_day(-1), "active": False}
    r, answer = save_control(d, retired)
    assert r.status == 200 and answer["expired"] and not answer["active"] and answer["runs"] == 1, answer

    r, body = get(d.server, "/api/lab/qc/controls", d.token)
    assert (r.status, body) == (200, {"controls": []})
    r, body = get(d.server, f"/api/lab/analysers/{chem}/controls", d.token)
    assert [c["id"] for c in body["controls"]] == [saved["id"]]
    r, answer = enter(d, saved["id"], {"GLU": 100})
    assert (r.status, answer) == (404, {"error": "That record no longer exists."})



def test_an_edit_that_makes_another_control_is_refused_before_anything_else(lab):
    d = lab
    chem, haem = analyser(d), analyser(d, "Haem analyser")
    used = control(d, chem, sample="QC-A")
    control(d, chem, level="3", sample="QC-B")
    r, ran = enter(d, used["id"], {"GLU": 100})
    assert r.status == 200, ran
    new_lot = (400, {"error": "a new lot is a new control: add it, and retire this one"})
    for change in ({"lot": "L2", "sampleName": "QC-B"}, {"lot": "L2", "name": ""},
                   {"analyserId": haem, "sampleName": "QC-B"}, {"analyserId": chem + 1000}):
        r, answer = save_control(d, {**used, **change})
        assert (r.status, answer) == new_lot, change

    # Without runs the lot may change; the analyser still may not, and a name already sent stays refused.
    fresh = control(d, chem, level="1", sample="QC-C")
    r, answer = save_control(d, {**fresh, "analyserId": haem})
    assert (r.status, answer) == new_lot
    r, answer = save_control(d, {**fresh, "sampleName": "QC-B"})
    assert (r.status, answer) == (400, {"error": "another control on this analyser is already sent with that name"})
    r, answer = save_control(d, {**fresh, "lot": "L9"})
    assert r.status == 200 and answer["lot"] == "L9", answer

def test_two_saves_of_one_sample_name_at_once_store_one(lab):
    d = lab
    chem = analyser(d)
    answers = []

    def one(level):
        r, body = save_control(d, {"id": 0, "analyserId": chem, "name": "Chem", "level": level,
                                   "sampleName": "QC-SAME", "active": True, "targets": []})
        answers.append((r.status, body))

    threads = [threading.Thread(target=one, args=(str(i),)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(s for s, _ in answers) == [200, 400], answers
    assert {"error": "another control on this analyser is already sent with that name"} in [b for _, b in answers]
    assert d.scalar("SELECT COUNT(*) FROM qc_controls WHERE sample_name = 'QC-SAME' AND {own}") == "1"


def test_typed_runs_are_judged_and_a_rejection_opens(lab):
    d = lab
    chem = analyser(d)
    two = control(d, chem)
    r, run = enter(d, two["id"], {"GLU": 104.2})
    assert r.status == 200, run
    assert run["control"] == "2 · Chem" and run["byHand"] is True and run["controlId"] == two["id"]
    assert [(v["code"], v["z"], v["rules"], v["verdict"]) for v in run["values"]] == [("GLU", 2.1, ["1-2s"], "warning")]
    assert run["verdict"] == "warning"

    r, run = enter(d, two["id"], {"GLU": 105})
    assert (run["verdict"], run["values"][0]["rules"]) == ("rejected", ["2-2s"])
    opened = d.scalar(f"SELECT COUNT(*) FROM qc_rejections WHERE closed_at IS NULL AND {{own}} AND code = 'GLU' "
                      f"AND opened_at = (SELECT received_at FROM qc_runs WHERE id = {run['id']})")
    assert opened == "1"
    # A rejected value is no history: 104.5 after 100 is 1-2s, where after 107 it would be 2-2s.
    for value, verdict in ((100, "in"), (107, "rejected")):
        r, run = enter(d, two["id"], {"GLU": value})
        assert run["verdict"] == verdict, run
    r, run = enter(d, two["id"], {"GLU": 104.5})
    assert (run["verdict"], run["values"][0]["rules"]) == ("warning", ["1-2s"]), run

    r, answer = enter(d, two["id"], {"glu": 100})
    assert (r.status, answer) == (400, {"error": "enter a value for at least one test"})
    r, answer = post(d.server, "/api/lab/qc/runs", "[]", d.token)
    assert (r.status, answer) == (400, {"error": "That run could not be read."})
    r, got = get(d.server, f"/api/lab/qc/runs/{run['id']}", d.token)
    assert (r.status, got) == (200, run)
    r, answer = get(d.server, "/api/lab/qc/runs/x", d.token)
    assert (r.status, answer) == (400, {"error": "That run could not be identified."})


@pytest.mark.parametrize("minutes_ago, z, target, rules", [
    (20, 2.3, True, ["2-2s"]),
    (20, -2.2, True, ["R-4s"]),
    (61, 2.3, True, ["1-2s"]),
    (20, 2.3, False, ["1-2s"]),
])
def test_another_level_counts_within_the_hour_with_a_target(lab, minutes_ago, z, target, rules):
    d = lab
    chem = analyser(d)
    two = control(d, chem)
    three = control(d, chem, level="3", targets=(("GLU", 200, 10),) if target else (("UREA", 30, 1),))
    seeded_run(d, chem, two["id"], 103.8, 30)  # history: z 1.9
    seeded_run(d, chem, three["id"], 200 + 10 * z, minutes_ago)
    r, run = enter(d, two["id"], {"GLU": 105})
    assert r.status == 200, run
    assert run["values"][0]["rules"] == rules


def test_unplaced_runs_are_placed_once_or_discarded(lab):
    d = lab
    chem, haem = analyser(d), analyser(d, "Haem analyser")
    two = control(d, chem)
    other = control(d, haem, name="Haem")
    stray = seeded_run(d, chem, None, 107, 1, sample="QC-NEW", verdict="unplaced")
    r, run = get(d.server, f"/api/lab/qc/runs/{stray}", d.token)
    assert r.status == 200 and "controlId" not in run and "control" not in run, run
    assert (run["verdict"], run["values"][0]["verdict"], run["sample"]) == ("unplaced", "", "QC-NEW")

    r, answer = post(d.server, f"/api/lab/qc/runs/{stray}/place", {"controlId": other["id"]}, d.token)
    assert (r.status, answer) == (404, {"error": "That record no longer exists."})
    r, answer = post(d.server, f"/api/lab/qc/runs/{stray}/place", "nope", d.token)
    assert (r.status, answer) == (400, {"error": "That could not be read."})
    r, placed = post(d.server, f"/api/lab/qc/runs/{stray}/place", {"controlId": two["id"]}, d.token)
    assert r.status == 200, placed
    assert (placed["verdict"], placed["values"][0]["rules"], placed["control"]) == ("rejected", ["1-3s"], "2 · Chem")
    r, body = get(d.server, f"/api/lab/analysers/{chem}/controls", d.token)
    assert body["controls"][0]["sampleName"] == "QC-NEW"
    for path in ("place", "discard"):
        r, answer = post(d.server, f"/api/lab/qc/runs/{stray}/{path}", {"controlId": two["id"]}, d.token)
        assert (r.status, answer) == (409, {"error": MOVED_ON}), path

    gone = seeded_run(d, chem, None, 99, 1, sample="QC-9", verdict="unplaced")
    r, answer = post(d.server, f"/api/lab/qc/runs/{gone}/discard", {}, d.token)
    assert (r.status, answer) == (200, {"ok": True})
    r, answer = get(d.server, f"/api/lab/qc/runs/{gone}", d.token)
    assert (r.status, answer) == (404, {"error": "That record no longer exists."})

    # Two placings at once: one places and checks, the other is told the run moved on.
    twice = seeded_run(d, chem, None, 107, 1, verdict="unplaced")
    answers = []

    def place():
        r, body = post(d.server, f"/api/lab/qc/runs/{twice}/place", {"controlId": two["id"]}, d.token)
        answers.append((r.status, body))

    threads = [threading.Thread(target=place) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(s for s, _ in answers) == [200, 409], answers
    assert d.scalar(f"SELECT COUNT(*) FROM qc_rejections WHERE {{own}} AND value_id IN "
                    f"(SELECT id FROM qc_values WHERE run_id = {twice})") == "1"
