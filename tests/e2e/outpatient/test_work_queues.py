"""The work queues end to end on both editions: ordered work reaches its bench only once paid, each bench
starts only its own kind of work, a start is told on the kind's topic and happens once, and empty lists
are lists."""
from helpers import get, member, ordered, paid_visit, post


def order_of(desk, visit, kind):
    return int(desk.scalar(f"SELECT id FROM orders WHERE {{own}} AND visit_id = {visit} AND kind = '{kind}'"))


def test_paid_work_reaches_its_bench_and_each_bench_starts_its_own(desk, listen):
    feed = listen(desk.server, desk.token)
    _, lab = member(desk, "Lata", "lab")
    _, nurse = member(desk, "Nita", "nurse")
    visit, patient = paid_visit(desk, ageYears=34, sex="female")
    bill = ordered(desk, visit["id"], "LAB-BSF", "PRC-INJ")
    lab_order, procedure = order_of(desk, visit["id"], "lab"), order_of(desk, visit["id"], "procedure")

    assert get(desk.server, "/api/lab/queue", lab)[1] == {"queue": []}
    r, body = post(desk.server, f"/api/billing/invoices/{bill['id']}/pay", {}, desk.token)
    assert r.status == 200, body
    r, body = get(desk.server, "/api/lab/queue", lab)
    assert r.status == 200, body
    [row] = body["queue"]
    assert (row["orderId"], row["visitId"], row["patientName"], row["ageSex"], row["status"], row["resultType"],
            row["hasReport"], row["reportCount"]) == (lab_order, visit["id"], "Meena", "34 female", "in_queue",
                                                      "number", False, 0)
    assert "token" not in row and "sampleNumber" not in row
    assert [q["orderId"] for q in get(desk.server, "/api/nurse/queue", nurse)[1]["queue"]] == [procedure]

    # The lab bench may not start the procedure room's work, nor a pharmacist the bench's.
    r, body = post(desk.server, f"/api/orders/{procedure}/start", None, lab)
    assert r.status == 403 and body["error"].startswith("This isn't part of your work here."), body
    _, pharmacist = member(desk, "Pari", "pharmacist")
    r, body = post(desk.server, f"/api/orders/{lab_order}/start", None, pharmacist)
    assert r.status == 403, body
    assert desk.scalar(f"SELECT MIN(status) || '/' || MAX(status) FROM orders WHERE {{own}} "
                       f"AND visit_id = {visit['id']}") == "in_queue/in_queue"

    r, body = post(desk.server, f"/api/orders/{procedure}/start", None, nurse)
    assert (r.status, body) == (200, {"ok": True})
    started = feed.of("order_started")
    assert [(e["topic"], e["payload"]) for e in started] == [("nurse", {"orderId": procedure})]
    r, body = post(desk.server, f"/api/orders/{procedure}/start", None, nurse)
    assert (r.status, body) == (404, {"error": "That record no longer exists."})
    r, body = post(desk.server, f"/api/orders/{lab_order}/start", None, lab)
    assert (r.status, body) == (200, {"ok": True})
    assert [e["topic"] for e in feed.of("order_started", 2)] == ["nurse", "lab"]
    assert [q["status"] for q in get(desk.server, "/api/lab/queue", lab)[1]["queue"]] == ["in_progress"]
    assert len(feed.settle()) == len(feed.events) and len(feed.of("order_started")) == 2

    for path, status, sentence in [("/api/orders/x/start", 400, "That work could not be identified."),
                                   ("/api/orders/999999/start", 404, "That record no longer exists.")]:
        r, body = post(desk.server, path, None, nurse)
        assert (r.status, body) == (status, {"error": sentence}), path


def test_finished_lists_are_lists(desk):
    for path in ("/api/lab/completed", "/api/nurse/completed", "/api/pharmacy/completed"):
        r, body = get(desk.server, path, desk.token)
        assert (r.status, body) == (200, {"items": []}), path
    assert get(desk.server, "/api/nurse/queue", desk.token)[1] == {"queue": []}
