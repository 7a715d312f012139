"""Tokens end to end on both editions: a paid visit gets its token and joins the waiting queue, an unpaid
one is refused in the billing rule's words without a failure in the log, casualties get their own
numbers, and a day past T-999 goes on by value; the screens hear each issue."""
import threading

from helpers import issue, paid_visit, post


def test_a_paid_visit_gets_its_token_once_and_the_screens_hear_each_issue(desk, listen):
    feed = listen(desk.server, desk.token)
    r, reg = desk.register({"phone": "9845012345", "name": "Meena"})
    assert r.status == 200, reg
    visit = reg["visit"]["id"]
    assert desk.ids["OPC-GEN"] in [line["rateItemId"] for line in reg["invoice"]["items"]]

    r, body = issue(desk, visit)
    assert (r.status, body) == (400, {"error": "this visit still has 1 unpaid bill(s)"})
    assert not desk.server.log_lines("request failed")
    assert desk.scalar(f"SELECT COALESCE(token, 'none') || '/' || status FROM visits WHERE {{own}} AND id = {visit}") \
        == "none/registered"

    r, body = post(desk.server, f"/api/billing/invoices/{reg['invoice']['id']}/pay", {}, desk.token)
    assert r.status == 200, body
    for _ in range(2):
        r, body = issue(desk, visit)
        assert (r.status, body) == (200, {"token": "T-001"})
    issued = feed.of("token_issued", 2)
    assert [(e["topic"], e["payload"]) for e in issued] == [("tokens", {"visitId": visit, "token": "T-001"})] * 2
    assert desk.scalar(f"SELECT status FROM visits WHERE {{own}} AND id = {visit}") == "waiting"

    r, reg = desk.register({"phone": "", "name": "Unknown male", "casualty": True})
    assert r.status == 200, reg
    r, body = issue(desk, reg["visit"]["id"])
    assert (r.status, body) == (200, {"token": "E-001"})
    assert desk.scalar(f"SELECT status FROM visits WHERE {{own}} AND id = {reg['visit']['id']}") == "waiting"

    for path, status, sentence in [("/api/visits/x/token", 400, "That visit could not be identified."),
                                   ("/api/visits/999999/token", 404, "That record no longer exists.")]:
        r, body = post(desk.server, path, None, desk.token)
        assert (r.status, body) == (status, {"error": sentence}), path


def test_a_day_past_t999_goes_on_by_value(desk):
    first, patient = paid_visit(desk)
    own = f"{desk.clinic_id}, " if desk.clinic_id else ""
    column = "clinic_id, " if desk.clinic_id else ""
    desk.scalar(f"INSERT INTO visits ({column}patient_id, token_date, token, status) VALUES "
                f"({own}{patient['id']}, '{first['tokenDate']}', 'T-999', 'closed')")
    r, body = issue(desk, first["id"])
    assert (r.status, body) == (200, {"token": "T-1000"})
    second, _ = paid_visit(desk)
    r, body = issue(desk, second["id"])
    assert (r.status, body) == (200, {"token": "T-1001"})


def test_desks_issuing_at_once_each_get_a_number(desk):
    visits = [paid_visit(desk, phone=f"98450{i:05d}")[0]["id"] for i in range(6)]
    answers = []

    def one(v):
        answers.append(issue(desk, v))

    threads = [threading.Thread(target=one, args=(v,)) for v in visits]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(r.status for r, _ in answers) == [200] * 6, answers
    assert sorted(b["token"] for _, b in answers) == [f"T-{i:03d}" for i in range(1, 7)]
