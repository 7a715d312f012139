"""The pharmacy end to end on both editions: the catalogue and suppliers with their clashes, goods receipts
with their refusals and short-dated warnings, the stock view by expiry month, adjustments and returns with
the ledger behind them, the movements audit, a bill line at the medicine's MRP, and eight returns from one
batch at once. On SQLite the clock is set to March 2026 by libfaketime; the hosted server keeps the real
clock (PostgreSQL's own clock judges its sessions), so the months are counted from its month."""
import threading

from helpers import get, gst_registered, line, new_medicine, patient, post, raise_bill, receive, received, save_medicine


def catalogue(d):
    r, body = get(d.server, "/api/pharmacy/catalogue", d.token)
    assert r.status == 200, body
    return body


def stock(d):
    r, body = get(d.server, "/api/pharmacy/stock", d.token)
    assert r.status == 200, body
    return body["stock"]


def batch_row(d, medicine, batch):
    return next(s for s in stock(d) if s["medicineId"] == medicine and s["batch"] == batch)


def own_insert(d, table, columns, values):
    """A row written past the routes (an older delivery, history), in the clinic's rows."""
    if d.clinic_id:
        columns, values = "clinic_id, " + columns, f"{d.clinic_id}, " + values
    return d.run(f"INSERT INTO {table} ({columns}) VALUES ({values}) RETURNING id")


def ledger(d):
    return d.scalar("SELECT COUNT(*) || '/' || COALESCE(SUM(delta), 0) FROM stock_movements WHERE {own}")


# --- the catalogue and the suppliers -------------------------------------------------------------

def test_medicines_are_mended_refused_and_clash_by_name_and_barcode(shop):
    d = shop
    r, body = save_medicine(d, {"name": " Paracetamol 500 ", "packSize": -3, "barcode": "8901"})
    assert r.status == 200 and set(body) == {"id"}, body
    para = body["id"]
    row = next(m for m in catalogue(d)["medicines"] if m["medicineId"] == para)
    assert row == {"medicineId": para, "name": "Paracetamol 500", "packSize": 1, "packUnit": "tab", "gstRateBp": 0,
                   "mrpPaise": 0, "reorderLevel": 0, "scheduleH": False, "isConsumable": False, "barcode": "8901",
                   "inStock": 0}

    refused = [
        ({"name": "PARACETAMOL 500"}, 409, "There is already a medicine called PARACETAMOL 500."),
        ({"name": "Ibuprofen 400", "packSize": -3, "mrpPaise": -1}, 400,
         "A price, a reorder level and a tax rate cannot be negative."),
        ({"name": "Ibuprofen 400", "gstRateBp": -1}, 400, "A price, a reorder level and a tax rate cannot be negative."),
        ({"name": "  "}, 400, "A medicine needs a name."),
        ({"name": "Ibuprofen 400", "barcode": " 8901 "}, 409, "That barcode is already Paracetamol 500's."),
        ('{"name": ', 400, "That medicine could not be read."),
    ]
    for body, status, error in refused:
        r, answer = save_medicine(d, body)
        assert (r.status, answer) == (status, {"error": error}), body
    assert d.scalar("SELECT COUNT(*) FROM medicines WHERE {own}") == "1"

    # Its own name in other letters is no clash; an edit answers ok and keeps the row active.
    r, body = save_medicine(d, {"id": para, "name": "paracetamol 500", "barcode": "8901", "mrpPaise": 150})
    assert (r.status, body) == (200, {"ok": True})
    assert d.scalar(f"SELECT name || '/' || mrp_paise || '/' || active FROM medicines WHERE id = {para}") == \
        "paracetamol 500/150/1"

    # A retired medicine gives up its name and its barcode; retiring one that is not there says so.
    r, body = post(d.server, f"/api/medicines/{para}/retire", {}, d.token)
    assert (r.status, body) == (200, {"ok": True})
    r, body = post(d.server, "/api/medicines/987654/retire", {}, d.token)
    assert (r.status, body) == (404, {"error": "That record no longer exists."})
    r, body = post(d.server, "/api/medicines/x/retire", {}, d.token)
    assert (r.status, body) == (400, {"error": "That medicine could not be identified."})
    again = new_medicine(d, "Paracetamol 500", barcode="8901")
    assert [m["medicineId"] for m in catalogue(d)["medicines"]] == [again]


