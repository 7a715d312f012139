"""The GST registration and the tax summary over HTTP on both editions, the server's clock at 3 PM on
Tuesday 31 March 2026 in Kolkata, the last day of a financial year: what a registration saves and
refuses, all of it or nothing; the summary read back as JSON from bills written as the billing tables
hold them; hostile bodies and queries answered without harm; who may read it; and, hosted, one clinic's
bills never in another's summary."""
import datetime
import itertools
import json

import pytest

from helpers import KOLKATA, clinic_db, clinic_of, clock_at, faked, owner_of, pdf, post

MARCH = "period=custom&from=2026-03-01&to=2026-03-31"
GSTIN = "33ABCDE1234F1Z7"  # Tamil Nadu, its check character sound
_bills = itertools.count(1)


@pytest.fixture(params=["sqlite", "postgres"])
def clinic(request, clock_file):
    target = datetime.datetime(2026, 3, 31, 15, 0, 20, tzinfo=KOLKATA)
    clock_at(clock_file, target)
    c = clinic_of(request, faked(clock_file))
    c.asha = owner_of(c)
    return c


def summary(clinic, query=MARCH, token=None):
    r, body = pdf(clinic, "/api/tax?" + query, token)
    assert r.status == 200, body
    return json.loads(body)


def register(clinic, body, token=None):
    r, answer = post(clinic.server, "/api/tax/registration", body, token or clinic.owner)
    return r.status, answer


def registration(clinic):
    return summary(clinic)["registration"]


def bill(clinic, patient, lines, paid_at):
    """A bill of (category, paise, rate bp, gst paise) lines paid at the stored UTC time given; its line ids."""
    total = sum(line[1] for line in lines)
    invoice = clinic.insert("invoices", number=f"INV-{next(_bills)}", patient_id=patient, status="paid",
                            till="reception", subtotal_paise=total, total_paise=total, paid_at=paid_at)
    return invoice, [clinic.insert("invoice_items", invoice_id=invoice, description=category, category=category,
                                   unit_price_paise=amount, amount_paise=amount, gst_rate_bp=rate, gst_paise=gst)
                     for category, amount, rate, gst in lines]


def test_a_registration_is_saved_and_read_back_in_the_summary(clinic):
    assert registration(clinic) == {"registered": False, "gstin": "", "stateCode": "", "thresholdBasis": "services",
                                    "filing": "monthly"}
    assert register(clinic, {"registered": True, "gstin": GSTIN.lower(), "stateCode": "33", "thresholdBasis": "goods",
                             "filing": "quarterly", "other": [1, 2]}) == (200, {"ok": True})
    assert registration(clinic) == {"registered": True, "gstin": GSTIN, "stateCode": "33", "thresholdBasis": "goods",
                                    "filing": "quarterly"}
    body = summary(clinic)
    assert (body["thresholdPaise"], body["thresholdLabel"]) == (400000000, "Goods only \u2014 \u20b940 lakh")

    # Not registered: the GSTIN and state code go whatever was sent; {} keeps both settings.
    assert register(clinic, {"registered": False, "gstin": "33ABC", "stateCode": "33"})[0] == 200
    assert registration(clinic) == {"registered": False, "gstin": "", "stateCode": "", "thresholdBasis": "goods",
                                    "filing": "quarterly"}
    assert register(clinic, {})[0] == 200
    assert registration(clinic)["thresholdBasis"] == "goods"

    # A basis of no known kind is kept and read as the services' threshold.
    assert register(clinic, {"thresholdBasis": "odd"})[0] == 200
    body = summary(clinic)
    assert (body["thresholdBasis"], body["registration"]["thresholdBasis"]) == ("odd", "odd")
    assert (body["thresholdPaise"], body["thresholdLabel"]) == (200000000, "Goods and services \u2014 \u20b920 lakh")


