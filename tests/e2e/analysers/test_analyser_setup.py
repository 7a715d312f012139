"""The analyser set-up page, end to end on both editions: the catalogue with a free port and this computer's
addresses, one analyser's traffic with its unmapped codes and suggested tests, the support download, code
suggestions, and mock devices whose results and control runs go through the real intake, verification and quality
control; a mock device made real. Mock messages are also sent over real lines to a listening analyser."""
import re

from helpers import (CR, AnalyserPeer, free_port, get, offline_clinic, own, post, priced_clinic,  # noqa: F401
                     save_analyser, waiting_sample)

ONLY_MOCK = {"error": "only a mock device sends a test run from here — run a sample on the machine"}
NO_SAMPLE = {"error": "no sample at the bench has a test this device is set up for — receive one first, or type its "
                      "barcode"}
NO_CONTROL = {"error": "this device has no control with targets — add one under Controls first"}
GONE = {"error": "That record no longer exists."}
RFC3339 = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d"


def device(clinic, name="Mock Bench Counter", mock=True, **fields):
    """A saved analyser whose GLU is the random sugar and HGB and WBC the CBC; its id."""
    codes = [{"code": "GLU", "rateItemId": clinic.ids["LAB-BSR"]}, {"code": "HGB", "rateItemId": clinic.ids["LAB-CBC"]},
             {"code": "WBC", "rateItemId": clinic.ids["LAB-CBC"]}]
    r, saved = save_analyser(clinic, name=name, mock=mock, codes=codes, **fields)
    assert r.status == 200, saved
    return saved["id"]


def traffic(clinic, analyser):
    r, body = get(clinic.server, f"/api/lab/analysers/{analyser}/traffic", clinic.owner)
    assert r.status == 200, body
    return body


def counts(clinic):
    return [clinic.run(f"SELECT COUNT(*) FROM {t} WHERE {own(clinic)}")
            for t in ("analyser_runs", "analyser_messages", "qc_runs", "analysers")]


def import_results(clinic, analyser, sample, *values):
    """The analyser's export of one result, values as (code, text, unit, range)."""
    records = ["H|\\^&|||Chem-1", "P|1", f"O|1|{sample}||^^^{values[0][0]}|R||||||N"]
    records += [f"R|{i}|^^^{code}|{text}|{unit}|{rng}" for i, (code, text, unit, rng) in enumerate(values, 1)]
    r, body = post(clinic.server, f"/api/lab/analysers/{analyser}/import", "\r".join(records + ["L|1|N"]),
                   clinic.owner, {"Content-Type": "text/plain"})
    assert r.status == 200, body


def test_the_setup_page_offers_the_catalogue_a_free_port_and_this_computers_addresses(clinic):
    r, body = get(clinic.server, "/api/lab/analysers/setup", clinic.owner)
    assert r.status == 200, body
    keys = [m["key"] for m in body["models"]]
    assert keys[:9][-1] == "semi-auto" and keys[9] == "abbott-architect" and keys[-1] == "roche-e411"
    assert body["freePort"] == 5100
    assert body["hosted"] is bool(clinic.hosted)
    if clinic.hosted:
        assert (body["addresses"], body["serialPorts"]) == ([], [])
    else:
        assert body["addresses"] == sorted(body["addresses"]) and isinstance(body["serialPorts"], list)
        assert all(re.fullmatch(r"\d+\.\d+\.\d+\.\d+", a) for a in body["addresses"]), body["addresses"]

    # Ports taken by any analyser, active or not, are passed over.
    clinic.insert("analysers", name="Haem", port=5100, active=1)
    clinic.insert("analysers", name="Old haem", port=5101, active=0)
    r, body = get(clinic.server, "/api/lab/analysers/setup", clinic.owner)
    assert body["freePort"] == 5102


