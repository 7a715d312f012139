"""What analysers send, end to end: results imported as files on both editions (runs matched to received
samples with open orders or left unmatched, control results left to quality control, mock runs, HL7 in an
ASTM analyser's export, each result filed whole), the import's refusals, and in the clinic edition the
messages of a test analyser on a listen link: kept (the newest hundred), host queries answered from the
work list in the analyser's own protocol, histogram files read from its folder and shown by the report
viewer."""
import base64
import os
import threading

import pytest

from helpers import (ACK, ENQ, EOT, NAK, AnalyserPeer, analysers, astm_frame, astm_results, form, free_port, get, offline_clinic, own, png,  # noqa: F401
                     post, priced_clinic, save_analyser, waiting_sample)

NO_RESULTS = "no results could be read from that — check it is the analyser's export"


def haem(clinic, **fields):
    """An analyser whose HGB is the CBC on the rate card and A1C the HbA1c."""
    codes = [{"code": "HGB", "rateItemId": clinic.ids["LAB-CBC"]}, {"code": "A1C", "rateItemId": clinic.ids["LAB-A1C"]}]
    r, saved = save_analyser(clinic, codes=codes, **fields)
    assert r.status == 200, saved
    return saved["id"]


def import_text(clinic, analyser, text, headers=None):
    return post(clinic.server, f"/api/lab/analysers/{analyser}/import", text, clinic.owner,
                {"Content-Type": "text/plain", **(headers or {})})


def runs(clinic, analyser):
    """(sample number, sample id, status, mock) of the analyser's runs, oldest first."""
    rows = clinic.run(f"SELECT COUNT(*) FROM analyser_runs WHERE {own(clinic)} AND analyser_id = {analyser}")
    out = []
    for i in range(int(rows)):
        row = clinic.run(f"SELECT sample_number || '|' || COALESCE(CAST(sample_id AS TEXT), '') || '|' || status "
                         f"|| '|' || CAST(mock AS TEXT) FROM analyser_runs WHERE {own(clinic)} AND analyser_id = "
                         f"{analyser} ORDER BY id LIMIT 1 OFFSET {i}")
        number, sample, status, mock = row.split("|")
        out.append((number, int(sample) if sample else None, status, mock == "1"))
    return out


def test_imported_results_are_filed_matched_or_left_for_qc(clinic, listen):
    chem = haem(clinic)
    s1, _ = waiting_sample(clinic, "S-1", clinic.ids["LAB-CBC"])
    s2, _ = waiting_sample(clinic, "S-2", clinic.ids["LAB-CBC"], order_status="in_progress")
    waiting_sample(clinic, "S-3", clinic.ids["LAB-CBC"], status="collected")
    waiting_sample(clinic, "S-4", clinic.ids["LAB-A1C"])
    clinic.insert("qc_controls", analyser_id=chem, name="Haem control", sample_name="CTL-L1", active=1)
    screen = listen(clinic.server, clinic.owner)
    text = "\r".join(astm_results(
        ("S-1", [("HGB", "13.5", "g/dL"), ("WBC", "7,500", "/uL")], "N"),
        (" s-2", [("HGB", "<0.5", "g/dL")], "N"),
        ("S-3", [("HGB", "12", "g/dL")], "N"),
        ("S-4", [("HGB", "12", "g/dL")], "N"),
        ("QC-7", [("HGB", "12", "g/dL")], "N"),
        ("CTL-L1", [("HGB", "12", "g/dL")], "N"),
        ("S-5", [("HGB", "12", "g/dL")], "Q"),
    ))
    r, body = import_text(clinic, chem, text)
    assert (r.status, body) == (200, {"runs": 7})
    assert runs(clinic, chem) == [("S-1", s1, "to_verify", False), ("S-2", s2, "to_verify", False),
                                  ("S-3", None, "unmatched", False), ("S-4", None, "unmatched", False)]
    first = clinic.run(f"SELECT id FROM analyser_runs WHERE {own(clinic)} AND sample_number = 'S-1'")
    values = [clinic.run(f"SELECT code || '|' || COALESCE(CAST(value_num AS TEXT), '-') || '|' || value_text || '|' "
                         f"|| unit || '|' || CAST(sort_order AS TEXT) FROM analyser_values WHERE run_id = {first} "
                         f"AND sort_order = {i}") for i in range(2)]
    assert values == ["HGB|13.5|13.5|g/dL|0", "WBC|7500" + (".0" if clinic.clinic_id is None else "") + "|7,500|/uL|1"]
    assert int(clinic.run(f"SELECT COUNT(*) FROM qc_runs WHERE {own(clinic)} AND analyser_id = {chem}")) == 3
    assert screen.of("results_arrived") and all(e["topic"] == "lab" for e in screen.of("results_arrived"))

    # A mark of the mock devices files mock runs; HL7 in an ASTM analyser's export is read as HL7.
    r, body = import_text(clinic, chem, "\r".join(astm_results(("S-9", [("HGB", "1", "g/dL")], "N"),
                                                               header="H|\\^&|||SORVANTILE-MOCK")))
    assert (r.status, body) == (200, {"runs": 1})
    hl7 = "MSH|^~\\&|BC-5000|Lab|||20260310101500||ORU^R01|9|P|2.3.1\rOBR|1||S-1\rOBX|1|NM|HGB^Hb||14.1|g/dL|||||F"
    r, body = import_text(clinic, chem, hl7)
    assert (r.status, body) == (200, {"runs": 1})
    assert runs(clinic, chem)[4:] == [("S-9", None, "unmatched", True), ("S-1", s1, "to_verify", False)]


