"""Verifying analyser runs, end to end on both editions: the lists with their flags, corrections that keep the
machine's reading, sending a run back, matching by hand, verification into one result per lab order (critical
values, mock runs, orders completed elsewhere, a failure part way), two verifications at once, tests held by a
rejected control and a pathologist's release, and the run's histograms given to the order."""
import datetime
import re
import threading

import pytest

from helpers import KOLKATA, get, own, post, priced_clinic, save_analyser, waiting_sample  # noqa: F401

MOVED = {"error": "that run has moved on — refresh the list"}
ALL_HELD = ("every test on this run is held: its control is rejected — rerun the control, or a pathologist may "
            "release it")


def chem(clinic, **fields):
    """An analyser whose GLU is the random sugar and HGB and WBC the CBC on the rate card."""
    codes = [{"code": "GLU", "rateItemId": clinic.ids["LAB-BSR"], "analyte": "Glucose", "unit": "mmol/L",
              "refLow": 4.0, "refHigh": 5.0, "panicLow": 2.5},
             {"code": "HGB", "rateItemId": clinic.ids["LAB-CBC"], "analyte": "Haemoglobin", "unit": "g/dL",
              "refLow": 12, "refHigh": 16},
             {"code": "WBC", "rateItemId": clinic.ids["LAB-CBC"], "analyte": "White cells"}]
    r, saved = save_analyser(clinic, name=fields.pop("name", "Chem-1"), codes=codes, **fields)
    assert r.status == 200, saved
    return saved["id"]


def file_run(clinic, analyser, sample, *values):
    """One result of the sample imported as the analyser's export, values as (code, text, unit, range); its run id."""
    records = ["H|\\^&|||Chem-1", "P|1", f"O|1|{sample}||^^^{values[0][0]}|R||||||N"]
    records += [f"R|{i}|^^^{code}|{text}|{unit}|{rng}" for i, (code, text, unit, rng) in enumerate(values, 1)]
    r, body = post(clinic.server, f"/api/lab/analysers/{analyser}/import", "\r".join(records + ["L|1|N"]),
                   clinic.owner, {"Content-Type": "text/plain"})
    assert (r.status, body) == (200, {"runs": 1})
    return int(clinic.run(f"SELECT MAX(id) FROM analyser_runs WHERE {own(clinic)}"))


def lists(clinic, token=None):
    r, body = get(clinic.server, "/api/lab/verify", token or clinic.owner)
    assert r.status == 200, body
    return body


def the_run(clinic, run):
    body = lists(clinic)
    return next((x for x in body["toVerify"] + body["unmatched"] if x["id"] == run), None)


def act(clinic, run, what, body=None, token=None):
    return post(clinic.server, f"/api/lab/runs/{run}/{what}", body if body is not None else {}, token or clinic.owner)


def results_of(clinic, order):
    """(lab results, values) of the order."""
    res = clinic.run(f"SELECT COUNT(*) FROM lab_results WHERE {own(clinic)} AND order_id = {order}")
    vals = clinic.run(f"SELECT COUNT(*) FROM lab_result_values v JOIN lab_results r ON r.id = v.lab_result_id "
                      f"WHERE r.order_id = {order}")
    return int(res), int(vals)


def released(clinic, run):
    return int(clinic.run(f"SELECT COUNT(*) FROM analyser_values WHERE run_id = {run} AND released = 1"))