def test_traffic_shows_what_an_analyser_sent_and_the_codes_not_set_up(clinic):
    chem = device(clinic, name="Chem-1", mock=False)
    body = traffic(clinic, chem)
    assert (body["analyser"]["id"], body["messages"], body["runs"], body["codesSeen"]) == (chem, [], 0, [])
    assert "lastRun" not in body

    waiting_sample(clinic, "S-1", clinic.ids["LAB-BSR"])
    import_results(clinic, chem, "S-1", ("wbc", "7.1", "", ""), ("XYZ", "1", "mg", "1-5"), ("Na", "139", "", ""))
    import_results(clinic, chem, "S-2", ("XYZ", "2", "ug", "0.5-9"), ("ALB", "4", "", ""), ("GLU", "90", "", ""),
                   ("gluc", "91", "", ""))
    for i in range(22):
        clinic.insert("analyser_messages", analyser_id=chem, direction="in" if i % 2 else "out", peer="10.0.0.9:1",
                      raw=f"message {i}")
    body = traffic(clinic, chem)
    assert [m["raw"] for m in body["messages"]] == [f"message {i}" for i in range(21, 1, -1)]
    assert all(re.fullmatch(RFC3339, m["at"]) for m in body["messages"]), body["messages"][0]
    assert (body["messages"][0]["direction"], body["messages"][0]["peer"]) == ("in", "10.0.0.9:1")
    last = int(clinic.run(f"SELECT MAX(id) FROM analyser_runs WHERE {own(clinic)}"))
    assert (body["runs"], body["lastRun"]["id"], body["lastRun"]["sample"]) == (2, last, "S-2")
    # wbc is the WBC set up; the rest in the order first sent, with the greatest unit and limits of each.
    assert body["codesSeen"] == [
        {"code": "XYZ", "unit": "ug", "refLow": 1, "refHigh": 9, "analyte": "XYZ", "suggested": False},
        {"code": "Na", "unit": "mmol/L", "analyte": "Sodium", "suggested": False},
        {"code": "ALB", "unit": "g/dL", "analyte": "Albumin", "suggested": False},
        {"code": "gluc", "unit": "mg/dL", "analyte": "Glucose", "rateItemId": clinic.ids["LAB-BSR"],
         "item": "Blood Sugar (Random)", "suggested": True}]

    r, body = get(clinic.server, "/api/lab/analysers/999999/traffic", clinic.owner)
    assert (r.status, body) == (404, GONE)

    # A machine's message may be 32 MiB: the page and the download show each to its first 65,536 characters.
    big = clinic.insert("analyser_messages", analyser_id=chem, direction="in", peer="", raw="é" * 1000)
    for _ in range(7):  # doubled in the database: 128,000 characters
        clinic.run(f"UPDATE analyser_messages SET raw = raw || raw WHERE id = {big} RETURNING id")
    assert traffic(clinic, chem)["messages"][0]["raw"] == "é" * 65536 + "…"
    r, data = clinic.server.request("GET", f"/api/lab/analysers/{chem}/messages.txt",
                                    headers={"Cookie": "sorvantile_session=" + clinic.owner})
    assert r.status == 200 and data.decode().endswith("\n" + "é" * 65536 + "…\n")


def test_suggestions_pick_the_test_the_words_name_best(clinic):
    cases = [([" GLU ", " ", ""], [("GLU", "Glucose", "mg/dL", clinic.ids["LAB-BSR"], "Blood Sugar (Random)")]),
             (["hb"], [("hb", "Haemoglobin", "g/dL", clinic.ids["LAB-CBC"], "CBC — Complete Blood Count")]),
             (["TSH"], [("TSH", "TSH", "uIU/mL", clinic.ids["LAB-TSH"], "TSH — Free T4")]),
             (["QQ-1"], [("QQ-1", "QQ-1", None, None, None)]),
             ([], [])]

    def suggested(codes):
        r, body = post(clinic.server, "/api/lab/analysers/suggest", {"codes": codes}, clinic.owner)
        assert r.status == 200, body
        return [(s["code"], s["analyte"], s.get("unit"), s.get("rateItemId"), s.get("item")) for s in body]

    for codes, want in cases:
        assert suggested(codes) == want, codes
    # Two tests of the same score and length: the lower id; a retired or non-lab item is never offered.
    first = clinic.insert("rate_items", code="LAB-G1", name="Glucose A", category="lab", routes_to="lab")
    clinic.insert("rate_items", code="LAB-G2", name="Glucose B", category="lab", routes_to="lab")
    clinic.insert("rate_items", code="LAB-G3", name="Glucose", category="lab", routes_to="lab", active=0)
    clinic.insert("rate_items", code="CON-G4", name="Glucos", category="consultation", routes_to="doctor")
    assert suggested(["gluc"]) == [("gluc", "Glucose", "mg/dL", first, "Glucose A")]

    for sent in ["not json", {"codes": "GLU"}, {"codes": [1]}, '{"codes": ["' + "A" * (2 * 1024 * 1024) + '"]}']:
        r, body = post(clinic.server, "/api/lab/analysers/suggest", sent, clinic.owner,
                       {"Content-Type": "application/json"})
        assert r.status == 400, (sent if len(str(sent)) < 50 else "huge", body)


