"""Bed-days and nursing days end to end on both editions, posted by the housekeeping pass of a server started
again and again under a moved clock: a night is charged once its midnight has passed, once, at the rates of
the bed's ward; a stay that cannot be posted is named in one warning while the others are posted; the hosted
edition posts each clinic's stays as that clinic's. And another clinic's session reaches nothing of a stay."""
import datetime
import time

import pytest

from helpers import KOLKATA, Clinic, clock_from, faked, post, starting_rows
from stay_steps import act, admitted, ward
from stay_steps import restartable  # noqa: F401 (the fixture)

EVENING = datetime.datetime(2026, 1, 14, 22, 0, tzinfo=KOLKATA)


@pytest.fixture
def server_env(clock_file):
    # The first server starts before any stay of the test begins, so its own pass at start posts nothing.
    clock_from(clock_file, "2026-01-13 21:00:00")
    return faked(clock_file)


def general_ward(clinic, labels):
    bed = clinic.insert("rate_items", code="BEDDAY", name="General bed", category="bed", rate_paise=150000)
    nursing = clinic.insert("rate_items", code="NURSING", name="Nursing", category="bed", rate_paise=50000)
    r, body = post(clinic.server, "/api/wards", {"name": "General", "bedItemId": bed, "nursingItemId": nursing,
                                                 "beds": [{"label": label} for label in labels]}, clinic.owner)
    assert r.status == 200, body
    return {b["label"]: b["id"] for b in body["beds"]}


def posted(clinic, stay):
    """The stay's posted days as "day kind | line | price | raised by", one a line, by day and kind."""
    return "\n".join(clinic.run(
        "SELECT c.day || ' ' || c.kind || ' | ' || l.description || ' | ' || l.amount_paise || ' | ' || "
        "i.created_by FROM stay_charges c JOIN invoice_items l ON l.id = c.invoice_item_id "
        f"JOIN invoices i ON i.id = l.invoice_id WHERE c.admission_id = {stay} ORDER BY c.day, c.kind "
        f"LIMIT 1 OFFSET {n}") for n in range(rows_of(clinic, stay)))


def rows_of(clinic, stay):
    return int(clinic.run(f"SELECT COUNT(*) FROM stay_charges WHERE admission_id = {stay}"))


def wait_until(check, timeout=20):
    deadline = time.time() + timeout
    while not check() and time.time() < deadline:
        time.sleep(0.1)
    return check()