def test_the_lists_flag_each_value_and_split_by_status(clinic):
    a = chem(clinic)
    s1, _ = waiting_sample(clinic, "S-1", clinic.ids["LAB-BSR"], clinic.ids["LAB-CBC"])
    waiting_sample(clinic, "S-2", clinic.ids["LAB-BSR"])
    first = file_run(clinic, a, "S-1", ("GLU", "4.2", "mmol/L", "4.5-5.5"), ("XYZ", "1", "", ""))
    stray = file_run(clinic, a, "S-9", ("GLU", "5", "mmol/L", ""))
    panic = file_run(clinic, a, "S-2", ("GLU", "2.0", "", ""))
    # Values a machine may send that the ASTM reader never gives both ways: a number with the code's range,
    # one limit alone, a word.
    for order, (code, num, text, low) in enumerate([("GLU", "4.2", "4.2", None), ("HGB", "11", "11", "11.5"),
                                                    ("WBC", None, "normal", None)], 2):
        clinic.insert("analyser_values", run_id=first, code=code, value_num=num, value_text=text, ref_low=low,
                      sort_order=order)
    clinic.insert("qc_controls", analyser_id=a, name="Chem control", level="2", sample_name="CTL", active=1)

    body = lists(clinic)
    assert [x["id"] for x in body["toVerify"]] == [first, panic]
    assert [x["id"] for x in body["unmatched"]] == [stray]
    assert body["signOff"] is False
    run = body["toVerify"][0]
    assert (run["sampleId"], run["patient"], run["ageSex"], run["status"]) == (s1, "Meena", "34 F", "to_verify")
    assert re.fullmatch(r"(1[0-2]|[1-9]):[0-5]\d [AP]M", run["receivedAt"]), run["receivedAt"]
    assert run["noQcToday"] is True and run["critical"] is False and run["unmapped"] == ["XYZ"]
    seen = [(v["code"], v["analyte"], v["value"], v.get("refLow"), v.get("refHigh"), v["unit"], v["flag"], v["test"])
            for v in run["values"]]
    assert seen == [("GLU", "Glucose", 4.2, 4.5, 5.5, "mmol/L", "low", "Blood Sugar (Random)"),
                    ("GLU", "Glucose", 4.2, 4.0, 5.0, "mmol/L", "normal", "Blood Sugar (Random)"),
                    ("HGB", "Haemoglobin", 11, 11.5, None, "g/dL", "low", "CBC — Complete Blood Count"),
                    ("WBC", "White cells", None, None, None, "", "normal", "CBC — Complete Blood Count")]
    assert "panicLow" not in run["values"][0] and "held" not in run["values"][0]
    assert body["toVerify"][1]["critical"] is True and body["toVerify"][1]["values"][0]["critical"] is True
    unmatched = body["unmatched"][0]
    assert (unmatched["values"], unmatched["unmapped"], "sampleId" in unmatched) == ([], ["GLU"], False)


def test_corrections_keep_the_machines_reading(clinic):
    a = chem(clinic)
    waiting_sample(clinic, "S-1", clinic.ids["LAB-BSR"])
    run = file_run(clinic, a, "S-1", ("GLU", "4.8", "mmol/L", ""))
    other = file_run(clinic, a, "S-1", ("GLU", "4.1", "mmol/L", ""))
    value = int(clinic.run(f"SELECT id FROM analyser_values WHERE run_id = {run}"))
    for typed, number, original in [(" 5.2 ", 5.2, "4.8"), ("4.8", 4.8, None), ("1,250", 1250, "4.8"),
                                    ("trace", None, "4.8"), ("nan", None, "4.8")]:
        r, body = post(clinic.server, f"/api/lab/runs/{run}/values/{value}", {"value": typed}, clinic.owner)
        assert r.status == 200, body
        v = body["values"][0]
        assert (v["text"], v["value"], v.get("original")) == (typed.strip(), number, original), typed

    r, body = post(clinic.server, f"/api/lab/runs/{other}/values/{value}", {"value": "1"}, clinic.owner)
    assert (r.status, body) == (404, {"error": "That record no longer exists."})
    for path, sent in [(f"x/values/{value}", {"value": "1"}), (f"{run}/values/y", {"value": "1"}),
                       (f"{run}/values/{value}", "not json"), (f"{run}/values/{value}", {"value": 5})]:
        r, body = post(clinic.server, f"/api/lab/runs/{path}", sent, clinic.owner)
        assert (r.status, body) == (400, {"error": "That could not be read."}), path
    # Hostile bodies are refused and change nothing.
    for sent in ['{"value": "' + "9" * (2 * 1024 * 1024) + '"}', '{"value": "5\u0000"}', b'{"value": "\xff\xfe"}']:
        r, body = post(clinic.server, f"/api/lab/runs/{run}/values/{value}", sent, clinic.owner,
                       {"Content-Type": "application/json"})
        assert r.status == 400, body
    assert clinic.run(f"SELECT value_text FROM analyser_values WHERE id = {value}") == "nan"
    r, body = act(clinic, run, "rerun")
    assert (r.status, body) == (200, {"ok": True})
    r, body = post(clinic.server, f"/api/lab/runs/{run}/values/{value}", {"value": "6"}, clinic.owner)
    assert (r.status, body) == (409, MOVED)
    assert clinic.run(f"SELECT value_text FROM analyser_values WHERE id = {value}") == "nan"