def test_a_mock_run_goes_the_whole_road_to_a_marked_result(clinic):
    real = device(clinic, name="Chem-1", mock=False)
    mock = device(clinic)
    r, body = post(clinic.server, f"/api/lab/analysers/{real}/mock-run", {"sample": "", "abnormal": False}, clinic.owner)
    assert (r.status, body) == (409, ONLY_MOCK)
    r, body = post(clinic.server, f"/api/lab/analysers/{mock}/mock-run", {"sample": "", "abnormal": False}, clinic.owner)
    assert (r.status, body) == (409, NO_SAMPLE)
    waiting_sample(clinic, "S-1", clinic.ids["LAB-BSR"])
    waiting_sample(clinic, "S-2", clinic.ids["LAB-CBC"])
    waiting_sample(clinic, "S-3", clinic.ids["LAB-A1C"])  # nothing this device is set up for
    waiting_sample(clinic, "S-4", clinic.ids["LAB-BSR"], status="collected")  # not at the bench yet
    before = counts(clinic)
    for sample in ["S-3", "S-4", "S-404"]:
        r, body = post(clinic.server, f"/api/lab/analysers/{mock}/mock-run", {"sample": sample, "abnormal": True},
                       clinic.owner)
        assert (r.status, body) == (409, NO_SAMPLE), sample
    assert counts(clinic) == before

    # No number: the newest received sample with a test of this device.
    r, run = post(clinic.server, f"/api/lab/analysers/{mock}/mock-run", {"sample": "", "abnormal": True}, clinic.owner)
    assert r.status == 200, run
    assert (run["sample"], run["status"], run["mock"]) == ("S-2", "to_verify", True)
    assert [(v["code"], v["value"], v["unit"], v["flag"]) for v in run["values"]] == [
        ("HGB", 8.9, "g/dL", "low"), ("WBC", 18.6, "10*3/uL", "high")]
    kept = traffic(clinic, mock)["messages"][0]
    assert (kept["direction"], kept["peer"]) == ("in", "mock device")
    assert kept["raw"].startswith("H|\\^&|||SORVANTILE-MOCK^Mock Bench Counter|")

    r, typed = post(clinic.server, f"/api/lab/analysers/{mock}/mock-run", {"sample": " s-1 ", "abnormal": False},
                    clinic.owner)
    assert r.status == 200, typed
    assert (typed["sample"], [(v["code"], v["value"]) for v in typed["values"]]) == ("S-1", [("GLU", 96)])
    r, body = post(clinic.server, f"/api/lab/runs/{typed['id']}/verify", {"remarks": "", "told": ""}, clinic.owner)
    assert r.status == 200, body
    notes = clinic.run(f"SELECT notes FROM orders WHERE {own(clinic)} AND sample_id = "
                       f"(SELECT id FROM lab_samples WHERE {own(clinic)} AND number = 'S-1')")
    assert notes.startswith("MOCK DEVICE RESULT — not a patient result."), notes


