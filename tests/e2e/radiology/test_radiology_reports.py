"""Radiology reports and templates end to end on both editions: drafts and signing with their refusals and
events, the signed report's data for the page, the clinic's templates, and where a signed study shows
elsewhere (the report viewer, the doctor's recent results, the patient's timeline, the bill view)."""
import datetime
import re
import threading

from helpers import get, own, post, radiology_person, study
from helpers import priced_clinic as clinic  # noqa: F401  (the fixture)

MOVED = {"error": "that study is not at that step any more — the worklist has moved on"}
FULL = {"clinical": "cough", "findings": "Clear lung fields.", "impression": "Normal chest."}


def report(clinic, sid, token, sign=False, **texts):
    return post(clinic.server, f"/api/radiology/{sid}/report", {**FULL, **texts, "sign": sign}, token)


def patient_visit(clinic, doctor=None):
    p = clinic.patient("Meena Iyer", sex="female", age_years=30)
    return p, clinic.insert("visits", patient_id=p, token_date=datetime.date.today().isoformat(), doctor_id=doctor)


def test_a_report_is_drafted_then_signed_once_by_a_doctor_who_reports(clinic, listen):
    _, writer = radiology_person(clinic, "Lata")  # rad.report, but not the flag
    ray, token = radiology_person(clinic, "Dr Ray", reports=True, listed=True)
    p, v = patient_visit(clinic)
    cases = [  # (modality, status, other columns, signing, texts, answer)
        ("xray", "to_report", {}, False, {}, None, writer,
         "reports are written by a doctor who reports X-rays and scans"),
        ("xray", "in_room", {}, False, {}, None, token, MOVED["error"]),
        ("xray", "waiting", {}, True, {}, None, token, MOVED["error"]),
        ("xray", "done", {}, True, {}, None, token, MOVED["error"]),
        ("xray", "to_report", {}, True, {"findings": "  "}, None, token, "a signed report has findings and an impression"),
        ("usg", "in_room", {"pregnant": "yes"}, True, {}, None, token, "Form F must be complete before this scan starts"),
        ("usg", "in_room", {}, True, {}, "reported", token, None),
    ]
    for modality, status, columns, sign, texts, after, who, said in cases:
        sid = study(clinic, p, v, modality, status, **columns)
        r, body = report(clinic, sid, who, sign, **texts)
        if said:
            assert (r.status, body) == (400, {"error": said}), (modality, status)
            assert clinic.run(f"SELECT status || ':' || findings FROM radiology_studies WHERE id = {sid}") == status + ":"
        else:
            assert (r.status, body["status"]) == (200, after)

    # A draft with empty findings saves and tells nobody; signing numbers it and tells the lab's screens.
    sid = study(clinic, p, v, "xray", "to_report")
    feed = listen(clinic.server, clinic.owner)
    r, body = report(clinic, sid, token, findings="", impression=" Normal chest. ")
    assert (r.status, body["status"], body["findings"], body["impression"], body["number"]) == (
        200, "to_report", "", "Normal chest.", "")
    r, body = report(clinic, sid, token, True, findings="\t")
    assert (r.status, body) == (400, {"error": "a signed report has findings and an impression"})
    assert [e["kind"] for e in feed.settle() if e["topic"] == "lab"] == []
    r, body = report(clinic, sid, token, True)
    assert (r.status, body["status"], body["reportedBy"], body["reportedById"]) == (200, "reported", "Dr Ray", ray)
    assert re.fullmatch(r"RD-\d{17}", body["number"]) and body["reportedAt"]
    feed.of("result_ready")
    told = [(e["kind"], e["payload"]) for e in feed.settle() if e["topic"] == "lab"]
    assert told == [("radiology_changed", {"studyId": sid}), ("result_ready", {"studyId": sid})]
    r, again = report(clinic, sid, token, True, findings="Changed.")
    assert (r.status, again) == (400, {"error": "that report is signed and released; it is not edited"})
    assert clinic.run(f"SELECT number || ':' || findings FROM radiology_studies WHERE id = {sid}") == (
        body["number"] + ":Clear lung fields.")