def test_an_unregistered_clinic_keeps_and_lists_no_tax_data(shop):
    d = shop
    gst_registered(d, False)
    para = new_medicine(d, "Paracetamol 500", hsn="3004", gstRateBp=1200)
    assert d.scalar(f"SELECT hsn || '/' || gst_rate_bp FROM medicines WHERE id = {para}") == "/0"
    # A row that holds tax data from before is listed without it as well.
    d.scalar(f"UPDATE medicines SET hsn = '3004', gst_rate_bp = 1200 WHERE id = {para}")
    body = catalogue(d)
    assert body["gstRegistered"] is False
    assert "hsn" not in body["medicines"][0] and body["medicines"][0]["gstRateBp"] == 0

    gst_registered(d, True)
    ors = new_medicine(d, "ORS sachet", hsn=" 3004 ", gstRateBp=1200)
    body = catalogue(d)
    assert body["gstRegistered"] is True
    assert {m["medicineId"]: (m["hsn"], m["gstRateBp"]) for m in body["medicines"]} == {
        ors: ("3004", 1200), para: ("3004", 1200)}


def test_suppliers_keep_their_names_when_retired_and_a_gstin_is_fifteen_characters(shop):
    d = shop
    refused = [
        ({"name": "Apex Pharma", "gstin": "29ABCDE1234F1Z"}, 400, "A GSTIN is 15 characters, or leave it empty."),
        ({"name": " "}, 400, "A supplier needs a name."),
        ({"name": "MEDLINE distributors"}, 409, "There is already a supplier called MEDLINE distributors."),
    ]
    for body, status, error in refused:
        r, answer = post(d.server, "/api/suppliers", body, d.token)
        assert (r.status, answer) == (status, {"error": error}), body
    r, body = post(d.server, "/api/suppliers", {"name": "Apex Pharma", "gstin": "  29abcde1234f1z5 ", "phone": "98450"},
                   d.token)
    assert r.status == 200, body
    apex = body["id"]
    r, body = post(d.server, "/api/suppliers", {"name": "Care Agencies", "gstin": ""}, d.token)
    assert r.status == 200, body
    care = body["id"]
    r, body = get(d.server, "/api/pharmacy/suppliers", d.token)
    assert body == {"suppliers": [{"id": apex, "name": "Apex Pharma", "gstin": "29ABCDE1234F1Z5"},
                                  {"id": care, "name": "Care Agencies"},
                                  {"id": d.supplier, "name": "Medline Distributors"}]}

    r, body = post(d.server, f"/api/suppliers/{apex}/retire", {}, d.token)
    assert (r.status, body) == (200, {"ok": True})
    r, body = post(d.server, "/api/suppliers", {"name": "apex pharma"}, d.token)
    assert (r.status, body) == (409, {"error": "There is already a supplier called apex pharma."})
    r, body = get(d.server, "/api/pharmacy/suppliers", d.token)
    assert [s["id"] for s in body["suppliers"]] == [care, d.supplier]


# --- goods receipts --------------------------------------------------------------------------------