def test_a_mock_control_run_goes_through_quality_control(clinic):
    mock = device(clinic)
    r, body = post(clinic.server, f"/api/lab/analysers/{mock}/mock-control", {"abnormal": True}, clinic.owner)
    assert (r.status, body) == (409, NO_CONTROL)
    empty = clinic.insert("qc_controls", analyser_id=mock, name="Bare", level="1", sample_name="", active=1)
    r, body = post(clinic.server, f"/api/lab/analysers/{mock}/mock-control", {"abnormal": True}, clinic.owner)
    assert (r.status, body) == (409, NO_CONTROL)
    clinic.run(f"DELETE FROM qc_controls WHERE id = {empty}")

    r, control = post(clinic.server, "/api/lab/qc/controls", {
        "id": 0, "analyserId": mock, "name": "Chem", "level": "2", "lot": "L1", "sampleName": "CTL-2", "active": True,
        "targets": [{"code": "GLU", "mean": 100, "sd": 2}]}, clinic.owner)
    assert r.status == 200, control
    r, run = post(clinic.server, f"/api/lab/analysers/{mock}/mock-control", {"abnormal": True}, clinic.owner)
    assert r.status == 200, run
    assert (run["controlId"], run["sample"], run["verdict"], run["mock"]) == (control["id"], "CTL-2", "rejected", True)
    assert [(v["code"], v["value"]) for v in run["values"]] == [("GLU", 108)]
    assert clinic.run(f"SELECT COUNT(*) FROM analyser_runs WHERE {own(clinic)}") == "0"

    # Without a sample name it is sent as QC-MOCK; values are written to four decimals.
    other = device(clinic, name="Mock Two")
    r, control = post(clinic.server, "/api/lab/qc/controls", {
        "id": 0, "analyserId": other, "name": "Pi", "level": "1", "lot": "L1", "sampleName": "", "active": True,
        "targets": [{"code": "GLU", "mean": 3.14159, "sd": 0.5}]}, clinic.owner)
    assert r.status == 200, control
    for abnormal, sent in [(False, "3.1416"), (True, "5.1416")]:
        r, run = post(clinic.server, f"/api/lab/analysers/{other}/mock-control", {"abnormal": abnormal}, clinic.owner)
        assert r.status == 200, run
        raw = traffic(clinic, other)["messages"][0]["raw"]
        assert f"|^^^^GLU^1|{sent}|" in raw and "|^^QC-MOCK^B|" in raw, raw
        assert run["sample"] == "QC-MOCK" and run["values"][0]["value"] == float(sent)

    # A retired control still counts; QC no longer knows its sample name, so its run goes as QC-MOCK,
    # never onto the patients' lists.
    retired = device(clinic, name="Mock Three")
    r, control = post(clinic.server, "/api/lab/qc/controls", {
        "id": 0, "analyserId": retired, "name": "Old", "level": "1", "lot": "L0", "sampleName": "CTL-9",
        "active": True, "targets": [{"code": "GLU", "mean": 90, "sd": 3}]}, clinic.owner)
    assert r.status == 200, control
    r, control = post(clinic.server, "/api/lab/qc/controls", {**control, "active": False}, clinic.owner)
    assert (r.status, control["active"]) == (200, False), control
    r, run = post(clinic.server, f"/api/lab/analysers/{retired}/mock-control", {"abnormal": False}, clinic.owner)
    assert r.status == 200, run
    assert (run["sample"], [(v["code"], v["value"]) for v in run["values"]]) == ("QC-MOCK", [("GLU", 90)])
    assert clinic.run(f"SELECT COUNT(*) FROM analyser_runs WHERE {own(clinic)}") == "0"


def test_a_mock_device_is_made_real(clinic):
    mock = device(clinic)
    plain = device(clinic, name="Trainer")
    # Only whoever sets up the lab's machines.
    _, verifier = clinic.person("Asha", {"lab.verify": "all"}, role="lab")
    r, body = post(clinic.server, f"/api/lab/analysers/{mock}/make-real", {}, verifier)
    assert r.status == 403, body
    for analyser, name in [(mock, "Bench Counter"), (plain, "Trainer")]:
        r, body = post(clinic.server, f"/api/lab/analysers/{analyser}/make-real", {}, clinic.owner)
        assert r.status == 200, body
        assert (body["id"], body["name"], body["mock"], body["listening"]) == (analyser, name, False, False)
        r, body = post(clinic.server, f"/api/lab/analysers/{analyser}/make-real", {}, clinic.owner)
        assert (r.status, body) == (404, GONE)
    r, body = post(clinic.server, f"/api/lab/analysers/{mock}/mock-run", {"sample": "", "abnormal": False},
                   clinic.owner)
    assert (r.status, body) == (409, ONLY_MOCK)


def test_bad_ids_and_bodies_write_nothing(clinic):
    mock = device(clinic)
    waiting_sample(clinic, "S-1", clinic.ids["LAB-BSR"])
    before = counts(clinic)
    unknown = "That analyser could not be identified."
    cases = [("GET", "x/traffic", None, 400, unknown), ("GET", "x/messages.txt", None, 400, unknown),
             ("POST", "x/make-real", {}, 400, unknown),
             ("POST", "x/mock-run", {"sample": "", "abnormal": False}, 400, "That could not be read."),
             ("POST", "x/mock-control", {"abnormal": False}, 400, "That could not be read."),
             ("POST", f"{mock}/mock-run", "not json", 400, "That could not be read."),
             ("POST", f"{mock}/mock-run", {"sample": 7}, 400, "That could not be read."),
             ("POST", f"{mock}/mock-control", {"abnormal": "yes"}, 400, "That could not be read."),
             ("POST", f"{mock}/mock-control", "", 400, "That could not be read."),
             ("POST", f"{mock}/mock-run", '{"sample": "' + "S" * (2 * 1024 * 1024) + '"}', 400, None),
             ("POST", f"{mock}/mock-run", {"sample": "S-1|L^1\\", "abnormal": True}, 409, NO_SAMPLE["error"]),
             ("GET", "999999/messages.txt", None, 404, GONE["error"]),
             ("POST", "999999/mock-run", {"sample": "S-1"}, 404, GONE["error"]),
             ("POST", "999999/mock-control", {"abnormal": False}, 404, GONE["error"]),
             ("POST", "999999/make-real", {}, 404, GONE["error"])]
    for method, path, sent, status, error in cases:
        if method == "GET":
            r, body = get(clinic.server, f"/api/lab/analysers/{path}", clinic.owner)
        else:
            r, body = post(clinic.server, f"/api/lab/analysers/{path}", sent, clinic.owner,
                           {"Content-Type": "application/json"})
        assert r.status == status and (error is None or body == {"error": error}), (path, body)
        assert r.getheader("Content-Disposition") is None, path
    assert counts(clinic) == before