def test_the_pass_posts_each_night_once_after_its_midnight(restartable, clock_file):
    clinic, restart = restartable
    beds = general_ward(clinic, ["G1", "G2", "G3"])
    doctor, _ = clinic.person("Dr Rao", {"care.patients": "all"})
    tonight = admitted(clinic, beds["G1"], doctor, EVENING)["id"]
    since_yesterday = admitted(clinic, beds["G2"], doctor, EVENING - datetime.timedelta(days=1), name="Kiran")["id"]
    broken = admitted(clinic, beds["G3"], doctor, EVENING - datetime.timedelta(days=1), name="Sunil")["id"]
    clinic.run(f"DELETE FROM stay_beds WHERE admission_id = {broken} RETURNING 1")
    by = clinic.run(f"SELECT admitted_by FROM admissions WHERE id = {tonight}")
    other = None
    if clinic.hosted:
        # Clinic B, with a stay of its own due as well: the pass posts it bound to B.
        b_id, _, b_token = clinic.hosted.clinic_with_owner("Bela Clinic", "bela@example.in")
        clinic.hosted.sql(starting_rows(b_id))
        b = Clinic(clinic.server, b_token, clinic.hosted.sql, clinic.hosted, b_id)
        b_doctor, _ = b.person("Dr Bela", {"care.patients": "all"})
        other = (b_id, admitted(b, general_ward(b, ["B1"])["B1"], b_doctor, EVENING - datetime.timedelta(days=1))["id"])
    assert rows_of(clinic, tonight) + rows_of(clinic, since_yesterday) == 0, "nothing was due on the first start"

    # Ten to midnight: yesterday's stays have their first night, tonight's nothing yet.
    clock_from(clock_file, "2026-01-14 23:50:00")
    clinic = restart()
    assert wait_until(lambda: rows_of(clinic, since_yesterday) == 2), clinic.server.lines
    warned = clinic.server.wait_for_log("could not post the bed-days")
    assert len(warned) == 1 and f"posting the bed-days of stay {broken}: stay {broken} has no bed history" in \
        warned[0], warned
    assert warned[0].count("posting the bed-days of stay") == 1, "the others were posted"
    assert rows_of(clinic, tonight) == 0
    assert posted(clinic, since_yesterday) == (f"2026-01-13 bed | General bed · night of 13 Jan | 150000 | {by}\n"
                                               f"2026-01-13 nursing | Nursing · night of 13 Jan | 50000 | {by}")
    if other:
        b_id, b_stay = other
        assert wait_until(lambda: rows_of(clinic, b_stay) == 2)
        assert clinic.run(f"SELECT STRING_AGG(DISTINCT clinic_id::text, ',') FROM stay_charges "
                          f"WHERE admission_id = {b_stay}") == str(b_id)
        assert clinic.run(f"SELECT STRING_AGG(DISTINCT clinic_id::text, ',') FROM stay_charges "
                          f"WHERE admission_id = {since_yesterday}") == str(clinic.clinic_id)

    # Half past midnight: tonight's stay has the night of the 14th, at its ward's rates.
    clock_from(clock_file, "2026-01-15 00:30:00")
    clinic = restart()
    assert wait_until(lambda: rows_of(clinic, tonight) == 2), clinic.server.lines
    assert posted(clinic, tonight) == (f"2026-01-14 bed | General bed · night of 14 Jan | 150000 | {by}\n"
                                       f"2026-01-14 nursing | Nursing · night of 14 Jan | 50000 | {by}")
    assert wait_until(lambda: rows_of(clinic, since_yesterday) == 4)

    # Started once more: the pass finds everything posted and adds nothing.
    clock_from(clock_file, "2026-01-15 00:40:00")
    clinic = restart()
    assert clinic.server.wait_for_log("could not post the bed-days"), clinic.server.lines
    assert (rows_of(clinic, tonight), rows_of(clinic, since_yesterday)) == (2, 4)
    assert int(clinic.run(f"SELECT COUNT(*) FROM invoice_items l JOIN invoices i ON i.id = l.invoice_id "
                          f"WHERE i.admission_id IN ({tonight}, {since_yesterday})")) == 6


def test_another_clinics_session_reaches_nothing_of_a_stay(hosted_server):
    h = hosted_server()
    a_id, _, a_token = h.clinic_with_owner()
    h.sql(starting_rows(a_id))
    a = Clinic(h.server, a_token, h.sql, h, a_id)
    _, b_token = h.clinic_with_owner("Bela Clinic", "bela@example.in")[1:]
    beds, _ = ward(a, "General", [{"label": "G1"}])
    doctor, _ = a.person("Dr Rao", {"care.patients": "all"})
    stay = admitted(a, beds["G1"], doctor, datetime.datetime.now(KOLKATA) - datetime.timedelta(hours=2))["id"]
    pkg = a.insert("packages", code="THREEDAYS", name="Three days", kind="stay", price_paise=2000000,
                   included_days=3)
    item = a.insert("rate_items", code="DRESSING", name="Dressing", category="procedure", rate_paise=30000)
    for action, body in (("visit", {"doctorId": doctor}), ("charges", {"lines": [{"rateItemId": item}]}),
                         ("package", {"packageId": pkg}), ("estimate", {"estimatePaise": 100, "note": ""})):
        r, answer = act(a, stay, action, body, b_token)
        assert (r.status, answer) == (404, {"error": "That record no longer exists."}), action
    assert h.sql(f"SELECT COUNT(*) FROM invoices WHERE admission_id = {stay}") == "0"
    assert h.sql(f"SELECT estimate_paise FROM admissions WHERE id = {stay}") == "0"