def test_the_import_refuses_what_it_cannot_file(clinic):
    chem = haem(clinic)
    body, kind = form(fields=[("note", "no file")])
    r, answer = post(clinic.server, f"/api/lab/analysers/{chem}/import", body, clinic.owner, {"Content-Type": kind})
    assert (r.status, answer) == (400, {"error": "Choose the analyser's results file."})
    r, answer = import_text(clinic, chem, "R|1|^^^HGB|1|g/dL\r" + "x" * (2 * 1024 * 1024 + 1 - 18))
    assert (r.status, answer) == (400, {"error": "That could not be read."})
    r, answer = import_text(clinic, chem + 100, "\r".join(astm_results(("S-1", [("HGB", "1", "g/dL")], "N"))))
    assert (r.status, answer) == (404, {"error": "That record no longer exists."})
    r, answer = import_text(clinic, "chem", "H|\\^&")
    assert (r.status, answer) == (400, {"error": "That analyser could not be identified."})
    for nothing in ["", "just some text", "H|\\^&\rP|1\rO|1|S-1||^^^HGB|R\rL|1|N"]:
        r, answer = import_text(clinic, chem, nothing)
        assert (r.status, answer) == (400, {"error": NO_RESULTS}), nothing
    assert runs(clinic, chem) == []

    two = "\r".join(astm_results(("S-1", [("HGB", "1", "g/dL")], "N"), ("S-2", [("HGB", "2", "g/dL")], "N")))
    body, kind = form(files=[("file", "export.txt", two.encode())])
    r, answer = post(clinic.server, f"/api/lab/analysers/{chem}/import", body, clinic.owner, {"Content-Type": kind})
    assert (r.status, answer) == (200, {"runs": 2})


def refuse_values(clinic, code):
    """From now on the clinic's database refuses to write a value of that code, as a full disk would."""
    if clinic.clinic_id:
        clinic.run("CREATE FUNCTION refuse_value() RETURNS trigger LANGUAGE plpgsql AS "
                   "'BEGIN RAISE EXCEPTION ''refused''; END'")
        clinic.run(f"CREATE TRIGGER refuse_value BEFORE INSERT ON analyser_values FOR EACH ROW "
                   f"WHEN (NEW.code = '{code}') EXECUTE FUNCTION refuse_value()")
    else:
        clinic.run(f"CREATE TRIGGER refuse_value BEFORE INSERT ON analyser_values WHEN NEW.code = '{code}' "
                   f"BEGIN SELECT RAISE(ABORT, 'refused'); END")


def test_a_result_is_filed_whole_or_not_at_all(clinic, listen):
    chem = haem(clinic)
    refuse_values(clinic, "PLT")
    screen = listen(clinic.server, clinic.owner)
    text = "\r".join(astm_results(("S-1", [("HGB", "13", "g/dL")], "N"),
                                  ("S-2", [("HGB", "12", "g/dL"), ("PLT", "250", "/uL")], "N"),
                                  ("S-3", [("HGB", "11", "g/dL")], "N")))
    r, answer = import_text(clinic, chem, text)
    assert r.status >= 400, answer
    assert runs(clinic, chem) == [("S-1", None, "unmatched", False)]
    assert clinic.run(f"SELECT COUNT(*) FROM analyser_values WHERE {own(clinic)}") == "1"
    # What was filed before the failure is announced all the same.
    assert screen.of("results_arrived")


# --- the clinic edition's links ---------------------------------------------------------------------

def on_link(clinic, **fields):
    """A listening analyser of the clinic with a test analyser connected: (id, the machine)."""
    port = free_port()
    chem = haem(clinic, port=port, **fields)
    return chem, AnalyserPeer(port)


def messages(clinic, analyser):
    n = int(clinic.run(f"SELECT COUNT(*) FROM analyser_messages WHERE analyser_id = {analyser}"))
    return [tuple(clinic.run(f"SELECT direction || char(31) || raw FROM analyser_messages WHERE analyser_id = "
                             f"{analyser} ORDER BY id LIMIT 1 OFFSET {i}").split("\x1f")) for i in range(n)]