def test_two_signatures_at_once_sign_once(clinic):
    _, token = radiology_person(clinic, "Dr Ray", reports=True)
    p, v = patient_visit(clinic)
    sid = study(clinic, p, v, "xray", "to_report")
    answers = []
    threads = [threading.Thread(target=lambda: answers.append(report(clinic, sid, token, True))) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(r.status for r, _ in answers) == [200, 400]
    assert [b for r, b in answers if r.status == 400][0]["error"] in (
        MOVED["error"], "that report is signed and released; it is not edited")


def test_the_signed_reports_data_for_its_page(clinic):
    ray, token = radiology_person(clinic, "Dr Ray", reports=True, listed=True)
    clinic.run(f"UPDATE staff SET qualifications = 'MD', council_reg_no = 'KMC 123', speciality = 'Radiology' "
               f"WHERE id = {ray} RETURNING id")
    settings = "(clinic_id, key, value) VALUES (" + str(clinic.clinic_id) + ", " if clinic.clinic_id else "(key, value) VALUES ("
    clinic.run(f"INSERT INTO settings {settings}'pcpndt.registration', 'PNDT/KA/42') RETURNING key")
    p, v = patient_visit(clinic)
    xray, usg = study(clinic, p, v, "xray", "to_report"), study(clinic, p, v, "usg", "in_room")
    r, body = get(clinic.server, f"/api/radiology/{xray}/report-doc", token)
    assert (r.status, body) == (400, MOVED)
    for sid in (xray, usg):
        assert report(clinic, sid, token, True)[0].status == 200
    clinic.run(f"DELETE FROM letterheads WHERE {own(clinic)} RETURNING id")
    assert get(clinic.server, f"/api/radiology/{xray}/report-doc", token)[0].status == 404
    clinic.insert("letterheads", name="Main", clinic_name="Asha Clinic")
    r, doc = get(clinic.server, f"/api/radiology/{xray}/report-doc?letterhead=abc", token)
    assert r.status == 200, doc
    assert (doc["study"]["id"], doc["letterhead"]["clinicName"], doc["centreRegistration"], "signatureAssetId" in doc) == (
        xray, "Asha Clinic", "", False)
    assert doc["doctor"] == {"id": ray, "name": "Dr Ray", "role": "", "qualifications": "MD", "councilRegNo": "KMC 123",
                             "discountCapPercent": 0, "canApproveDiscount": False, "active": False, "practises": False,
                             "reportsRadiology": False, "signsLabReports": False}
    r, doc = get(clinic.server, f"/api/radiology/{usg}/report-doc", token)
    assert (r.status, doc["centreRegistration"]) == (200, "PNDT/KA/42")
    assert clinic.run(f"SELECT COUNT(*) FROM record_access WHERE patient_id = {p} AND action = 'view' "
                      "AND context = 'Radiology report'") == "2"


def test_templates_per_modality(clinic):
    _, token = radiology_person(clinic, "Dr Ray", reports=True)

    def save(**t):
        return post(clinic.server, "/api/radiology/templates",
                    {"id": 0, "modality": "xray", "findings": "", "impression": "", "starred": False, **t}, token)

    incomplete = {"error": "a template needs a name, X-ray or ultrasound, and its findings or its impression"}
    for t in ({"name": "  ", "impression": "Normal"}, {"name": "Chest", "modality": "ct", "impression": "Normal"},
              {"name": "Chest", "findings": " ", "impression": " "}):
        r, body = save(**t)
        assert (r.status, body) == (400, incomplete), t
    for name, starred, modality in (("Chest", False, "xray"), ("Abdomen", False, "xray"), ("Spine", True, "xray"),
                                    ("Chest", False, "usg")):
        r, body = save(name=name, impression="Normal", starred=starred, modality=modality)
        assert (r.status, body) == (200, {"ok": True}), name
    r, body = get(clinic.server, "/api/radiology/templates?modality=xray", token)
    assert [(t["name"], t["starred"]) for t in body["templates"]] == [("Spine", True), ("Abdomen", False),
                                                                       ("Chest", False)]
    abdomen = body["templates"][1]["id"]
    r, said = save(id=abdomen, name=" Chest ", impression="Normal")
    assert (r.status, said) == (400, {"error": "you already have a template with that name"})
    r, said = save(id=abdomen, name="Pelvis", impression="Normal", modality="usg")
    assert (r.status, said) == (200, {"ok": True})
    assert post(clinic.server, f"/api/radiology/templates/{abdomen}/delete", None, token)[1] == {"ok": True}
    r, body = get(clinic.server, "/api/radiology/templates?modality=xray", token)
    assert [t["name"] for t in body["templates"]] == ["Spine", "Chest"]
    assert get(clinic.server, "/api/radiology/templates?modality=ct", token)[1] == {"templates": []}
    r, body = post(clinic.server, "/api/radiology/templates/x/delete", None, token)
    assert (r.status, body) == (400, {"error": "That template could not be identified."})


def test_a_signed_study_shows_in_the_viewer_results_timeline_and_bill(clinic):
    rao, rao_token = clinic.person("Dr Rao", {"patients.read": "all", "care.patients": "all"})
    _, token = radiology_person(clinic, "Dr Ray", reports=True)
    p, v = patient_visit(clinic, rao)
    xray = clinic.insert("rate_items", code="IMG-XR", name="Chest X-ray", category="procedure", routes_to="none",
                         rate_paise=40000, modality="xray")
    # Read last month by the doctor who ordered it: the viewer's previous study.
    earlier = study(clinic, p, v, "xray", "done", description="Chest X-ray", taken_at="2026-02-05 08:37:00",
                    ordered_by=rao)
    r, b = post(clinic.server, "/api/billing/invoices",
                {"patientId": p, "visitId": v, "lines": [{"rateItemId": xray}]}, clinic.owner)
    assert r.status == 200, b
    r, view = get(clinic.server, f"/api/billing/invoices/{b['id']}", clinic.owner)
    assert view["routes"] == {"Chest X-ray": "joins radiology's worklist"}
    sid = int(clinic.run(f"SELECT id FROM radiology_studies WHERE {own(clinic)} AND invoice_item_id IS NOT NULL"))
    clinic.run(f"UPDATE radiology_studies SET status = 'to_report', ordered_by = {rao} WHERE id = {sid} RETURNING id")
    assert report(clinic, sid, token, True)[0].status == 200

    r, shown = get(clinic.server, f"/api/reports/radiology/{sid}", rao_token)
    assert (r.status, shown["status"], shown["impression"], shown["signedBy"]) == (200, "reported", "Normal chest.",
                                                                                  "Dr Ray")
    assert (shown["previous"]["id"], shown["previous"]["status"], shown["previous"]["signedBy"]) == (earlier, "done", "")
    r, results = get(clinic.server, "/api/doctor/results", rao_token)
    mine = [(x["studyId"], x["summary"]) for x in results["results"] if x.get("studyId")]
    assert mine == [(sid, "Normal chest."), (earlier, "Film back with you to read")]
    r, record = get(clinic.server, f"/api/patients/{p}", rao_token)
    entries = [e for e in record["timeline"] if e["kind"] == "radiology"]
    assert [(e["title"], e["detail"], e["flag"], e["studyId"]) for e in entries] == [
        ("Chest X-ray", "Read by the ordering doctor", "done", earlier), ("Chest X-ray", "Normal chest.", "reported", sid)]

    # The message loop's pass tells the patient, who agreed to messages, that the report is ready.
    clinic.run(f"UPDATE patients SET phone = '9845012345', whatsapp_consent_at = CURRENT_TIMESTAMP WHERE id = {p} "
               "RETURNING id")
    clinic.run(f"UPDATE clinic SET name = 'Asha Clinic', phone = '080 2345 6789' WHERE {own(clinic)} RETURNING id")
    settings = get(clinic.server, "/api/messages/settings", clinic.owner)[1]["settings"]
    r, answer = post(clinic.server, "/api/messages/settings", dict(settings, report=dict(settings["report"], on=True)),
                     clinic.owner)
    assert r.status == 200, answer
    r, page = get(clinic.server, "/api/messages", clinic.owner)
    told = [m["body"] for m in page["messages"] if m["kind"] == "report" and m["patientId"] == p]
    assert len(told) == 1 and told[0].startswith("Hello Meena, your Chest X-ray report is ready at Asha Clinic"), told