def test_verifying_records_one_result_per_order(clinic, listen):
    a = chem(clinic)
    s1, (sugar, cbc) = waiting_sample(clinic, "S-1", clinic.ids["LAB-BSR"], clinic.ids["LAB-CBC"])
    run = file_run(clinic, a, "S-1", ("HGB", "13.5", "g/dL", ""), ("GLU", "2.0", "mmol/L", ""),
                   ("WBC", "7.1", "", ""))
    for told in ["", "   "]:
        r, body = act(clinic, run, "verify", {"remarks": "", "told": told})
        assert (r.status, body) == (400, {"error": "a value is past its panic limit — record who was told before "
                                                   "releasing it"})
    assert results_of(clinic, sugar) == (0, 0) and released(clinic, run) == 0
    # A refused verification leaves the run open to corrections.
    glucose = int(clinic.run(f"SELECT id FROM analyser_values WHERE run_id = {run} AND code = 'GLU'"))
    r, body = post(clinic.server, f"/api/lab/runs/{run}/values/{glucose}", {"value": "2.1"}, clinic.owner)
    assert r.status == 200 and body["critical"] is True, body

    verifier, token = clinic.person("Lata", {"lab.verify": "all", "lab.queue": "all"}, role="lab")
    screen = listen(clinic.server, clinic.owner)
    r, body = act(clinic, run, "verify", {"remarks": " haemolysed ", "told": " Dr Rao "}, token)
    assert (r.status, body) == (200, {"ok": True})
    assert results_of(clinic, cbc) == (1, 2) and results_of(clinic, sugar) == (1, 1)
    assert clinic.run(f"SELECT notes FROM orders WHERE id = {cbc}") == "From the analyser, Chem-1."
    assert clinic.run(f"SELECT remarks FROM lab_results WHERE order_id = {cbc}") == "haemolysed"
    assert clinic.run(f"SELECT told_whom FROM critical_calls WHERE {own(clinic)} AND order_id = {sugar}") == "Dr Rao"
    assert int(clinic.run(f"SELECT COUNT(*) FROM critical_calls WHERE {own(clinic)} AND order_id = {cbc}")) == 0
    assert clinic.run(f"SELECT status || ' ' || CAST(verified_by AS TEXT) FROM analyser_runs WHERE id = {run}") \
        == f"verified {verifier}"
    assert released(clinic, run) == 3 and the_run(clinic, run) is None
    assert screen.of("order_completed", 2)
    r, body = act(clinic, run, "verify", {"remarks": "", "told": "Dr Rao"})
    assert (r.status, body) == (409, MOVED)
    assert results_of(clinic, sugar) == (1, 1)

    # A mock run says so in the order's notes and on the result.
    m = chem(clinic, name="Trainer", mock=True)
    _, (mock_order,) = waiting_sample(clinic, "S-2", clinic.ids["LAB-CBC"])
    mock_run = file_run(clinic, m, "S-2", ("HGB", "13", "g/dL", ""))
    r, body = act(clinic, mock_run, "verify", {"remarks": "", "told": ""})
    assert (r.status, body) == (200, {"ok": True})
    assert clinic.run(f"SELECT notes FROM orders WHERE id = {mock_order}") == \
        "MOCK DEVICE RESULT — not a patient result. From the mock device Trainer."
    assert clinic.run(f"SELECT CAST(mock AS TEXT) FROM lab_results WHERE order_id = {mock_order}") == "1"


def refuse_results_of(clinic, order, on=True):
    """The database refuses (or again accepts) a lab result of that order, as a full disk would."""
    if clinic.clinic_id:
        if on:
            clinic.run("CREATE FUNCTION refuse_result() RETURNS trigger LANGUAGE plpgsql AS "
                       "'BEGIN RAISE EXCEPTION ''refused''; END'")
            clinic.run(f"CREATE TRIGGER refuse_result BEFORE INSERT ON lab_results FOR EACH ROW "
                       f"WHEN (NEW.order_id = {order}) EXECUTE FUNCTION refuse_result()")
        else:
            clinic.run("DROP TRIGGER refuse_result ON lab_results")
    elif on:
        clinic.run(f"CREATE TRIGGER refuse_result BEFORE INSERT ON lab_results WHEN NEW.order_id = {order} "
                   f"BEGIN SELECT RAISE(ABORT, 'refused'); END")
    else:
        clinic.run("DROP TRIGGER refuse_result")


