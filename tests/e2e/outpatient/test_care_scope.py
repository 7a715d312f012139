"""A doctor who reads only the patients in their care acts only on them, on both editions: calling in and
closing a visit, starting and finishing its work, cancelling its certificate."""

from helpers import owner_of, post
from helpers import priced_clinic  # noqa: F401 (the fixture `clinic`)

NOT_IN_CARE = "This patient is not in your care. "


def test_a_doctor_acts_only_on_the_patients_in_their_care(clinic):
    # Ravi was seen by another doctor last month and has no visit today: not in Dr Sen's care.
    ravi = clinic.patient("Ravi Old")
    visit = clinic.visit(ravi, "2024-01-05")
    order = clinic.insert("orders", visit_id=visit, kind="procedure", description="Dressing", status="in_queue",
                          released_at="2024-01-05 04:00:00")
    certificate = clinic.insert("certificates", number="MC-T0001", visit_id=visit, patient_id=ravi,
                                doctor_id=owner_of(clinic), kind="medical_leave", body="Rest for two days.")
    _, sen = clinic.person("Dr Sen", {"patients.read": "care", "care.patients": "all", "care.procedures": "all",
                                      "care.certificates": "all", "care.certificates_any": "all"})

    for path, body in [(f"/api/visits/{visit}/call", None), (f"/api/visits/{visit}/close", None),
                       (f"/api/visits/{visit}/vitals", {"pulse": 80}),
                       (f"/api/orders/{order}/start", None), (f"/api/orders/{order}/complete", {"notes": "done"}),
                       (f"/api/certificates/{certificate}/cancel", {"reason": "wrong days"})]:
        r, answer = post(clinic.server, path, body, sen)
        assert r.status == 403 and answer["error"].startswith(NOT_IN_CARE), (path, answer)
    assert clinic.run(f"SELECT status FROM visits WHERE id = {visit}") != "closed"
    assert clinic.run(f"SELECT status FROM orders WHERE id = {order}") == "in_queue"
    assert clinic.run(f"SELECT cancel_reason FROM certificates WHERE id = {certificate}") == ""
    # Unknown visits and orders are not found, for everyone.
    for path in ["/api/visits/999999/call", "/api/visits/999999/close", "/api/orders/999999/start"]:
        for token in (sen, clinic.owner):
            r, answer = post(clinic.server, path, None, token)
            assert (r.status, answer) == (404, {"error": "That record no longer exists."}), path

    # The owner reads everyone, so acts on Ravi's visit.
    r, answer = post(clinic.server, f"/api/visits/{visit}/close", None, clinic.owner)
    assert (r.status, answer) == (200, {"ok": True})
