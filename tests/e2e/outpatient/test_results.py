"""Results end to end on both editions: a lab value past its panic limit held back until a call is recorded,
the ordering doctor told on their own screen, each queue's work finished only by its own key, and the
pathologist's signature where the clinic wants it."""
import asyncio
import datetime
import itertools
import json
import threading

import pytest
import websockets

from helpers import Desk, bcrypt, clinic_db, cookie_of, get, open_desk, pay, post, raise_bill, signed_in

PANIC = "a value is past its panic limit — record who was told before releasing it"
NOT_PATHOLOGIST = "only the pathologist named under Staff signs lab reports"
GONE = "That record no longer exists."

_pins = itertools.count(2001)


class Lab(Desk):
    """The desk of one clinic with ways to add signed-in staff and to put paid work in progress."""

    registrations = 0

    def register(self, body):
        self.registrations += 1
        return super().register(body)

    def person(self, name, role, signs=False):
        """A staff member of the role signed in: (id, session cookie)."""
        if self.hosted:
            email = f"{name.lower().replace(' ', '.')}@example.in"
            staff = self.hosted.person(self.clinic_id, name, email, "a long password", role=role)
            self.scalar(f"UPDATE staff SET signs_lab_reports = {int(signs)} WHERE id = {staff}")
            r, body = post(self.server, "/api/auth/signin", {"email": email, "password": "a long password"})
            assert r.status == 200, body
            return staff, cookie_of(r)
        pin = str(next(_pins))
        with clinic_db(self.server) as conn:
            staff = conn.execute("INSERT INTO staff (name, role, pin_hash, signs_lab_reports) VALUES (?, ?, ?, ?)",
                                 (name, role, bcrypt(pin), int(signs))).lastrowid
        return staff, signed_in(self.server, staff, pin)

    def work(self, doctor, *codes):
        """A paid bill of the rate-card codes for a patient aged 34, female, its orders ordered by the doctor
        and put in progress: {code: order id}, and the visit."""
        r, reg = self.register({"phone": "9000000002", "name": "Meena", "ageYears": 34, "sex": "female"})
        assert r.status == 200, reg
        r, bill = raise_bill(self, reg["patient"]["id"], *({"rateItemId": self.ids[c]} for c in codes))
        assert r.status == 200, bill
        r, paid = pay(self, bill["id"], {})
        assert r.status == 200, paid
        orders = {}
        for line, code in zip(bill["items"], codes):
            orders[code] = int(self.scalar(f"SELECT id FROM orders WHERE {{own}} AND invoice_item_id = {line['id']}"))
            self.scalar(f"UPDATE orders SET status = 'in_progress', started_at = CURRENT_TIMESTAMP, "
                        f"ordered_by = {doctor} WHERE {{own}} AND id = {orders[code]}")
        return orders, bill["visitId"]


@pytest.fixture(params=["sqlite", "postgres"])
def lab(request):
    d = open_desk(request, Lab)
    d.scalar("UPDATE rate_items SET panic_high = 7.0 WHERE {own} AND code = 'LAB-BSF'")
    return d


def stamped(column):
    """SQL that reads "set" or "empty" for a time column, alike on both databases."""
    return f"CASE WHEN {column} IS NULL THEN 'empty' ELSE 'set' END"


def complete(lab, order, token, body):
    return post(lab.server, f"/api/orders/{order}/complete", body, token)


def glucose(value, **extra):
    return {"values": [{"analyte": "Glucose", "value": value, "unit": "mg/dL", "refLow": 3.9, "refHigh": 5.5}],
            **extra}