def test_a_verification_that_fails_part_way_is_finished_by_a_repeat(clinic):
    a = chem(clinic)
    _, (sugar, cbc) = waiting_sample(clinic, "S-1", clinic.ids["LAB-BSR"], clinic.ids["LAB-CBC"])
    run = file_run(clinic, a, "S-1", ("GLU", "4.4", "mmol/L", ""), ("HGB", "13.5", "g/dL", ""))
    refuse_results_of(clinic, cbc)
    r, body = act(clinic, run, "verify", {"remarks": "", "told": ""})
    assert r.status == 500, body
    assert results_of(clinic, sugar) == (1, 1) and results_of(clinic, cbc) == (0, 0)
    assert released(clinic, run) == 0 and the_run(clinic, run)["status"] == "to_verify"
    assert [v["code"] for v in the_run(clinic, run)["values"]] == ["HGB"]
    refuse_results_of(clinic, cbc, on=False)
    r, body = act(clinic, run, "verify", {"remarks": "", "told": ""})
    assert (r.status, body) == (200, {"ok": True})
    assert results_of(clinic, sugar) == (1, 1) and results_of(clinic, cbc) == (1, 1)
    assert clinic.run(f"SELECT status FROM analyser_runs WHERE id = {run}") == "verified"

    # An order completed elsewhere meanwhile: its values fall out and the rest record.
    _, (sugar2, cbc2) = waiting_sample(clinic, "S-2", clinic.ids["LAB-BSR"], clinic.ids["LAB-CBC"])
    second = file_run(clinic, a, "S-2", ("GLU", "4.4", "mmol/L", ""), ("HGB", "13.5", "g/dL", ""))
    clinic.run(f"UPDATE orders SET status = 'completed' WHERE id = {sugar2} RETURNING id")
    assert the_run(clinic, second)["unmapped"] == ["GLU"]
    r, body = act(clinic, second, "verify", {"remarks": "", "told": ""})
    assert (r.status, body) == (200, {"ok": True})
    assert results_of(clinic, sugar2) == (0, 0) and results_of(clinic, cbc2) == (1, 1)


