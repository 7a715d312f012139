"""The actions on a stay end to end on both editions: the times a move or a discharge accepts, moves (and the
beds that cannot take a patient), another consultant, a second opinion, fit to go, the police told, discharge
with its checklist, cancelling an admission made in error, and housekeeping of the beds left, with the ward's
live feed. Stays are admitted over the API and then dated back in the database, so that their times are known."""
import datetime
import threading

from helpers import Listener, as_printed, get, own, owner_of, pdf, post, saved, stored, text
from helpers import priced_clinic  # noqa: F401 (the fixture `clinic`)
from stay_steps import ENDED, NOT_CLINICIAN, SITA, act, admitted, building, minute, now

ALREADY = "that is already the patient's bed, or their doctor"
BAD_TIME = "that time is before the admission, or still to come"
BEFORE_BED = "that time is before the patient came to this bed"
TAKEN = "that bed cannot take a patient now — choose a free one"
KIND = "say how the patient is leaving: home, against advice, referred, left without telling, or died"
NOTE = "a referral says where to, and a death the cause"
NOT_FIT = "a doctor has not yet said the patient is fit to go home"
POLICE_FIRST = "this is a medico-legal case: the police are told before the patient leaves"
WHY = "say why the admission is being cancelled"
WORK = "work has been ordered in this stay, so it is not a mistake to cancel — discharge the patient instead"
MONEY = "money has been taken for this stay — give it back before cancelling the admission"
NOT_WAITING = "that bed is not waiting to be cleaned"


