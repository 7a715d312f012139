"""Certificates end to end on both editions (on SQLite with the clock set to March 2026): the words of an issued
certificate, the year's numbers (also when issued at once), a preview that takes none, what a body cannot
be made without, the clinic's wording, cancelling with its refusals, and the care check on a visit's
certificates."""
import threading

from helpers import LEAVE, LEAVE_WORDS, get, issue_certificate, meena_today, post
from helpers import dated_clinic  # noqa: F401 (the fixture `clinic`)


def number(clinic, n):
    return f"MC-{clinic.today[:4]}-{n:04d}"


def test_issued_certificates_their_words_and_the_years_numbers(clinic):
    s, owner = clinic.server, clinic.owner
    patient, visit = meena_today(clinic)
    r, body = post(s, f"/api/visits/{visit}/certificates/preview", LEAVE, owner)
    assert (r.status, body) == (200, {"body": LEAVE_WORDS})
    assert clinic.run("SELECT COUNT(*) FROM certificates") == "0"  # a preview takes no number

    r, body = issue_certificate(clinic, visit, {**LEAVE, "remarks": " Light duty after. "})
    assert r.status == 200, body
    first = body["certificate"]
    assert {k: first[k] for k in ("number", "visitId", "patientId", "kind", "diagnosis", "restFrom", "restUntil",
                                  "body")} == {
        "number": number(clinic, 1), "visitId": visit, "patientId": patient, "kind": "medical_leave",
        "diagnosis": "Viral fever", "restFrom": "2026-03-03", "restUntil": "2026-03-05",
        "body": LEAVE_WORDS + "\n\nLight duty after."}
    assert first["issuedAt"].startswith(clinic.today + "T") and "cancelledAt" not in first and "activity" not in first
    r, body = issue_certificate(clinic, visit, {"kind": "fitness_activity", "activity": "the marathon"})
    assert body["certificate"]["number"] == number(clinic, 2) and "restFrom" not in body["certificate"]
    r, body = get(s, f"/api/visits/{visit}/certificates", owner)
    assert [c["number"] for c in body["certificates"]] == [number(clinic, 2), number(clinic, 1)]

    # Issued at once, each takes a number of its own.
    answers = []
    start = threading.Barrier(6)

    def at_once():
        start.wait()
        answers.append(issue_certificate(clinic, visit, {"kind": "fitness_activity", "activity": "swimming"}))

    threads = [threading.Thread(target=at_once) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert [r.status for r, _ in answers] == [200] * 6, [b for _, b in answers]
    assert sorted(b["certificate"]["number"] for _, b in answers) == [number(clinic, n) for n in range(3, 9)]


def test_what_a_certificate_cannot_be_issued_without(clinic):
    s, owner = clinic.server, clinic.owner
    _, visit = meena_today(clinic)
    no_age = clinic.visit(clinic.patient("Kiran"), "2026-03-05")
    cases = [
        (no_age, LEAVE, 400, "this certificate needs: the patient's age — add it on their record"),
        (visit, {**LEAVE, "diagnosis": " "}, 400, "this certificate needs: a diagnosis"),
        (visit, {**LEAVE, "restUntil": "2026-03-02"}, 400,
         "medical leave needs the first and last day of rest, the last not before the first"),
        (visit, {"kind": "referral_reply", "diagnosis": "Migraine"}, 400,
         "this certificate needs: a referring doctor — this patient did not come through one"),
        (visit, {"kind": "sick_note"}, 400, "that is not a kind of certificate the clinic issues"),
        (999999, LEAVE, 404, "That record no longer exists."),
        ("v1", LEAVE, 400, "That visit could not be identified."),
        (visit, "{", 400, "That certificate could not be read."),
    ]
    for at, body, status, text in cases:
        for path in (f"/api/visits/{at}/certificates", f"/api/visits/{at}/certificates/preview"):
            r, answer = post(s, path, body, owner)
            assert (r.status, answer) == (status, {"error": text}), (path, body)
    assert clinic.run("SELECT COUNT(*) FROM certificates") == "0"


def test_the_clinics_own_wording(clinic):
    s, owner = clinic.server, clinic.owner
    _, visit = meena_today(clinic)
    r, shown = get(s, "/api/certificates/wording", owner)
    assert r.status == 200 and shown["wording"] == shown["defaults"]
    assert sorted(shown["defaults"]) == ["fitness_activity", "fitness_resume", "medical_leave", "referral_reply"]

    for body, text in [({"kind": "medical_leave", "wording": "{patient} of {clinic} rests {days}."},
                        "the wording uses a blank the app does not know: {clinic}"),
                       ({"kind": "sick_note", "wording": "{patient}"}, "that is not a kind of certificate the clinic issues"),
                       ("[", "That wording could not be read.")]:
        r, answer = post(s, "/api/certificates/wording", body, owner)
        assert (r.status, answer) == (400, {"error": text}), body
    assert post(s, "/api/certificates/wording", {"kind": "medical_leave", "wording": " {patient} rests {days}. "},
                owner)[1] == {"ok": True}
    assert get(s, "/api/certificates/wording", owner)[1]["wording"]["medical_leave"] == "{patient} rests {days}."
    r, body = post(s, f"/api/visits/{visit}/certificates/preview", LEAVE, owner)
    assert body == {"body": "Ms. Meena Iyer rests 3 days."}
    assert post(s, "/api/certificates/wording", {"kind": "medical_leave", "wording": ""}, owner)[1] == {"ok": True}
    r, shown = get(s, "/api/certificates/wording", owner)
    assert shown["wording"] == shown["defaults"]
    assert post(s, f"/api/visits/{visit}/certificates/preview", LEAVE, owner)[1] == {"body": LEAVE_WORDS}


def test_cancelling_a_certificate(clinic):
    s, owner = clinic.server, clinic.owner
    _, visit = meena_today(clinic)
    _, sen = clinic.person("Dr Sen", {"patients.read": "all", "care.certificates": "all"})
    _, registrar = clinic.person("Dr Bose", {"patients.read": "all", "care.certificates": "all",
                                             "care.certificates_any": "all"})
    mine = issue_certificate(clinic, visit, LEAVE)[1]["certificate"]
    cancel = f"/api/certificates/{mine['id']}/cancel"
    for path, body, token, status, text in [
        ("/api/certificates/999999/cancel", {"reason": "  "}, owner, 400,
         "cancelling a certificate needs a reason, for the register"),
        ("/api/certificates/999999/cancel", {"reason": "typo"}, owner, 404, "That record no longer exists."),
        ("/api/certificates/c1/cancel", {"reason": "typo"}, owner, 400, "That certificate could not be identified."),
        (cancel, "{", owner, 400, "That could not be read."),
        (cancel, {"reason": "typo"}, sen, 403,
         "only the doctor who issued a certificate, or someone whose role may cancel any, can cancel it"),
    ]:
        r, answer = post(s, path, body, token)
        assert (r.status, answer) == (status, {"error": text}), (path, body)

    # Of several cancels at once, one cancels and the others hear it is done.
    answers = []
    start = threading.Barrier(5)

    def at_once(n):
        start.wait()
        answers.append((n, *post(s, cancel, {"reason": f"wrong days {n}"}, registrar if n % 2 else owner)))

    threads = [threading.Thread(target=at_once, args=(n,)) for n in range(5)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(r.status for _, r, _ in answers) == [200, 409, 409, 409, 409], [b for _, _, b in answers]
    assert all(b == {"error": "that certificate is already cancelled"} for _, r, b in answers if r.status == 409)
    winner = next(n for n, r, _ in answers if r.status == 200)
    listed = get(s, f"/api/visits/{visit}/certificates", owner)[1]["certificates"][0]
    owner_name = "Asha" if clinic.hosted else "Clinic Owner"
    assert (listed["number"], listed["cancelReason"], listed["cancelledBy"]) == (
        number(clinic, 1), f"wrong days {winner}", "Dr Bose" if winner % 2 else owner_name)
    assert listed["cancelledAt"].startswith(clinic.today + "T")
    r, answer = post(s, cancel, {"reason": "again"}, owner)
    assert (r.status, answer) == (409, {"error": "that certificate is already cancelled"})


def test_a_doctor_limited_to_their_care_sees_only_their_patients_certificates(clinic):
    s = clinic.server
    visit = clinic.visit(clinic.patient("Meena Iyer", sex="female", age_years=34), clinic.today)
    earlier = clinic.visit(clinic.patient("Ravi Kumar", sex="male", age_years=40), "2026-01-10")
    issue_certificate(clinic, earlier, {"kind": "fitness_activity", "activity": "swimming"})
    _, doctor = clinic.person("Dr Sen", {"patients.read": "care", "care.certificates": "all"})

    assert get(s, f"/api/visits/{visit}/certificates", doctor)[0].status == 200
    for method, path, body in [("GET", f"/api/visits/{earlier}/certificates", None),
                               ("POST", f"/api/visits/{earlier}/certificates/preview", LEAVE),
                               ("POST", f"/api/visits/{earlier}/certificates", LEAVE)]:
        r, answer = get(s, path, doctor) if method == "GET" else post(s, path, body, doctor)
        assert r.status == 403 and answer["error"].startswith("This patient is not in your care. "), (path, answer)
    assert clinic.run("SELECT COUNT(*) FROM certificates") == "1"