def test_two_verifications_of_one_run_record_one_result(clinic):
    a = chem(clinic)
    pairs = []
    for n in range(4):
        _, (sugar, cbc) = waiting_sample(clinic, f"S-{n}", clinic.ids["LAB-BSR"], clinic.ids["LAB-CBC"])
        pairs.append((file_run(clinic, a, f"S-{n}", ("GLU", "4.4", "", ""), ("HGB", "13", "", "")), sugar, cbc))
    for run, sugar, cbc in pairs:
        answers, start = [], threading.Barrier(2)

        def one():
            start.wait()
            answers.append(act(clinic, run, "verify", {"remarks": "", "told": ""})[0].status)

        threads = [threading.Thread(target=one) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert 200 in answers and set(answers) <= {200, 404, 409}, answers
        assert results_of(clinic, sugar) == (1, 1) and results_of(clinic, cbc) == (1, 1)


def test_a_correction_racing_a_verification_never_lands_after_it(clinic):
    a = chem(clinic)
    for n in range(4):
        _, (cbc,) = waiting_sample(clinic, f"S-{n}", clinic.ids["LAB-CBC"])
        run = file_run(clinic, a, f"S-{n}", ("HGB", "13", "g/dL", ""))
        value = int(clinic.run(f"SELECT id FROM analyser_values WHERE run_id = {run}"))
        answers, start = {}, threading.Barrier(2)

        def verify():
            start.wait()
            answers["verify"] = act(clinic, run, "verify", {"remarks": "", "told": ""})[0].status

        def correct():
            start.wait()
            answers["edit"] = post(clinic.server, f"/api/lab/runs/{run}/values/{value}", {"value": "14"},
                                   clinic.owner)[0].status

        threads = [threading.Thread(target=verify), threading.Thread(target=correct)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert answers["verify"] == 200 and answers["edit"] in (200, 409), answers
        stored = clinic.run(f"SELECT v.value_text FROM lab_result_values v JOIN lab_results r "
                            f"ON r.id = v.lab_result_id WHERE r.order_id = {cbc}")
        # What the value row says is what the patient's result says.
        assert clinic.run(f"SELECT value_text FROM analyser_values WHERE id = {value}") == stored, answers
        assert stored == ("14" if answers["edit"] == 200 else "13")


def reject_hgb(clinic, analyser):
    """A rejected control of HGB on the analyser, opened an hour ago; the sentence that holds HGB."""
    r, control = post(clinic.server, "/api/lab/qc/controls",
                      {"id": 0, "analyserId": analyser, "name": "Chem", "level": "2", "lot": "L1",
                       "sampleName": "CTL-2", "active": True, "targets": [{"code": "HGB", "mean": 13, "sd": 0.5}]},
                      clinic.owner)
    assert r.status == 200, control
    r, qc = post(clinic.server, "/api/lab/qc/runs", {"controlId": control["id"], "values": {"HGB": 16}}, clinic.owner)
    assert r.status == 200 and qc["verdict"] == "rejected", qc
    opened = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0) - datetime.timedelta(hours=1)
    clinic.run(f"UPDATE qc_rejections SET opened_at = '{opened.strftime('%Y-%m-%d %H:%M:%S')}' "
               f"WHERE analyser_id = {analyser} RETURNING id")
    return f"2 · Chem control rejected at {opened.astimezone(KOLKATA).strftime('%-I:%M %p')} (1-3s)"


def test_tests_held_by_a_rejected_control_wait_for_a_pathologists_release(clinic, listen):
    a = chem(clinic)
    _, (sugar, cbc) = waiting_sample(clinic, "S-1", clinic.ids["LAB-BSR"], clinic.ids["LAB-CBC"])
    why = reject_hgb(clinic, a)
    run = file_run(clinic, a, "S-1", ("HGB", "13.5", "g/dL", ""), ("GLU", "4.4", "mmol/L", ""))
    r, body = act(clinic, run, "verify", {"remarks": "first", "told": ""})
    assert (r.status, body) == (200, {"ok": True})
    assert results_of(clinic, sugar) == (1, 1) and results_of(clinic, cbc) == (0, 0)
    held = the_run(clinic, run)
    assert (held["status"], held["held"], held["remarks"], held["noQcToday"]) == ("to_verify", True, "first", False)
    assert [(v["code"], v.get("held"), v.get("heldWhy")) for v in held["values"]] == [("HGB", True, why)]
    r, body = act(clinic, run, "verify", {"remarks": "", "told": ""})
    assert (r.status, body) == (409, {"error": ALL_HELD})

    # Only a lab.sign holder releases, with a reason; a code not held, or a second release, has moved on.
    _, tech = clinic.person("Tech", {"lab.verify": "all"}, role="lab")
    r, body = act(clinic, run, "release-held", {"code": "hgb", "reason": "checked"}, tech)
    assert r.status == 403, body
    staff, path = clinic.person("Dr Iyer", {"lab.sign": "all", "lab.verify": "all"}, role="lab")
    r, body = act(clinic, run, "release-held", {"code": "hgb", "reason": "  "}, path)
    assert (r.status, body) == (400, {"error": "say why it is released while its control is rejected"})
    r, body = act(clinic, run, "release-held", {"code": "GLU", "reason": "fine"}, path)
    assert (r.status, body) == (409, MOVED)
    screen = listen(clinic.server, clinic.owner)
    answers, start = [], threading.Barrier(2)

    def release():
        start.wait()
        answers.append(act(clinic, run, "release-held", {"code": "hgb", "reason": "delta check fine"}, path))

    threads = [threading.Thread(target=release) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(r.status for r, _ in answers) == [200, 409], [b for _, b in answers]
    done = next(b for r, b in answers if r.status == 200)
    assert (done["held"], done["values"][0]["released"]) == (False, "delta check fine — Dr Iyer")
    assert "held" not in done["values"][0]
    assert len(screen.of("released_anyway")) == 1
    r, body = act(clinic, run, "release-held", {"code": "hgb", "reason": "again"}, path)
    assert (r.status, body) == (409, MOVED)

    r, body = act(clinic, run, "verify", {"remarks": "", "told": ""})
    assert (r.status, body) == (200, {"ok": True})
    assert results_of(clinic, cbc) == (1, 1)
    assert clinic.run(f"SELECT notes FROM orders WHERE id = {cbc}") == (
        "From the analyser, Chem-1. Released while its control was rejected — Haemoglobin: delta check fine — "
        "Dr Iyer.")
    assert clinic.run(f"SELECT status FROM analyser_runs WHERE id = {run}") == "verified"

    # A run of the held test alone cannot be verified.
    waiting_sample(clinic, "S-2", clinic.ids["LAB-CBC"])
    only = file_run(clinic, a, "S-2", ("HGB", "13.5", "g/dL", ""))
    r, body = act(clinic, only, "verify", {"remarks": "", "told": ""})
    assert (r.status, body) == (409, {"error": ALL_HELD})


def test_matching_by_hand_and_sending_back(clinic):
    a = chem(clinic)
    s1, _ = waiting_sample(clinic, "S-1", clinic.ids["LAB-CBC"])
    waiting_sample(clinic, "S-2", clinic.ids["LAB-BSR"])
    run = file_run(clinic, a, "S-X", ("HGB", "13.5", "g/dL", ""))
    r, body = act(clinic, run, "match", {"sample": "S-2"})
    assert (r.status, body) == (400, {"error": "that sample has moved on — refresh the list"})
    assert the_run(clinic, run)["status"] == "unmatched"
    r, body = act(clinic, run, "match", {"sample": " s-1 "})
    assert r.status == 200, body
    assert (body["status"], body["sampleId"], body["patient"], body["sample"]) == ("to_verify", s1, "Meena", "S-1")
    assert [v["code"] for v in body["values"]] == ["HGB"]
    r, body = act(clinic, run, "match", {"sample": "S-1"})
    assert (r.status, body) == (409, MOVED)
    r, body = act(clinic, run + 100, "match", {"sample": "S-1"})
    assert (r.status, body) == (404, {"error": "That record no longer exists."})

    stray = file_run(clinic, a, "S-Y", ("HGB", "13.5", "g/dL", ""))
    for rerun in (run, stray):
        r, body = act(clinic, rerun, "rerun")
        assert (r.status, body) == (200, {"ok": True})
        assert the_run(clinic, rerun) is None
        r, body = act(clinic, rerun, "rerun")
        assert (r.status, body) == (409, MOVED)
    r, body = act(clinic, stray, "match", {"sample": "S-1"})
    assert (r.status, body) == (409, MOVED)
    for what, sentence in [("rerun", "That run could not be identified."), ("verify", "That could not be read."),
                           ("match", "That could not be read."), ("release-held", "That could not be read.")]:
        r, body = act(clinic, "x", what, {"sample": "S-1"})
        assert (r.status, body) == (400, {"error": sentence}), what
    for what in ["verify", "match", "release-held"]:
        r, body = act(clinic, run, what, "[1, 2")
        assert (r.status, body) == (400, {"error": "That could not be read."}), what


def test_a_verified_runs_histograms_go_to_the_order_of_its_first_blood_count(clinic):
    a = chem(clinic)
    _, (sugar, cbc) = waiting_sample(clinic, "S-1", clinic.ids["LAB-BSR"], clinic.ids["LAB-CBC"])
    run = file_run(clinic, a, "S-1", ("GLU", "4.4", "mmol/L", ""), ("WBC", "7.1", "", ""))
    clinic.insert("analyser_histograms", run_id=run, which="WBC", channels="1,2,3")
    assert the_run(clinic, run)["histograms"] == [{"which": "WBC", "channels": [1, 2, 3]}]
    waiting_sample(clinic, "S-2", clinic.ids["LAB-BSR"])
    sugar_only = file_run(clinic, a, "S-2", ("GLU", "4.5", "mmol/L", ""))
    clinic.insert("analyser_histograms", run_id=sugar_only, which="WBC", channels="4,5")
    for verified in (run, sugar_only):
        r, body = act(clinic, verified, "verify", {"remarks": "", "told": ""})
        assert (r.status, body) == (200, {"ok": True})
    r, view = get(clinic.server, f"/api/reports/lab/{cbc}", clinic.owner)
    assert r.status == 200, view
    assert view["histograms"] == [{"which": "WBC", "channels": [1, 2, 3]}]
    assert int(clinic.run(f"SELECT COUNT(*) FROM analyser_histograms WHERE run_id = {sugar_only} "
                          f"AND order_id IS NOT NULL")) == 0