def test_a_receipt_refuses_what_must_not_be_shelved_and_warns_of_short_dates(shop):
    d = shop
    para = new_medicine(d, "Paracetamol 500")
    short, fine = d.month(5), d.month(7)
    refused = [
        ([line(para, "X", d.month(0))], f"that batch has expired and cannot be dispensed: batch X expires {d.month(0)}"),
        ([line(para, "S", short, qty=5), line(para, "X", fine, cost=1000, mrp=900)],
         "batch X would sell at ₹9.00 but cost ₹10.00"),
        ([line(para, "X", fine, qty=0)], "a received quantity must be at least one"),
        ([line(para, "X", fine, qty=2**63 - 1)], "a change of stock is at most 10,00,000 units"),
        ([line(para, "X", fine, cost=-1)], "A cost, an MRP and a tax cannot be negative."),
        ([line(para, "X", fine, taxPaise=-5)], "A cost, an MRP and a tax cannot be negative."),
        ([line(para, "X", "2031-3")], "an expiry is written as year and month, such as 2026-08"),
        ([line(para, "X", "2031-13")], "an expiry is written as year and month, such as 2026-08"),
        ([], "a goods receipt needs at least one line"),
    ]
    for lines, error in refused:
        r, body = receive(d, *lines)
        assert (r.status, body) == (400, {"error": error}), lines
    r, body = post(d.server, "/api/pharmacy/purchases", "[1", d.token)
    assert (r.status, body) == (400, {"error": "That goods receipt could not be read."})

    lines = [line(para, "S", short, qty=5), line(para, "F", fine, qty=50)]
    warning = (f"Batch S expires {short}, less than six months away. Save anyway only if it was bought short-dated "
               "on purpose.")
    r, body = receive(d, *lines, invoice="INV-A")
    assert (r.status, body) == (409, {"warnings": [warning]})
    assert d.scalar("SELECT COUNT(*) FROM medicine_batches WHERE {own}") == "0" and ledger(d) == "0/0"

    r, body = receive(d, *lines, invoice="INV-A", confirm=True)
    assert r.status == 200 and set(body) == {"purchaseId"}, body
    purchase = body["purchaseId"]
    assert d.scalar(f"SELECT subtotal_paise || '/' || total_paise || '/' || on_credit FROM purchases "
                    f"WHERE id = {purchase}") == "5500/5500/1"
    assert d.scalar(f"SELECT note FROM stock_movements WHERE {{own}} AND delta = 5 AND ref_type = 'purchase' "
                    f"AND ref_id = {purchase}") == f"short-dated, expires {short}"
    assert d.scalar("SELECT note FROM stock_movements WHERE {own} AND delta = 50") == ""
    assert (batch_row(d, para, "S")["qty"], batch_row(d, para, "F")["qty"]) == (5, 50)

    # The same supplier invoice again leaves nothing of the second receipt.
    before = (ledger(d), d.scalar("SELECT COUNT(*) FROM medicine_batches WHERE {own}"))
    r, body = receive(d, line(para, "N", fine, qty=7), invoice="INV-A")
    assert (r.status, body) == (400, {"error": "recording the purchase: invoice INV-A of this supplier is already "
                                               "received"})
    assert (ledger(d), d.scalar("SELECT COUNT(*) FROM medicine_batches WHERE {own}")) == before
    assert d.scalar("SELECT COUNT(*) FROM purchases WHERE {own}") == "1"


def test_a_batch_on_the_shelf_is_added_to_and_keeps_its_own_date_and_prices(shop):
    d = shop
    para = new_medicine(d, "Paracetamol 500")
    first = received(d, line(para, "B7", d.month(8), qty=4), line(para, "B7", d.month(8), qty=6))
    row = batch_row(d, para, "B7")
    assert (row["qty"], row["expiry"], row["costPaise"], row["mrpPaise"]) == (10, d.month(8), 100, 200)

    # A delivery that dates the batch otherwise is shown before it is saved.
    later = line(para, "B7", d.month(9), qty=5, cost=120, mrp=210)
    r, body = receive(d, later, invoice="INV-B")
    assert (r.status, body) == (409, {"warnings": [
        f"Batch B7 is on the shelf with expiry {d.month(8)}; this delivery says {d.month(9)}. The shelf's date is "
        "kept. Save anyway only if the pack says so."]})
    r, body = receive(d, later, invoice="INV-B", confirm=True)
    assert r.status == 200, body
    second = body["purchaseId"]
    row = batch_row(d, para, "B7")
    assert (row["qty"], row["expiry"], row["costPaise"], row["mrpPaise"]) == (15, d.month(8), 100, 200)
    assert d.scalar(f"SELECT cost_paise || '/' || mrp_paise FROM purchase_items WHERE purchase_id = {second}") == \
        "120/210"
    assert d.scalar(f"SELECT COUNT(*) FROM purchase_items WHERE purchase_id = {first}") == "2"


def test_a_scanned_barcode_is_learned_once_and_refused_for_another_medicine(shop):
    d = shop
    para = new_medicine(d, "Paracetamol 500")
    ors = new_medicine(d, "ORS sachet", barcode="555")
    fine = d.month(8)
    received(d, line(para, "P1", fine, barcode=" 890111 "))
    received(d, line(para, "P2", fine, barcode="890111"))
    # A medicine that has a barcode keeps it.
    received(d, line(ors, "O1", fine, barcode="777"))
    assert d.scalar(f"SELECT barcode FROM medicines WHERE id = {para}") == "890111"
    assert d.scalar(f"SELECT barcode FROM medicines WHERE id = {ors}") == "555"
    r, body = receive(d, line(ors, "O2", fine, barcode="890111"))
    assert (r.status, body) == (400, {"error": "that barcode already belongs to another medicine: 890111 is "
                                               "Paracetamol 500"})