class Screens:
    """Websocket clients of signed-in staff. `after` runs an action and then gives each screen's events up to
    a marker every screen hears (a registration on the tokens topic), so that an event missing from a screen
    is known to be missing rather than late. Every registration is counted, so each screen reads up to the
    last one."""

    def __init__(self, lab, tokens):
        self.lab, self.tokens = lab, tokens

    async def __aenter__(self):
        s = self.lab.server
        self.sockets = [await websockets.connect(f"ws://{s.host}:{s.port}/api/ws", compression=None,
                                                 extra_headers={"Cookie": "sorvantile_session=" + t})
                        for t in self.tokens]
        self.heard = [self.lab.registrations] * len(self.sockets)
        return self

    async def __aexit__(self, *exc):
        for ws in self.sockets:
            await ws.close()

    async def after(self, action):
        out = await asyncio.to_thread(action)
        r, body = await asyncio.to_thread(self.lab.register, {"phone": "9000000099", "name": "Marker"})
        assert r.status == 200, body
        seen = []
        for i, ws in enumerate(self.sockets):
            events = []
            while self.heard[i] < self.lab.registrations:
                e = json.loads(await asyncio.wait_for(ws.recv(), 10))
                if e["kind"] == "visit_registered":
                    self.heard[i] += 1
                else:
                    events.append((e["topic"], e["kind"], e.get("payload")))
            seen.append(events)
        return out, seen

    async def settle(self):
        """Reads each screen past what the setup sent, so that it is not taken for the next action's."""
        await self.after(lambda: None)