def test_a_refused_registration_changes_nothing(clinic):
    assert register(clinic, {"registered": True, "gstin": GSTIN, "thresholdBasis": "special"})[0] == 200
    before = registration(clinic)
    for body, sentence in [
        ({"registered": True, "gstin": GSTIN, "filing": "annual"}, "the filing is monthly or quarterly"),
        ({"registered": False, "filing": "yearly", "thresholdBasis": "goods"}, "the filing is monthly or quarterly"),
        ({"registered": True, "gstin": "", "thresholdBasis": "goods"}, "A clinic registered for GST needs its GSTIN."),
        ({"registered": True, "gstin": "33ABCDE1234F1Z8"},
         "That GSTIN's check character is wrong; check it for a typing mistake."),
        ({"registered": True, "gstin": "33ABCDE1234F1Z\u00e9"}, "A GSTIN has 15 characters."),
        ({"registered": True, "gstin": GSTIN, "stateCode": "27"}, "The GSTIN is of state 33, not 27."),
    ]:
        assert register(clinic, body) == (400, {"error": sentence}), body
        assert registration(clinic) == before, body
    for raw in [b"{", b"[1]", b'{"registered": "yes"}', b"\xff\xfe", b"x" * (2 << 20)]:
        assert register(clinic, raw) == (400, {"error": "That could not be read."}), raw[:20]
    assert registration(clinic) == before


def test_a_setting_that_cannot_be_written_leaves_the_clinic_row_as_it_was(clinic):
    if clinic.hosted:
        clinic.hosted.sql("CREATE FUNCTION refuse_filing() RETURNS trigger LANGUAGE plpgsql AS "
                          "$$ BEGIN RAISE EXCEPTION 'filing refused'; END $$; "
                          "CREATE TRIGGER refuse_filing BEFORE INSERT OR UPDATE ON settings FOR EACH ROW "
                          "WHEN (NEW.key = 'tax.filing') EXECUTE FUNCTION refuse_filing()")
    else:
        with clinic_db(clinic.server) as conn:
            conn.execute("CREATE TRIGGER refuse_filing BEFORE INSERT ON settings WHEN NEW.key = 'tax.filing' "
                         "BEGIN SELECT RAISE(ABORT, 'filing refused'); END")
    status, body = register(clinic, {"registered": True, "gstin": GSTIN, "stateCode": "33", "thresholdBasis": "goods",
                                     "filing": "quarterly"})
    assert status == 500 and "filing refused" not in json.dumps(body), body
    assert registration(clinic) == {"registered": False, "gstin": "", "stateCode": "", "thresholdBasis": "services",
                                    "filing": "monthly"}


def test_the_summary_of_a_month(clinic):
    ravi = clinic.patient("Ravi Kumar")
    # Paid a second before the period's end (1 April, local midnight), and at it.
    sale, (tablet, _, room, _) = bill(clinic, ravi, [("medicine", 11200, 1200, 1200), ("consultation", 50000, 0, 0),
                                                     ("bed", 10500, 500, 500), ("bed", 30000, 0, 0)],
                                      "2026-03-31 18:29:59")
    bill(clinic, ravi, [("medicine", 22400, 1200, 2400)], "2026-03-31 18:30:00")
    note = clinic.insert("refunds", number="CN-1", invoice_id=sale, till="reception", mode="cash", amount_paise=7700,
                         reason="mistake", given_by=clinic.asha, approved_by=clinic.asha,
                         created_at="2026-03-20 06:00:00")
    for line, amount, gst in [(tablet, 5600, 600), (room, 2100, 100)]:
        clinic.insert("refund_items", refund_id=note, invoice_item_id=line, amount_paise=amount, gst_paise=gst)

    body = summary(clinic)
    assert list(body) == ["registration", "period", "slabs", "outputTaxPaise", "inputTaxPaise", "netTaxPaise",
                          "exemptSalesPaise", "creditNotes", "creditNoteTaxPaise", "rooms", "advanceTaxPaise",
                          "advanceReversedPaise", "goodsTurnoverFyPaise", "aggregateTurnoverFyPaise", "thresholdPaise",
                          "thresholdBasis", "thresholdLabel", "thresholdPercent", "mustRegisterSoon"]
    assert body["slabs"] == [{"rateBp": 1200, "taxablePaise": 5000, "taxPaise": 600, "grossPaise": 5600}]
    assert body["rooms"] == {"rateBp": 500, "taxablePaise": 8000, "taxPaise": 400, "grossPaise": 8400}
    assert (body["creditNotes"], body["creditNoteTaxPaise"]) == (2, 700)
    assert (body["exemptSalesPaise"], body["outputTaxPaise"], body["netTaxPaise"]) == (80000, 1000, 1000)
    # The year to date ends today: the bill paid at April's midnight is next year's.
    assert (body["goodsTurnoverFyPaise"], body["aggregateTurnoverFyPaise"]) == (11200 - 5600, 101700 - 7700)
    assert body["thresholdPercent"] == 94000 / 200000000 * 100 and body["mustRegisterSoon"] is False

    # The bill paid at April's midnight is the next day's; the day after has no sales.
    april = summary(clinic, "period=custom&from=2026-04-01&to=2026-04-01")
    assert april["slabs"] == [{"rateBp": 1200, "taxablePaise": 20000, "taxPaise": 2400, "grossPaise": 22400}]
    quiet = summary(clinic, "period=custom&from=2026-04-02&to=2026-04-02")
    assert quiet["slabs"] == [] and quiet["period"]["from"] == "2026-04-02T00:00:00+05:30"
    assert quiet["rooms"] == {"rateBp": 500, "taxablePaise": 0, "taxPaise": 0, "grossPaise": 0}
    assert quiet["outputTaxPaise"] == 0