def eventually(check, wait=10):
    for _ in range(int(wait / 0.05)):
        if check():
            return True
        threading.Event().wait(0.05)
    return check()


def test_a_link_files_results_and_answers_the_work_list(offline_clinic, listen):
    c = offline_clinic
    s1, _ = waiting_sample(c, "S-1", c.ids["LAB-CBC"], c.ids["LAB-A1C"])
    chem, machine = on_link(c, worklist=True)
    screen = listen(c.server, c.owner)
    machine.send_astm(astm_results(("s-1", [("HGB", "13.5", "g/dL")], "N")))
    assert eventually(lambda: runs(c, chem) == [("S-1", s1, "to_verify", False)]), runs(c, chem)
    assert screen.of("results_arrived")

    # ASTM naming two: the known one answered with its open tests, the unknown one left out.
    machine.send_astm(["H|\\^&|||Haem-1", "Q|1|^S-1\\^S-404||ALL||||||||O", "L|1|N"])
    answer = machine.receive_astm()
    code = c.run(f"SELECT code FROM patients WHERE id = (SELECT patient_id FROM lab_samples WHERE id = {s1})")
    assert answer[0].startswith("H|\\^&|||SORVANTILE") and answer[1:] == [
        f"P|1||{code}||Meena|||F", "O|1|S-1||^^^HGB\\^^^A1C|R||||||A||||||||||||||O", "L|1|N"]
    assert eventually(lambda: messages(c, chem)[-1] == ("out", "\n".join(answer))), messages(c, chem)
    assert [m[0] for m in messages(c, chem)] == ["in", "in", "out"]


def test_an_hl7_query_is_answered_for_its_first_sample(offline_clinic):
    c = offline_clinic
    waiting_sample(c, "S-1", c.ids["LAB-CBC"])
    waiting_sample(c, "S-2", c.ids["LAB-CBC"])
    chem, machine = on_link(c, protocol="hl7", worklist=True)
    query = ("MSH|^~\\&|BC-5000|Lab|||20260310101500||QRY^Q02|Q7|P|2.3.1\r"
             "QRD|20260310101500|R|D|1|||RD|S-1|OTH|||T\rQRD|20260310101500|R|D|1|||RD|S-2|OTH|||T")
    machine.send_hl7(query)
    qck, dsr = machine.receive_hl7(), machine.receive_hl7()
    assert "QCK^Q02" in qck and "QAK|SR|OK" in qck and "DSR^Q03" in dsr and "|S-1|" in dsr and "S-2" not in dsr
    assert machine.silent()
    assert eventually(lambda: messages(c, chem)[-1] == ("out", qck + "\n" + dsr)), messages(c, chem)

    # The work list off: the query is kept and nothing is answered.
    r, saved = get(c.server, "/api/lab/analysers", c.owner)
    entry = next(a for a in saved["analysers"] if a["id"] == chem)
    r, body = save_analyser(c, **{**entry, "worklist": False})
    assert r.status == 200, body
    machine = AnalyserPeer(entry["port"])
    machine.send_hl7(query)
    assert "MSA|AA|Q7" in machine.receive_hl7()  # the line's own acknowledgement, no answer
    assert machine.silent()
    assert eventually(lambda: messages(c, chem)[-1] == ("in", query)), messages(c, chem)


def test_messages_keep_the_newest_hundred_of_each_analyser(offline_clinic):
    c = offline_clinic
    first, one = on_link(c, protocol="hl7")
    second, other = on_link(c, protocol="hl7", name="Chem analyser")
    other.send_hl7("MSH|^~\\&|X|Y|||1||ORU^R01|keep|P|2.3.1")
    assert other.receive_hl7().endswith("|keep\r")
    for n in range(101):
        one.send_hl7(f"MSH|^~\\&|X|Y|||1||ORU^R01|m{n}|P|2.3.1")
        assert one.receive_hl7().endswith(f"|m{n}\r")
    kept = messages(c, first)
    assert len(kept) == 100 and "|m1|" in kept[0][1] and "|m100|" in kept[-1][1]
    assert [m[1] for m in messages(c, second)] == ["MSH|^~\\&|X|Y|||1||ORU^R01|keep|P|2.3.1"]

    # A message for an analyser that is gone keeps nothing.
    c.run(f"DELETE FROM analyser_messages WHERE analyser_id = {second}")
    c.run(f"DELETE FROM analyser_codes WHERE analyser_id = {second}")
    c.run(f"DELETE FROM analysers WHERE id = {second}")
    other.send_hl7("MSH|^~\\&|X|Y|||1||ORU^R01|gone|P|2.3.1")
    assert other.receive_hl7().endswith("|gone\r")
    assert c.run("SELECT COUNT(*) FROM analyser_messages WHERE raw LIKE '%gone%'") == "0"