def test_a_panic_value_waits_for_its_call_and_only_the_ordering_doctor_is_told(lab):
    rao, rao_token = lab.person("Dr Rao", "doctor")
    _, other_token = lab.person("Dr Iyer", "doctor")
    _, tech_token = lab.person("Lata", "lab")
    _, pharmacist_token = lab.person("Paul", "pharmacist")
    _, nurse_token = lab.person("Nisha", "nurse")
    orders, visit = lab.work(rao, "LAB-BSF", "PRC-INJ")
    bsf, injection = orders["LAB-BSF"], orders["PRC-INJ"]

    refused = [
        (tech_token, glucose(7.1), 400, PANIC),
        # Limits sent by a client are not the test's: they cannot let a critical value out.
        (tech_token, {"values": [{"analyte": "Glucose", "value": 7.1, "unit": "mg/dL", "panicHigh": 100}]}, 400,
         PANIC),
        (tech_token, "[", 400, "That result could not be read."),
        (tech_token, '{"values": [{"analyte": "Glucose", "value": 1e999}]}', 400, "That result could not be read."),
        (pharmacist_token, glucose(7.1, told="Dr Rao"), 403, None),
    ]
    for token, body, status, sentence in refused:
        r, answer = complete(lab, bsf, token, body)
        assert r.status == status, (body, answer)
        if sentence:
            assert answer == {"error": sentence}, body
        else:
            assert answer["error"].startswith("This isn't part of your work here."), answer
    r, answer = complete(lab, "x", tech_token, glucose(7.1))
    assert (r.status, answer) == (400, {"error": "That work could not be identified."})
    assert lab.scalar("SELECT COUNT(*) FROM critical_calls WHERE {own}") == "0"
    assert lab.scalar("SELECT COUNT(*) FROM lab_results WHERE {own}") == "0"
    assert lab.scalar(f"SELECT status FROM orders WHERE {{own}} AND id = {bsf}") == "in_progress"

    async def run():
        async with Screens(lab, [rao_token, other_token, tech_token, lab.token]) as screens:
            (r, answer), (rao_saw, other_saw, tech_saw, owner_saw) = await screens.after(
                lambda: complete(lab, bsf, tech_token, glucose(7.1, told=" Dr Rao on call ", notes="repeat sent")))
            assert (r.status, answer) == (200, {"ok": True})
            assert [e for e in rao_saw if e[0] == "results"] == [
                ("results", "result_ready", {"orderId": bsf, "visitId": visit, "test": "Blood Sugar (Fasting)"})]
            assert not [e for e in other_saw if e[0] == "results"]
            for saw in (tech_saw, owner_saw):
                assert [e for e in saw if e[0] == "lab"] == [("lab", "order_completed", {"orderId": bsf})]
            assert not [e for e in owner_saw if e[0] == "results"]

    asyncio.run(run())
    assert lab.scalar("SELECT analyte || '|' || value || '|' || told_whom FROM critical_calls WHERE {own}") == \
        "Glucose|7.1 mg/dL|Dr Rao on call"
    assert lab.scalar(f"SELECT status || '|' || notes || '|' || {stamped('completed_at')} FROM orders "
                      f"WHERE {{own}} AND id = {bsf}") == "completed|repeat sent|set"
    assert lab.scalar(f"SELECT substr(number, 1, 3) || '|' || {stamped('verified_at')} FROM lab_results "
                      "WHERE {own}") == "LB-|set"
    assert lab.scalar("SELECT analyte || '|' || flag || '|' || unit FROM lab_result_values WHERE {own}") == \
        "Glucose|high|mg/dL"

    r, answer = complete(lab, bsf, tech_token, glucose(7.1, told="Dr Rao"))
    assert (r.status, answer) == (404, {"error": GONE})
    assert lab.scalar("SELECT COUNT(*) FROM critical_calls WHERE {own}") == "1"

    # The procedure room's work is the nurse's: the lab's key does not finish it.
    r, answer = complete(lab, injection, tech_token, {"notes": "given"})
    assert r.status == 403 and answer["error"].startswith("This isn't part of your work here."), answer
    r, answer = complete(lab, injection, nurse_token, {"notes": "given"})
    assert (r.status, answer) == (200, {"ok": True})
    assert lab.scalar("SELECT COUNT(*) FROM lab_results WHERE {own}") == "1"

    r, recent = get(lab.server, "/api/doctor/results", rao_token)
    assert r.status == 200, recent
    [result] = recent["results"]
    assert {k: result[k] for k in ("orderId", "visitId", "test", "summary", "flag", "hasReport", "reportCount")} == {
        "orderId": bsf, "visitId": visit, "test": "Blood Sugar (Fasting)", "summary": "Glucose 7.1", "flag": "high",
        "hasReport": False, "reportCount": 0}
    assert result["patientName"] == "Meena" and "studyId" not in result
    # The stored UTC time in the clinic's zone, in the stored form.
    done = datetime.datetime.strptime(lab.scalar(f"SELECT completed_at FROM orders WHERE {{own}} AND id = {bsf}")[:19],
                                      "%Y-%m-%d %H:%M:%S")
    assert result["completedAt"] == (done + datetime.timedelta(hours=5, minutes=30)).strftime("%Y-%m-%d %H:%M:%S")
    r, recent = get(lab.server, "/api/doctor/results", other_token)
    assert (r.status, recent) == (200, {"results": []})
    # The desk shows the same finished test, and the lab's finished list its values.
    r, desk = get(lab.server, "/api/doctor/desk", rao_token)
    assert (r.status, [d["orderId"] for d in desk["results"]]) == (200, [bsf])
    r, done = get(lab.server, "/api/lab/completed", tech_token)
    assert (r.status, [(d["orderId"], d.get("resultSummary")) for d in done["items"]]) == \
        (200, [(bsf, "Glucose 7.1")])