# --- stock, adjustments and returns ---------------------------------------------------------------

def test_the_stock_view_shows_expiring_expired_and_low_batches(shop):
    d = shop
    para = new_medicine(d, "Paracetamol 500", reorderLevel=5)
    # A batch received long ago that has since expired.
    own_insert(d, "medicine_batches", "medicine_id, batch_no, expiry, qty, cost_paise, mrp_paise",
               f"{para}, 'OLD', '{d.month(-1)}', 4, 100, 200")
    received(d, line(para, "E3", d.month(3), qty=20), line(para, "E4", d.month(4), qty=5))
    rows = {s["batch"]: s for s in stock(d)}
    assert [s["batch"] for s in stock(d)] == ["OLD", "E3", "E4"]
    assert {b: (r["expired"], r["expiring"], r["lowStock"]) for b, r in rows.items()} == {
        "OLD": (True, False, True), "E3": (False, True, False), "E4": (False, False, True)}
    assert next(m for m in catalogue(d)["medicines"] if m["medicineId"] == para)["inStock"] == 29


def test_adjustments_and_returns_move_only_what_is_there_and_say_why(shop):
    d = shop
    para = new_medicine(d, "Paracetamol 500")
    ors = new_medicine(d, "ORS sachet")
    received(d, line(para, "B1", d.month(9), qty=2), line(ors, "O1", d.month(9), qty=20))
    batch = batch_row(d, para, "B1")["batchId"]
    other = batch_row(d, ors, "O1")["batchId"]
    before = ledger(d)

    def adjust(body):
        return post(d.server, "/api/pharmacy/stock/adjust", body, d.token)

    def give_back(body):
        return post(d.server, "/api/pharmacy/stock/return", body, d.token)

    refused = [
        (adjust, {"medicineId": para, "batchId": batch, "delta": -3, "reason": "count"}, 400,
         "there is not enough stock for that: that would take the batch below zero"),
        (adjust, {"medicineId": para, "batchId": batch, "delta": -1, "reason": "  "}, 400,
         "a stock adjustment needs a reason"),
        (adjust, {"medicineId": para, "batchId": other, "delta": -1, "reason": "count"}, 404,
         "That record no longer exists."),
        (adjust, "{", 400, "That adjustment could not be read."),
        (give_back, {"medicineId": para, "batchId": batch, "qty": 0, "reference": "DN-1"}, 400,
         "a return must be at least one unit"),
        (give_back, {"medicineId": para, "batchId": batch, "qty": 1, "reference": "   "}, 400,
         "a return needs the credit or debit note it goes back against"),
        (give_back, {"medicineId": para, "batchId": batch, "qty": 3, "reference": "DN-1"}, 400,
         "there is not enough stock for that: that would take the batch below zero"),
        (give_back, "[", 400, "That return could not be read."),
        # Numbers no count could hold are refused, not left to overflow.
        (adjust, {"medicineId": para, "batchId": batch, "delta": 2**63 - 1, "reason": "count"}, 400,
         "a change of stock is at most 10,00,000 units"),
        (give_back, {"medicineId": para, "batchId": batch, "qty": 2**63 - 1, "reference": "DN-1"}, 400,
         "a change of stock is at most 10,00,000 units"),
    ]
    for call, body, status, error in refused:
        r, answer = call(body)
        assert (r.status, answer) == (status, {"error": error}), body
    r, body = adjust({"medicineId": para, "batchId": batch, "delta": 0, "reason": "recount"})
    assert (r.status, body) == (200, {"ok": True})
    assert ledger(d) == before and batch_row(d, para, "B1")["qty"] == 2

    r, body = give_back({"medicineId": para, "batchId": batch, "qty": 2, "reference": " DN-7 "})
    assert (r.status, body) == (200, {"ok": True})
    row = batch_row(d, para, "B1")
    assert (row["qty"], row["lowStock"]) == (0, True)
    assert d.scalar("SELECT reason || '/' || note || '/' || delta FROM stock_movements WHERE {own} "
                    "ORDER BY id DESC LIMIT 1") == "return/DN-7/-2"