def test_the_download_writes_each_control_character_as_a_marker(offline_clinic):
    c = offline_clinic
    port = free_port()
    chem = device(c, name="Chem-1", mock=False, port=port, model="sysmex-xn330")
    machine = AnalyserPeer(port)
    machine.send_astm(["H|\\^&|||XN", "P|1", "O|1|S-9||^^^GLU|R||||||N", "R|1|^^^GLU|90|mg/dL", "L|1|N"])
    for _ in range(200):
        if traffic(c, chem)["messages"]:
            break
        machine.silent(0.05)
    c.insert("analyser_messages", analyser_id=chem, direction="out", peer="",
             raw="".join(chr(n) for n in (2, 3, 4, 5, 6, 11, 28, 23, 13, 10)) + "end")
    r, data = c.server.request("GET", f"/api/lab/analysers/{chem}/messages.txt",
                               headers={"Cookie": "sorvantile_session=" + c.owner})
    body = data.decode()
    assert r.status == 200, body
    assert r.getheader("Content-Type") == "text/plain; charset=utf-8"
    assert r.getheader("Content-Disposition") == f'attachment; filename="analyser-{chem}-messages.txt"'
    lines = body.split("\n")
    assert lines[0] == "Chem-1 · sysmex-xn330 · astm" and lines[1] == ""
    assert re.fullmatch(r"--- " + RFC3339 + r" in 127\.0\.0\.1:\d+", lines[2]), lines[2]
    # The machine's frames as they came, each record on a line of its own.
    assert lines[3:6] == ["<STX>1H|\\^&|||XN<CR>", "<ETX>FF<CR>", "<LF>"], body
    assert "<STX>4R|1|^^^GLU|90|mg/dL<CR>" in lines, body
    assert body.endswith("<STX><ETX><EOT><ENQ><ACK><VT><FS><ETB><CR>\n<LF>\nend\n"), body
    assert not any(ch in body for ch in "\r\x02\x03\x04\x05\x0b\x1c\x17"), body


def test_mock_messages_are_what_a_machine_sends_on_a_real_line(offline_clinic):
    c = offline_clinic
    waiting_sample(c, "S-1", c.ids["LAB-CBC"])
    for protocol in ["astm", "hl7"]:
        mock = device(c, name=f"Mock {protocol}", protocol=protocol)
        r, run = post(c.server, f"/api/lab/analysers/{mock}/mock-run", {"sample": "S-1", "abnormal": False}, c.owner)
        assert r.status == 200, run
        curves = [h["which"] for h in run.get("histograms", [])]
        assert curves == (["WBC", "RBC", "PLT"] if protocol == "hl7" else []), run
        raw = traffic(c, mock)["messages"][0]["raw"]

        # The same text from a machine on a listening link files the same run, known as mock by its sender.
        port = free_port()
        real = device(c, name=f"Line {protocol}", mock=False, protocol=protocol, port=port)
        machine = AnalyserPeer(port)
        if protocol == "astm":
            machine.send_astm(raw.split("\r")[:-1])
        else:
            machine.send_hl7(raw)
            assert "MSA|AA|" in machine.receive_hl7()
        for _ in range(200):
            if traffic(c, real)["runs"]:
                break
            machine.silent(0.05)
        filed = traffic(c, real)["lastRun"]
        assert (filed["sample"], filed["status"], filed["mock"]) == ("S-1", "to_verify", True), filed
        assert [(v["code"], v["value"]) for v in filed["values"]] == [("HGB", 14.1), ("WBC", 7.8)]
        assert [h["which"] for h in filed.get("histograms", [])] == curves
        machine.close()