def test_panic_limits_set_on_the_rate_card_hold_a_hand_entered_value(lab):
    rao, _ = lab.person("Dr Rao", "doctor")
    _, tech_token = lab.person("Lata", "lab")
    _, pathologist_token = lab.person("Dr Sen", "doctor", signs=True)
    r, card = get(lab.server, "/api/rate-card", lab.token)
    assert r.status == 200, card
    item = next(i for i in card["items"] if i["code"] == "LAB-BSR")
    assert (item["panicLow"], item["panicHigh"]) == (None, None)
    form = {k: item.get(k) for k in ("id", "code", "name", "category", "routesTo", "resultType", "unit", "refLow",
                                     "refHigh", "ratePaise", "tube")}

    for low, high in [(400, 40), (40, 40)]:
        r, body = post(lab.server, "/api/rate-card", {**form, "panicLow": low, "panicHigh": high}, lab.token)
        assert (r.status, body) == (400, {"error": "a panic limit needs a number, and the low one below the high one"})
    r, body = post(lab.server, "/api/rate-card", {**form, "panicLow": 40, "panicHigh": 400.5}, lab.token)
    assert (r.status, body) == (200, {"ok": True})
    # Only a lab item keeps them.
    consult = next(i for i in card["items"] if i["routesTo"] != "lab" and not i.get("modality"))
    r, body = post(lab.server, "/api/rate-card", {**{k: consult.get(k) for k in form}, "panicHigh": 9}, lab.token)
    assert r.status == 200, body
    listed = {i["code"]: i for i in get(lab.server, "/api/rate-card", lab.token)[1]["items"]}
    assert (listed["LAB-BSR"]["panicLow"], listed["LAB-BSR"]["panicHigh"]) == (40, 400.5)
    assert listed[consult["code"]]["panicHigh"] is None

    assert post(lab.server, "/api/settings/lab", {"pathologistSignOff": True}, lab.token)[0].status == 200
    orders, _ = lab.work(rao, "LAB-BSR")
    bsr = orders["LAB-BSR"]
    r, answer = complete(lab, bsr, tech_token, glucose(32))
    assert (r.status, answer) == (400, {"error": PANIC})
    assert lab.scalar("SELECT COUNT(*) FROM lab_results WHERE {own}") == "0"
    r, answer = complete(lab, bsr, tech_token, glucose(32, told="Dr Rao"))
    assert (r.status, answer) == (200, {"ok": True})
    assert lab.scalar("SELECT analyte || '|' || value || '|' || told_whom FROM critical_calls WHERE {own}") == \
        "Glucose|32 mg/dL|Dr Rao"
    r, waiting = get(lab.server, "/api/lab/sign", pathologist_token)
    assert r.status == 200, waiting
    assert [(w["orderId"], w["critical"]) for w in waiting["reports"]] == [(bsr, True)]


def sign(lab, token, body):
    return post(lab.server, "/api/lab/sign", body, token)