def test_eight_returns_of_three_from_a_batch_of_ten_at_once_leave_one(shop):
    d = shop
    para = new_medicine(d, "Paracetamol 500")
    received(d, line(para, "B1", d.month(9), qty=10))
    batch = batch_row(d, para, "B1")["batchId"]
    answers = []
    start = threading.Barrier(8)

    def one(i):
        start.wait()
        answers.append(post(d.server, "/api/pharmacy/stock/return",
                            {"medicineId": para, "batchId": batch, "qty": 3, "reference": f"DN-{i}"}, d.token))

    threads = [threading.Thread(target=one, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    statuses = sorted(r.status for r, _ in answers)
    assert statuses == [200] * 3 + [400] * 5, answers
    assert batch_row(d, para, "B1")["qty"] == 1
    assert d.scalar(f"SELECT COUNT(*) || '/' || SUM(delta) FROM stock_movements WHERE batch_id = {batch}") == "4/1"


# --- the movements audit ---------------------------------------------------------------------------

def test_the_movements_list_its_limit_its_filter_and_what_was_written_off(shop):
    d = shop
    para = new_medicine(d, "Paracetamol 500")
    received(d, line(para, "B1", d.month(9), qty=300))
    batch = batch_row(d, para, "B1")["batchId"]
    # A long history written by no member (the system).
    d.run(f"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 210) "
          f"INSERT INTO stock_movements ({'clinic_id, ' if d.clinic_id else ''}medicine_id, batch_id, delta, reason, "
          f"created_at) SELECT {str(d.clinic_id) + ', ' if d.clinic_id else ''}{para}, {batch}, 1, 'return', "
          f"'2020-01-01 00:00:00' FROM n")
    for delta, reason in ((-2, "damaged strip"), (-1, "count")):
        r, body = post(d.server, "/api/pharmacy/stock/adjust",
                       {"medicineId": para, "batchId": batch, "delta": delta, "reason": reason}, d.token)
        assert r.status == 200, body

    for limit in ("0", "501", "x"):
        r, body = get(d.server, f"/api/pharmacy/movements?limit={limit}", d.token)
        assert r.status == 200 and len(body["movements"]) == 200, limit
    r, body = get(d.server, "/api/pharmacy/movements?limit=1", d.token)
    newest = body["movements"][0]
    assert {k: newest[k] for k in ("delta", "reason", "note", "item", "batch", "by", "valuePaise")} == {
        "delta": -1, "reason": "adjustment", "note": "count", "item": "Paracetamol 500", "batch": "B1", "by": "Asha"
        if d.clinic_id else "Clinic Owner", "valuePaise": -100}
    assert (body["adjustments"], body["writtenOffPaise"]) == (1, 100)
    r, body = get(d.server, "/api/pharmacy/movements?reason=adjustment", d.token)
    assert (len(body["movements"]), body["adjustments"], body["writtenOffPaise"]) == (2, 2, 300)
    r, body = get(d.server, "/api/pharmacy/movements?reason=return&limit=3", d.token)
    assert [m["by"] for m in body["movements"]] == ["the system"] * 3 and "note" not in body["movements"][0]
    r, body = get(d.server, "/api/pharmacy/movements?reason=Purchase", d.token)
    assert (r.status, body) == (400, {"error": "That is not a kind of stock movement."})


# --- the bill ------------------------------------------------------------------------------------

def test_a_bill_line_sells_the_medicine_at_its_mrp_with_gst_inside(shop):
    d = shop
    gst_registered(d, True)
    para = new_medicine(d, "Paracetamol 500", mrpPaise=11200, gstRateBp=1200, hsn="3004")
    ravi = patient(d)
    r, bill = raise_bill(d, ravi, {"medicineId": para, "qty": 2}, till="pharmacy")
    assert r.status == 200, bill
    item = bill["items"][0]
    assert (item["description"], item["unitPricePaise"], item["amountPaise"], item["gstRateBp"], item["gstPaise"]) == (
        "Paracetamol 500", 11200, 22400, 1200, 2400)
    post(d.server, f"/api/medicines/{para}/retire", {}, d.token)
    r, body = raise_bill(d, ravi, {"medicineId": para}, till="pharmacy")
    assert (r.status, body) == (404, {"error": "That record no longer exists."})