def test_histogram_files_are_read_from_the_analysers_folder(offline_clinic, tmp_path):
    c = offline_clinic
    picture = png(4, 3)
    (tmp_path / "wbc.png").write_bytes(picture)
    (tmp_path / "rbc.png").write_bytes(b"not a picture at all")
    (tmp_path / "plt.png").write_bytes(picture + b"\0" * (4 * 1024 * 1024))
    (tmp_path / "passwd").write_bytes(b"root:x:0:0")
    s1, orders = waiting_sample(c, "S-1", c.ids["LAB-CBC"])
    chem, machine = on_link(c, histogramFolder=str(tmp_path))
    records = astm_results(("S-1", [("HGB", "13.5", "g/dL"), ("WBC Histogram", "PNG&x&wbc.png", ""),
                                    ("RBC Histogram", "PNG&x&../rbc.png", ""), ("PLT Histogram", "PNG&x&plt.png", ""),
                                    ("WBC again", "PNG&x&passwd", ""), ("WBC Histogram", "PNG&x&wbc.png", "")], "N"))
    machine.send_astm(records)
    assert eventually(lambda: runs(c, chem) == [("S-1", s1, "to_verify", False)]), runs(c, chem)
    skipped = c.server.wait_for_log("a histogram image could not be read")
    assert eventually(lambda: len(c.server.log_lines("a histogram image could not be read")) == 3), skipped
    run = c.run(f"SELECT id FROM analyser_runs WHERE analyser_id = {chem}")
    assert c.run(f"SELECT COUNT(*) FROM analyser_histograms WHERE run_id = {run}") == "2"

    # The report viewer shows them by the order, one of each kind.
    c.run(f"UPDATE analyser_histograms SET order_id = {orders[0]} WHERE run_id = {run} RETURNING id")
    r, view = get(c.server, f"/api/reports/lab/{orders[0]}", c.owner)
    assert r.status == 200, view
    assert view["histograms"] == [{"which": "WBC",
                                   "image": "data:image/png;base64," + base64.b64encode(picture).decode()}]

    # A newer run's curve of the order takes the kind's place, except from an analyser with histograms off.
    r, off = save_analyser(c, name="Old haem", histogramsOff=True)
    assert r.status == 200, off
    for analyser, counts in [(chem, "3,1,4"), (off["id"], "9,9,9")]:
        newer = c.insert("analyser_runs", analyser_id=analyser, sample_number="S-1")
        c.insert("analyser_histograms", run_id=newer, order_id=orders[0], which="WBC", channels=counts)
    r, view = get(c.server, f"/api/reports/lab/{orders[0]}", c.owner)
    assert view["histograms"] == [{"which": "WBC", "channels": [3, 1, 4]}], view


def test_hostile_lines_and_files_end_nothing(offline_clinic):
    c = offline_clinic
    s1, _ = waiting_sample(c, "S-1", c.ids["LAB-CBC"])
    chem, noise = on_link(c)
    noise.sock.sendall(os.urandom(256 * 1024))
    noise.close()

    machine = AnalyserPeer(next(a for a in analysers(c)["analysers"] if a["id"] == chem)["port"])
    machine.sock.sendall(ENQ)
    assert machine.read() == ACK
    machine.sock.sendall(astm_frame(1, "H|\\^&")[:-4] + b"00\r\n")  # a checksum that does not match
    assert machine.read() == NAK
    machine.sock.sendall(EOT)
    broken = [r.replace("S-1", "S-1\udcff") for r in astm_results(("S-1", [("HGB", "1\x00", "g/\xff")], "N"))]
    machine.sock.sendall(ENQ)
    assert machine.read() == ACK
    for i, record in enumerate(broken, 1):
        machine.sock.sendall(astm_frame(i, record.encode("utf-8", "surrogateescape")))
        assert machine.read() == ACK
    machine.sock.sendall(EOT)

    for garbage in [os.urandom(64 * 1024), b"\x00" * 1000 + b"O|1|S-1||^^^HGB|R\rR|1|^^^HGB|\xff\xfe|g/dL"]:
        r, answer = post(c.server, f"/api/lab/analysers/{chem}/import", garbage, c.owner, {"Content-Type": "text/plain"})
        assert r.status in (200, 400), answer

    # The server and the link are still there, and an ordinary result is filed.
    machine.send_astm(astm_results(("S-1", [("HGB", "13.5", "g/dL")], "N")))
    assert eventually(lambda: c.run(f"SELECT sample_id FROM analyser_runs WHERE status = 'to_verify'") == str(s1))