def test_with_sign_off_a_result_waits_for_the_pathologist(lab):
    rao, rao_token = lab.person("Dr Rao", "doctor")
    _, tech_token = lab.person("Lata", "lab")
    _, pathologist_token = lab.person("Dr Sen", "doctor", signs=True)

    r, settings = get(lab.server, "/api/settings/lab", lab.token)
    assert (r.status, settings) == (200, {"pathologistSignOff": False})
    r, answer = post(lab.server, "/api/settings/lab", "[", lab.token)
    assert (r.status, answer) == (400, {"error": "That could not be read."})
    # A body that does not name the switch turns it off.
    r, answer = post(lab.server, "/api/settings/lab", {}, lab.token)
    assert (r.status, answer) == (200, {"ok": True})
    r, answer = post(lab.server, "/api/settings/lab", {"pathologistSignOff": True}, lab.token)
    assert (r.status, answer) == (200, {"ok": True})
    r, settings = get(lab.server, "/api/settings/lab", lab.token)
    assert settings == {"pathologistSignOff": True}

    orders, _ = lab.work(rao, "LAB-BSF")
    bsf = orders["LAB-BSF"]

    async def run():
        async with Screens(lab, [rao_token, tech_token]) as screens:
            (r, answer), (rao_saw, tech_saw) = await screens.after(lambda: complete(lab, bsf, tech_token, glucose(3.2)))
            assert (r.status, answer) == (200, {"ok": True})
            assert not [e for e in rao_saw if e[0] == "results"]
            assert [e for e in tech_saw if e[0] == "lab"] == [("lab", "awaiting_signature", {"orderId": bsf}),
                                                              ("lab", "order_verified", {"orderId": bsf})]

            r, waiting = await asyncio.to_thread(get, lab.server, "/api/lab/sign", pathologist_token)
            assert r.status == 200, waiting
            [report] = waiting["reports"]
            assert report["verifiedAt"].endswith(("AM", "PM"))
            result = int(lab.scalar("SELECT id FROM lab_results WHERE {own}"))
            assert {k: v for k, v in report.items() if k not in ("number", "verifiedAt")} == {
                "resultId": result, "orderId": bsf, "patient": "Meena", "ageSex": "34 F",
                "test": "Blood Sugar (Fasting)", "summary": "Glucose 3.2 mg/dL (low)", "flagged": True,
                "critical": False, "enteredBy": "Lata"}
            assert lab.scalar(f"SELECT status || '|' || {stamped('completed_at')} FROM orders "
                              f"WHERE {{own}} AND id = {bsf}") == "in_progress|empty"
            # Done at the bench: off the lab's queue while it waits for the signature.
            r, queue = await asyncio.to_thread(get, lab.server, "/api/lab/queue", tech_token)
            assert (r.status, [q["orderId"] for q in queue["queue"]]) == (200, [])

            # The owner holds every key, yet is not the pathologist named under Staff.
            r, answer = await asyncio.to_thread(sign, lab, lab.token, {"resultIds": [result]})
            assert (r.status, answer) == (400, {"error": NOT_PATHOLOGIST})
            r, answer = await asyncio.to_thread(sign, lab, pathologist_token, "{")
            assert (r.status, answer) == (400, {"error": "That could not be read."})

            (r, answer), (rao_saw, tech_saw) = await screens.after(
                lambda: sign(lab, pathologist_token, {"resultIds": [result, 999999, result]}))
            assert (r.status, answer) == (200, {"signed": 1})
            assert [e[1] for e in rao_saw if e[0] == "results"] == ["result_ready"]
            assert [e for e in tech_saw if e[0] == "lab"] == [("lab", "order_completed", {"orderId": bsf})]

    asyncio.run(run())
    assert lab.scalar(f"SELECT status || '|' || {stamped('completed_at')} FROM orders WHERE {{own}} AND id = {bsf}") \
        == "completed|set"
    assert lab.scalar(f"SELECT {stamped('signed_at')} FROM lab_results WHERE {{own}}") == "set"
    r, waiting = get(lab.server, "/api/lab/sign", pathologist_token)
    assert (r.status, waiting) == (200, {"reports": []})


def test_two_pathologists_at_once_sign_a_report_once(lab):
    rao, rao_token = lab.person("Dr Rao", "doctor")
    _, tech_token = lab.person("Lata", "lab")
    pathologists = [lab.person(name, "doctor", signs=True) for name in ("Dr Sen", "Dr Das")]
    r, _ = post(lab.server, "/api/settings/lab", {"pathologistSignOff": True}, lab.token)
    assert r.status == 200

    async def run():
        async with Screens(lab, [rao_token]) as screens:
            for _ in range(3):
                orders, _ = await asyncio.to_thread(lab.work, rao, "LAB-BSF")
                r, answer = await asyncio.to_thread(complete, lab, orders["LAB-BSF"], tech_token, glucose(4.4))
                assert r.status == 200, answer
                await screens.settle()
                result = int(lab.scalar(f"SELECT id FROM lab_results WHERE {{own}} AND order_id = {orders['LAB-BSF']}"))
                counts = []

                def both():
                    threads = [threading.Thread(target=lambda t=t: counts.append(
                        sign(lab, t, {"resultIds": [result]}))) for _, t in pathologists]
                    for t in threads:
                        t.start()
                    for t in threads:
                        t.join()

                _, (rao_saw,) = await screens.after(both)
                assert sorted((r.status, a["signed"]) for r, a in counts) == [(200, 0), (200, 1)]
                assert [e[1] for e in rao_saw if e[0] == "results"] == ["result_ready"]
                signer = lab.scalar(f"SELECT signed_by FROM lab_results WHERE {{own}} AND id = {result}")
                assert int(signer) in [p for p, _ in pathologists]

    asyncio.run(run())