def at_once(*calls):
    """The answers of calls made together, as (status, error) in the order given."""
    out = [None] * len(calls)

    def run(i, call):
        r, body = call()
        out[i] = (r.status, body.get("error"))
    threads = [threading.Thread(target=run, args=(i, c)) for i, c in enumerate(calls)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return out


def test_the_times_a_move_accepts_and_the_beds_it_refuses(clinic):
    beds = building(clinic)
    doctor, _ = clinic.person("Dr Rao", {"care.patients": "all"})
    admitted_at = (now() - datetime.timedelta(hours=6)).replace(second=40, microsecond=0)
    ten = admitted_at.replace(second=0)  # the admission's minute ("10:00" of a stay admitted 10:00:40)
    stay = admitted(clinic, beds["A1"], doctor, admitted_at)["id"]

    def move(bed, at="", why=""):
        return act(clinic, stay, "move", {"bedId": beds.get(bed, bed), "at": at, "why": why})

    refused = [
        ("a minute before the admission's minute", minute(ten - datetime.timedelta(minutes=1))),
        ("two minutes ahead", minute(now() + datetime.timedelta(minutes=2))),
        ("with seconds", minute(ten + datetime.timedelta(hours=1)) + ":00"),
        ("after a leading blank", " " + minute(ten + datetime.timedelta(hours=1))),
        ("a day alone", minute(ten + datetime.timedelta(hours=1))[:10]),
        ("a T between day and time", minute(ten + datetime.timedelta(hours=1)).replace(" ", "T")),
    ]
    for name, at in refused:
        r, body = move("B1", at)
        assert (r.status, body.get("error")) == (400, BAD_TIME), name
    assert clinic.run(f"SELECT COUNT(*) FROM stay_beds WHERE admission_id = {stay}") == "1"

    feed = Listener(clinic.server, clinic.owner)
    try:
        r, first = move("B1", minute(ten))
        assert r.status == 200, first
        assert (first["bed"], first["ward"]) == ("B1", "General Women")
        fourteen = ten + datetime.timedelta(hours=4)
        r, second = move("B2", minute(fourteen), " dizzy ")
        assert r.status == 200, second
        # After the move at "14:00", nothing may be dated "13:30".
        half_past = minute(fourteen - datetime.timedelta(minutes=30))
        r, body = move("A2", half_past)
        assert (r.status, body.get("error")) == (400, BEFORE_BED)
        r, body = act(clinic, stay, "discharge", {"kind": "against_advice", "at": half_past})
        assert (r.status, body.get("error")) == (400, BEFORE_BED)
        r, third = move("A2", "  ")
        assert r.status == 200, third
        assert [e["payload"]["id"] for e in feed.of("moved", 3)] == [stay] * 3
    finally:
        feed.close()

    # Each line at its move's time, sorted by it: the first move, at the admission's minute, before the admission.
    assert [e["text"] for e in third["events"]] == [
        "Moved A1 → B1, General Women", "Admitted to A1, General Men · under Dr Rao",
        "Moved B1 → B2, General Women · dizzy", "Moved B2 → A2, General Men"]
    assert third["events"][2]["at"] == fourteen.isoformat()
    history = clinic.run(f"SELECT COUNT(*) FROM stay_beds WHERE admission_id = {stay} AND bed_id = {beds['B1']} "
                         f"AND from_at = '{stored(ten)}' AND to_at = '{stored(fourteen)}'")
    assert history == "1", "B1 from the first move to the second"
    assert clinic.run(f"SELECT COUNT(*) FROM stay_beds WHERE admission_id = {stay} AND to_at IS NULL "
                      f"AND bed_id = {beds['A2']}") == "1"
    assert clinic.run(f"SELECT cleaning_since FROM beds WHERE id = {beds['B1']}").startswith(stored(fourteen))
    assert clinic.run(f"SELECT bed_id FROM admissions WHERE id = {stay}") == str(beds["A2"])

    # The beds it refuses, and what it cannot read.
    other = clinic.patient("Arun", sex="male")
    soon = minute(now() + datetime.timedelta(days=2))
    r, held = post(clinic.server, "/api/ward/requests", {"patientId": other, "fromKind": "planned",
                                                         "plannedFor": soon, "heldBedId": beds["B3"]}, clinic.owner)
    assert r.status == 200, held
    cases = [
        ("its own bed", "A2", 400, ALREADY),
        ("a bed waiting to be cleaned", "B1", 400, TAKEN),
        ("a bed held for a planned admission", "B3", 400, TAKEN),
        ("a bed out of use", "A6", 400, TAKEN),
        ("a bed of a closed ward", "O1", 400, TAKEN),
        ("an unknown bed", 999999, 404, "That record no longer exists."),
    ]
    for name, bed, status, error in cases:
        r, body = move(bed)
        assert (r.status, body.get("error")) == (status, error), name
    r, body = post(clinic.server, "/api/ward/stays/x/move", {"bedId": beds["A3"]}, clinic.owner)
    assert (r.status, body["error"]) == (400, "That stay could not be identified.")
    r, body = post(clinic.server, f"/api/ward/stays/{stay}/move", {"bedId": "A3"}, clinic.owner)
    assert (r.status, body["error"]) == (400, "That could not be read.")
    r, body = post(clinic.server, "/api/ward/stays/999999/move", {"bedId": beds["A3"]}, clinic.owner)
    assert r.status == 404, body
    assert clinic.run(f"SELECT COUNT(*) FROM stay_beds WHERE admission_id = {stay}") == "4", "nothing refused moved"

    # Two stays into one free bed at once: one gets it.
    a = admitted(clinic, beds["A4"], doctor, admitted_at, "Mohan")["id"]
    b = admitted(clinic, beds["A5"], doctor, admitted_at, "Suresh")["id"]
    answers = at_once(lambda: act(clinic, a, "move", {"bedId": beds["A3"]}),
                      lambda: act(clinic, b, "move", {"bedId": beds["A3"]}))
    assert sorted(answers, key=str) == [(200, None), (400, TAKEN)], answers
    assert clinic.run(f"SELECT COUNT(*) FROM admissions WHERE bed_id = {beds['A3']}") == "1"


def test_consultant_opinion_fit_and_police(clinic):
    beds = building(clinic)
    rao, _ = clinic.person("Dr Rao", {"care.patients": "all"})
    iyer, _ = clinic.person("Dr Iyer", {"care.patients": "all"})
    clerk, clerk_token = clinic.person("Kiran", {"patients.register": "all"}, role="receptionist")
    stay = admitted(clinic, beds["A1"], rao, now() - datetime.timedelta(hours=3))
    sid = stay["id"]

    feed = Listener(clinic.server, clinic.owner)
    try:
        r, changed = act(clinic, sid, "consultant", {"doctorId": iyer, "note": " on leave "})
        assert r.status == 200, changed
        assert (changed["consultantId"], changed["consultant"]) == (iyer, "Dr Iyer")
        assert changed["events"][-1]["text"] == "Now under Dr Iyer, was Dr Rao · on leave"
        assert clinic.run(f"SELECT doctor_id FROM visits WHERE id = {stay['visitId']}") == str(iyer)
        for name, body, error in [("the same doctor", {"doctorId": iyer}, ALREADY),
                                  ("a receptionist", {"doctorId": clerk}, NOT_CLINICIAN)]:
            r, answer = act(clinic, sid, "consultant", body)
            assert (r.status, answer.get("error")) == (400, error), name
        assert feed.of("consultant")[0]["payload"] == {"id": sid}

        heard_before = len(feed.settle())
        r, seen = act(clinic, sid, "opinion", {"doctorId": rao, "note": "agrees"})
        assert r.status == 200, seen
        assert seen["events"][-1]["text"] == "Also seen by Dr Rao · agrees" and seen["consultant"] == "Dr Iyer"
        assert len(feed.settle()) == heard_before, "a second opinion is told to no one"
        r, answer = act(clinic, sid, "opinion", {"doctorId": clerk})
        assert (r.status, answer.get("error")) == (400, NOT_CLINICIAN)
        # Fit to go is the doctors' word: a receptionist may not say it.
        assert act(clinic, sid, "fit", {"note": ""}, clerk_token)[0].status == 403

        r, fit = act(clinic, sid, "fit", {"note": "walking"})
        assert r.status == 200, fit
        clinic.run(f"UPDATE admissions SET fit_at = '2020-01-01 00:00:00' WHERE id = {sid} RETURNING 1")
        r, again = act(clinic, sid, "fit", {})
        assert r.status == 200, again
        assert not again["fitAt"].startswith("2020"), "saying it again moves it"
        assert [e["text"] for e in again["events"] if e["kind"] == "fit"] == ["Fit to go home · walking",
                                                                             "Fit to go home"]
        assert [e["kind"] for e in feed.settle()].count("fit") == 2
    finally:
        feed.close()

    # The police: only a medico-legal stay, and also once it has ended.
    r, body = act(clinic, sid, "police", {})
    assert r.status == 404, body
    clinic.run(f"UPDATE admissions SET is_mlc = 1, police_station = '' WHERE id = {sid} RETURNING 1")
    r, told = act(clinic, sid, "police", {})
    assert r.status == 200, told
    assert told["events"][-1]["text"] == "Police told of the discharge · " and told["policeToldAt"]
    r, gone = act(clinic, sid, "discharge", {"kind": "absconded"})
    assert r.status == 200, gone
    r, after = act(clinic, sid, "police", {}, clerk_token)
    assert r.status == 200, after
    assert [e["kind"] for e in after["events"]].count("police") == 2


def test_discharge_follows_its_checklist_and_the_stay_takes_nothing_after(clinic, tmp_path):
    beds = building(clinic)
    rao, _ = clinic.person("Dr Rao", {"care.patients": "all"})
    iyer, _ = clinic.person("Dr Iyer", {"care.patients": "all"})
    since = now() - datetime.timedelta(hours=5)
    stay = admitted(clinic, beds["A1"], rao, since)
    sid = stay["id"]
    mlc = admitted(clinic, beds["A2"], rao, since, "Mohan")["id"]
    clinic.run(f"UPDATE admissions SET is_mlc = 1, police_station = 'Banjara Hills' WHERE id = {mlc} RETURNING 1")

    cases = [
        ("an unknown kind", sid, {"kind": "gone"}, KIND),
        ("a referral with a note of blanks", sid, {"kind": "referred", "note": "   "}, NOTE),
        ("a death without its cause", sid, {"kind": "died"}, NOTE),
        ("a time still to come", sid, {"kind": "died", "note": "arrest", "at": minute(now() + datetime.timedelta(
            hours=1))}, BAD_TIME),
        ("home before the doctor's word", sid, {"kind": "home"}, NOT_FIT),
        ("a medico-legal case absconding before the police", mlc, {"kind": "absconded"}, POLICE_FIRST),
        ("a medico-legal case dying before the police", mlc, {"kind": "died", "note": "arrest"}, POLICE_FIRST),
    ]
    for name, target, body, error in cases:
        r, answer = act(clinic, target, "discharge", body)
        assert (r.status, answer.get("error")) == (400, error), name
    assert clinic.run("SELECT COUNT(*) FROM admissions WHERE discharged_at IS NOT NULL") == "0"
    assert act(clinic, mlc, "police", {})[0].status == 200
    r, body = act(clinic, mlc, "discharge", {"kind": "absconded"})
    assert r.status == 200, body

    # Against advice needs no doctor's word; a summary not signed and a bill not settled stop nothing.
    owed = admitted(clinic, beds["A3"], rao, since, "Suresh")
    clinic.insert("invoices", number="IN-T1", patient_id=owed["patientId"], visit_id=owed["visitId"],
                  admission_id=owed["id"], status="due", subtotal_paise=50000, total_paise=50000)
    half_hour_ago = now() - datetime.timedelta(minutes=30)
    r, left = act(clinic, owed["id"], "discharge", {"kind": "against_advice", "note": "family's wish",
                                                    "at": minute(half_hour_ago)})
    assert r.status == 200, left
    assert left["dischargeKind"] == "against_advice"
    # Its form gives the minute the patient left, and their reason.
    r, body = pdf(clinic, f"/api/print/against-advice/{owed['id']}.pdf")
    assert r.status == 200
    sheet = text(saved(tmp_path, "aama.pdf", body))
    assert as_printed(half_hour_ago) in sheet and "family's wish" in sheet, sheet

    # Home, after the doctor's word, an hour back: the visit, the bed's wait and the line carry that hour.
    assert act(clinic, sid, "fit", {})[0].status == 200
    hour_ago = (now() - datetime.timedelta(hours=1)).replace(second=0, microsecond=0)
    feed = Listener(clinic.server, clinic.owner)
    try:
        r, home = act(clinic, sid, "discharge", {"kind": "home", "at": minute(hour_ago), "note": " better "})
        assert r.status == 200, home
        assert feed.of("discharged")[0]["payload"] == {"id": sid}
    finally:
        feed.close()
    assert (home["dischargeKind"], home["dischargeNote"], home["dischargedAt"]) == ("home", "better",
                                                                                  hour_ago.isoformat())
    line = [e for e in home["events"] if e["kind"] == "discharged"]
    assert [(e["text"], e["at"]) for e in line] == [("Went home · better", hour_ago.isoformat())]
    assert clinic.run(f"SELECT status FROM visits WHERE id = {stay['visitId']}") == "closed"
    assert clinic.run(f"SELECT closed_at FROM visits WHERE id = {stay['visitId']}").startswith(stored(hour_ago))
    assert clinic.run(f"SELECT cleaning_since FROM beds WHERE id = {beds['A1']}").startswith(stored(hour_ago))
    assert clinic.run(f"SELECT COUNT(*) FROM stay_beds WHERE admission_id = {sid} AND to_at IS NULL") == "0"

    for action, body in [("move", {"bedId": beds["A4"]}), ("consultant", {"doctorId": iyer}),
                         ("opinion", {"doctorId": iyer}), ("fit", {}), ("discharge", {"kind": "home"}),
                         ("cancel", {"note": "mistake"})]:
        r, answer = act(clinic, sid, action, body)
        assert (r.status, answer.get("error")) == (400, ENDED), action


def test_cancelling_an_admission_made_in_error(clinic):
    beds = building(clinic)
    rao, _ = clinic.person("Dr Rao", {"care.patients": "all"})
    patient = clinic.patient("Ravi", sex="male")
    r, req = post(clinic.server, "/api/ward/requests", {"patientId": patient, "fromKind": "op", "doctorId": rao},
                  clinic.owner)
    assert r.status == 200, req
    r, stay = post(clinic.server, "/api/ward/admit", {"requestId": req["id"], "bedId": beds["A1"],
                                                       "attendant": SITA}, clinic.owner)
    assert r.status == 200, stay
    sid, visit = stay["id"], stay["visitId"]
    def bill(number, status, **paid):
        return clinic.insert("invoices", number=number, patient_id=patient, visit_id=visit, admission_id=sid,
                             status=status, subtotal_paise=1000, total_paise=1000, **paid)
    pending, due = bill("IN-P", "pending_payment"), bill("IN-D", "due")
    paid = bill("IN-Y", "paid", paid_at=stored(now()))

    r, body = act(clinic, sid, "cancel", {"note": "  "})
    assert (r.status, body["error"]) == (400, WHY)
    order = clinic.insert("orders", visit_id=visit, kind="lab", description="CBC", status="in_queue",
                          released_at=stored(now()))
    r, body = act(clinic, sid, "cancel", {"note": "wrong patient"})
    assert (r.status, body["error"]) == (400, WORK)
    clinic.run(f"UPDATE orders SET status = 'cancelled' WHERE id = {order} RETURNING 1")
    payment = clinic.insert("payments", invoice_id=paid, mode="cash", amount_paise=1000,
                            collected_by=owner_of(clinic))
    r, body = act(clinic, sid, "cancel", {"note": "wrong patient"})
    assert (r.status, body["error"]) == (400, MONEY)
    assert clinic.run(f"SELECT COUNT(*) FROM admissions WHERE cancelled_at IS NULL AND id = {sid}") == "1"
    clinic.run(f"DELETE FROM payments WHERE id = {payment} RETURNING 1")

    feed = Listener(clinic.server, clinic.owner)
    try:
        r, gone = act(clinic, sid, "cancel", {"note": " wrong patient "})
        assert r.status == 200, gone
        assert feed.of("cancelled")[0]["payload"] == {"id": sid}
    finally:
        feed.close()
    assert gone["cancelReason"] == "wrong patient" and gone["events"][-1]["text"] == "Admission cancelled · wrong patient"
    assert clinic.run(f"SELECT status FROM visits WHERE id = {visit}") == "cancelled"
    statuses = {i: clinic.run(f"SELECT status FROM invoices WHERE id = {i}") for i in (pending, due, paid)}
    assert statuses == {pending: "cancelled", due: "cancelled", paid: "paid"}
    assert clinic.run(f"SELECT status FROM bed_requests WHERE id = {req['id']}") == "admitted", "not reopened"
    assert clinic.run(f"SELECT COUNT(*) FROM stay_beds WHERE admission_id = {sid} AND to_at IS NULL") == "0"
    # The bed is free at once: no cleaning, and the next patient may have it.
    assert clinic.run(f"SELECT COUNT(*) FROM beds WHERE id = {beds['A1']} AND cleaning_since IS NULL") == "1"
    admitted(clinic, beds["A1"], rao, now(), "Mohan")
    r, body = act(clinic, sid, "fit", {})
    assert (r.status, body["error"]) == (400, ENDED)


def board(clinic, token=None):
    r, body = get(clinic.server, "/api/housekeeping", token or clinic.owner)
    assert r.status == 200, body
    return body, {b["label"]: b for w in body["wards"] for b in w["beds"]}


def test_housekeeping_cleans_the_beds_left(clinic):
    beds = building(clinic)
    rao, _ = clinic.person("Dr Rao", {"care.patients": "all"})
    maid, maid_token = clinic.person("Lakshmi", {"facility.housekeeping": "all"}, role="nurse")
    owner_name = clinic.run(f"SELECT name FROM staff WHERE id = {owner_of(clinic)}")
    since = now() - datetime.timedelta(hours=4)

    def step(bed, what, token=None):
        return post(clinic.server, f"/api/ward/beds/{beds.get(bed, bed)}/{what}", None, token or clinic.owner)

    r, body = step("B1", "start-cleaning")
    assert (r.status, body) == (409, {"error": NOT_WAITING}), "nobody has left it"
    r, body = step("B1", "clean")
    assert r.status == 404, body
    r, body = step("x", "clean")
    assert (r.status, body["error"]) == (400, "That bed could not be identified.")

    # Three patients leave an hour back, by discharge and by a move; one stays in.
    left = (now() - datetime.timedelta(hours=1)).replace(second=0, microsecond=0)
    for bed, name in (("A1", "Ravi"), ("A2", "Mohan")):
        s = admitted(clinic, beds[bed], rao, since, name)
        r, body = act(clinic, s["id"], "discharge", {"kind": "against_advice", "at": minute(left)})
        assert r.status == 200, body
    mover = admitted(clinic, beds["A3"], rao, since, "Suresh")
    r, body = act(clinic, mover["id"], "move", {"bedId": beds["A4"], "at": minute(left)})
    assert r.status == 200, body
    clinic.run(f"UPDATE beds SET out_reason = 'leaking tap' WHERE id = {beds['A2']} RETURNING 1")

    whole, by_label = board(clinic, maid_token)
    assert (whole["toClean"], whole["doing"], whole["made"], whole["averageMins"]) == (3, 0, 0, 0)
    assert (whole["longest"], whole["byPerson"]) == ("A1", {}), "the first bed waiting longest, before any is made"
    assert 60 <= whole["longestMins"] <= 61
    assert {k: by_label[k]["state"] for k in ("A1", "A2", "A3", "A4", "A6", "B1")} == {
        "A1": "to_clean", "A2": "to_clean", "A3": "to_clean", "A4": "occupied", "A6": "out", "B1": "ready"}
    assert by_label["A1"]["since"] == left.isoformat() and by_label["A6"]["outReason"] == "broken rail"
    assert "since" not in by_label["B1"] and "by" not in by_label["A1"]

    feed = Listener(clinic.server, clinic.owner)
    try:
        assert step("A1", "start-cleaning")[0].status == 200
        r, body = step("A1", "start-cleaning", maid_token)
        assert (r.status, body) == (409, {"error": NOT_WAITING}), "already started"
        _, by_label = board(clinic)
        assert by_label["A1"]["state"] == "being_cleaned" and by_label["A1"]["by"] == owner_name
        assert by_label["A1"]["since"]
        assert step("A1", "clean", maid_token)[0].status == 200
        # Straight from waiting, by the housekeeper; and two marks of one bed at once.
        assert step("A2", "clean", maid_token)[0].status == 200
        answers = at_once(lambda: step("A3", "clean"), lambda: step("A3", "clean", maid_token))
        assert sorted(answers, key=str) == [(200, None), (404, "That record no longer exists.")], answers
        heard = feed.settle()
        assert [e["payload"]["id"] for e in heard if e["kind"] == "bed_cleaning"] == [beds["A1"]]
        assert sorted(e["payload"]["id"] for e in heard if e["kind"] == "bed_cleaned") == sorted(
            [beds["A1"], beds["A2"], beds["A3"]])
    finally:
        feed.close()
    assert clinic.run(f"SELECT COUNT(*) FROM bed_cleanings WHERE bed_id = {beds['A3']}") == "1"
    assert clinic.run(f"SELECT COUNT(*) FROM bed_cleanings WHERE started_at IS NULL AND started_by IS NULL "
                      f"AND bed_id = {beds['A2']}") == "1"

    whole, by_label = board(clinic)
    assert (whole["toClean"], whole["doing"], whole["made"]) == (0, 0, 3)
    assert 60 <= whole["averageMins"] <= 61 and 60 <= whole["longestMins"] <= 61
    # A1 counts for who started it, A2 for who marked it; A3 for whichever mark won.
    assert set(whole["byPerson"]) == {owner_name, "Lakshmi"} and sum(whole["byPerson"].values()) == 3
    assert by_label["A1"]["state"] == "ready" and by_label["A2"]["state"] == "out"
    assert clinic.run(f"SELECT COUNT(*) FROM beds WHERE cleaning_since IS NOT NULL AND {own(clinic)}") == "0"