def test_hostile_periods_are_today(clinic):
    for query in ["", "period=forever", "period=custom&from=2026-13-45&to=%00", "from=" + "9" * 5000,
                  "period=custom&from=2026-03-31&to=1900-01-01"]:
        body = summary(clinic, query)
        assert body["slabs"] == [] and body["outputTaxPaise"] == 0, query


def test_only_those_with_the_tax_permission_may_read_or_save(clinic):
    _, doctor = clinic.person("Dr Iyer", {"care.patients": "all"})
    r, _ = pdf(clinic, "/api/tax", doctor)
    assert r.status == 403
    assert register(clinic, {"registered": True, "gstin": GSTIN}, doctor)[0] == 403
    r, _ = clinic.server.request("GET", "/api/tax")
    assert r.status == 401
    assert registration(clinic)["registered"] is False
    _, accountant = clinic.person("Accountant", {"clinic.tax": "all"}, role="receptionist")
    assert register(clinic, {"registered": True, "gstin": GSTIN}, accountant) == (200, {"ok": True})
    assert summary(clinic, token=accountant)["registration"]["gstin"] == GSTIN


def test_another_clinics_bills_and_registration_stay_its_own(clinic):
    if not clinic.hosted:
        pytest.skip("a clinic's own file holds no other clinic")
    other = clinic.hosted.clinic("Clinic B")
    clinic.hosted.sql(f"INSERT INTO clinic (clinic_id, gst_registered, gstin, state_code) "
                      f"VALUES ({other}, 1, '27AAPFU0939F1ZV', '27') ON CONFLICT (clinic_id) DO UPDATE "
                      f"SET gst_registered = 1, gstin = '27AAPFU0939F1ZV', state_code = '27'")
    patient = int(clinic.hosted.sql(f"INSERT INTO patients (clinic_id, code, name) VALUES ({other}, 'P-B', 'Bela') "
                                    f"RETURNING id"))
    invoice = int(clinic.hosted.sql(
        f"INSERT INTO invoices (clinic_id, number, patient_id, status, till, subtotal_paise, total_paise, paid_at) "
        f"VALUES ({other}, 'INV-B', {patient}, 'paid', 'reception', 11200, 11200, '2026-03-10 06:00:00') RETURNING id"))
    clinic.hosted.sql(f"INSERT INTO invoice_items (clinic_id, invoice_id, description, category, unit_price_paise, "
                      f"amount_paise, gst_rate_bp, gst_paise) VALUES ({other}, {invoice}, 'Tab', 'medicine', 11200, "
                      f"11200, 1200, 1200)")
    assert register(clinic, {"registered": True, "gstin": GSTIN, "stateCode": "33"})[0] == 200
    body = summary(clinic)
    assert body["slabs"] == [] and body["aggregateTurnoverFyPaise"] == 0
    assert body["registration"]["gstin"] == GSTIN
    assert clinic.hosted.sql(f"SELECT gstin FROM clinic WHERE clinic_id = {other}") == "27AAPFU0939F1ZV"
