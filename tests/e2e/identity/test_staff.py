"""The staff directory end to end: the list, adding and changing people with their roles, the refusals
of the save with nothing half-saved, the PIN reset and the password link; the clinic edition on its
SQLite file, the hosted creation against the real PostgreSQL of scripts/pg and a real SMTP sink."""
import email
import email.policy
import re

from helpers import PUBLIC_HOST, clinic_db, get, owner_token, post, signed_in

LAST_OWNER = "This is the clinic's last owner and must stay an active owner. Give another person the Owner role first."


def save(server, token, body):
    return post(server, "/api/staff", body, token)


def row(server, staff_id, columns):
    with clinic_db(server) as conn:
        return conn.execute(f"SELECT {columns} FROM staff WHERE id = ?", (staff_id,)).fetchone()


def listed(server, token):
    r, body = get(server, "/api/staff", token)
    assert r.status == 200, body
    return {p["name"]: p for p in body["staff"]}


def role_id(server, key):
    with clinic_db(server) as conn:
        return conn.execute("SELECT id FROM roles WHERE key = ?", (key,)).fetchone()[0]


def test_the_list_shows_everyone_with_their_roles_and_sessions(clinic):
    token = owner_token(clinic)
    r, body = save(clinic, token, {"name": "Nisha", "role": "nurse", "pin": "4321"})
    assert (r.status, body) == (200, {"ok": True, "id": 2})
    r, body = save(clinic, token, {"id": 2, "name": "Nisha", "role": "nurse", "active": False})
    assert (r.status, body) == (200, {"ok": True})

    r, body = get(clinic, "/api/staff", token)
    assert r.status == 200
    owner, nisha = sorted(body["staff"], key=lambda p: p["id"])
    assert list(owner) == ["id", "name", "role", "discountCapPercent", "canApproveDiscount", "active", "practises",
                           "signedIn", "hasPassword", "appointmentMinutes", "reportsRadiology", "pcpndtListed",
                           "signsLabReports", "roleNames", "ipVisitPaise"]
    assert owner["signedIn"] is True and owner["roleNames"] == ["Owner"] and owner["hasPassword"] is False
    assert nisha["active"] is False and nisha["signedIn"] is False and nisha["roleNames"] == ["Nurse"]
    assert nisha["appointmentMinutes"] == 15

    # Guarded by clinic.staff, and answering 401 without a session.
    assert get(clinic, "/api/staff")[0].status == 401
    nisha_token = sign_in_after_activating(clinic, token)
    r, body = get(clinic, "/api/staff", nisha_token)
    assert r.status == 403


def sign_in_after_activating(server, token):
    assert save(server, token, {"id": 2, "active": True})[0].status == 200
    return signed_in(server, 2, "4321")


def test_creating_a_person_in_the_clinic_edition(clinic):
    token = owner_token(clinic)
    cases = [
        ({"name": "A", "role": "nurse", "pin": "12"}, 400, "A PIN must be 4 to 8 digits."),
        ({"name": "A", "role": "nurse", "pin": "12345a"}, 400, "A PIN must be 4 to 8 digits."),
        ({"name": "A", "role": "janitor", "pin": "1234"}, 400, "That is not a role this clinic has."),
        ({"name": "A", "pin": "1234"}, 400, "That is not a role this clinic has."),
        ({"name": "A", "role": "nurse", "pin": "1234", "ipVisitPaise": -1}, 400,
         "An in-patient visit fee cannot be negative."),
        ({"name": "A", "role": "nurse", "pin": "1234", "discountCapPercent": 101}, 400,
         "A discount cap is between 0 and 100 per cent."),
        ({"name": "A", "role": "nurse", "pin": "1234", "roles": [{"roleId": 9999, "until": ""}]}, 404,
         "That record no longer exists."),
        ({"name": "A", "role": "nurse", "pin": "1234", "roles": [{"roleId": role_id(clinic, "nurse"),
                                                                  "until": "2020-01-01"}]}, 400,
         "a role given until a date needs a date from today"),
        ("{not json", 400, "That could not be read."),
    ]
    for body, status, text in cases:
        r, answer = save(clinic, token, body)
        assert (r.status, answer) == (status, {"error": text}), body
    with clinic_db(clinic) as conn:
        assert conn.execute("SELECT COUNT(*) FROM staff").fetchone()[0] == 1

    # A new doctor practises; the radiology and lab ticks and the length wait for a second save.
    r, body = save(clinic, token, {"name": "Dr Rao", "role": "doctor", "pin": "123456", "reportsRadiology": True,
                                   "signsLabReports": True, "appointmentMinutes": 30, "pcpndtListed": True,
                                   "ipVisitPaise": 50000, "discountCapPercent": 10, "canApproveDiscount": True})
    assert r.status == 200 and body["ok"] is True
    rao = body["id"]
    assert row(clinic, rao, "practises, reports_radiology, signs_lab_reports, appointment_minutes, pcpndt_listed, "
                            "ip_visit_paise, must_change_pin, active") == (1, 0, 0, 15, 0, 50000, 1, 1)
    # The doctor's old columns became holdings: Doctor, then Discounts for the approval tick.
    assert listed(clinic, token)["Dr Rao"]["roleNames"] == ["Doctor", "Discounts"]
    # The first PIN works and must be changed.
    r, body = post(clinic, "/api/auth/signin", {"staffId": rao, "pin": "123456"})
    assert r.status == 200


def test_changing_a_person_keeps_what_the_body_leaves_out(clinic):
    token = owner_token(clinic)
    _, body = save(clinic, token, {"name": "Dr Sen", "role": "doctor", "pin": "1234", "speciality": "ENT"})
    sen = body["id"]

    # Length: 4 and 121 refused, 0 keeps, 5 and 120 stored.
    for minutes in (4, 121):
        r, answer = save(clinic, token, {"id": sen, "appointmentMinutes": minutes})
        assert (r.status, answer) == (400, {"error": "An appointment is between 5 and 120 minutes long."})
    for minutes, stored in ((5, 5), (0, 5), (120, 120)):
        assert save(clinic, token, {"id": sen, "appointmentMinutes": minutes})[0].status == 200
        assert row(clinic, sen, "appointment_minutes") == (stored,)

    # A body with nothing but the id changes nothing: still active, still practising, same speciality.
    assert save(clinic, token, {"id": sen})[0].status == 200
    assert row(clinic, sen, "name, active, practises, speciality") == ("Dr Sen", 1, 1, "ENT")

    # Radiology for a doctor: the tick, and the listing that follows it.
    r, answer = save(clinic, token, {"id": sen, "roles": [], "reportsRadiology": True, "pcpndtListed": True})
    assert r.status == 200, answer
    assert row(clinic, sen, "reports_radiology, pcpndt_listed") == (1, 1)
    assert listed(clinic, token)["Dr Sen"]["roleNames"] == ["Doctor", "Radiologist"]

    # A doctor saved with practises false still practises.
    save(clinic, token, {"id": sen, "practises": False})
    assert row(clinic, sen, "practises") == (1,)

    # A receptionist does not practise: no radiology, no listing, no radiology role.
    _, body = save(clinic, token, {"name": "Lata", "role": "receptionist", "pin": "1234"})
    lata = body["id"]
    r, _ = save(clinic, token, {"id": lata, "roles": [], "reportsRadiology": True, "pcpndtListed": True,
                                "practises": False})
    assert r.status == 200
    assert row(clinic, lata, "reports_radiology, pcpndt_listed") == (0, 0)
    assert listed(clinic, token)["Lata"]["roleNames"] == ["Receptionist"]

    # The fee: absent leaves it, 0 stores 0, -1 is refused and the rest of that save is not written.
    save(clinic, token, {"id": sen, "ipVisitPaise": 70000})
    save(clinic, token, {"id": sen, "name": "Dr Sen"})
    assert row(clinic, sen, "ip_visit_paise") == (70000,)
    r, answer = save(clinic, token, {"id": sen, "name": "Dr Renamed", "ipVisitPaise": -1})
    assert (r.status, answer) == (400, {"error": "An in-patient visit fee cannot be negative."})
    assert row(clinic, sen, "name, ip_visit_paise") == ("Dr Sen", 70000)
    save(clinic, token, {"id": sen, "ipVisitPaise": 0})
    assert row(clinic, sen, "ip_visit_paise") == (0,)

    r, answer = save(clinic, token, {"id": 999, "name": "Nobody"})
    assert (r.status, answer) == (404, {"error": "That record no longer exists."})


def test_roles_given_with_the_save_and_refusals_that_leave_nothing_half_saved(clinic):
    token = owner_token(clinic)
    _, body = save(clinic, token, {"name": "Nisha", "role": "nurse", "pin": "1234"})
    nisha = body["id"]
    lab, nurse = role_id(clinic, "lab"), role_id(clinic, "nurse")

    # Roles without a role word: the word follows the roles.
    r, answer = save(clinic, token, {"id": nisha, "role": "", "roles": [{"roleId": lab, "until": ""}]})
    assert r.status == 200, answer
    assert row(clinic, nisha, "role") == ("lab",)

    # A refusal of the roles service rolls back the row too.
    r, answer = save(clinic, token, {"id": nisha, "name": "Nisha K", "roles": [{"roleId": nurse, "until": "2000-01-01"}]})
    assert (r.status, answer) == (400, {"error": "a role given until a date needs a date from today"})
    assert row(clinic, nisha, "name, role") == ("Nisha", "lab")

    # Saving the owner with the Owner role listed passes the owner checks.
    r, answer = save(clinic, token, {"id": 1, "role": "owner", "roles": [{"roleId": role_id(clinic, "owner"), "until": ""}],
                                     "name": "Clinic Owner"})
    assert r.status == 200, answer


def test_the_last_owner_stays_an_active_owner(clinic):
    token = owner_token(clinic)
    doctor = role_id(clinic, "doctor")
    cases = [
        {"id": 1, "active": False},
        {"id": 1, "roles": [{"roleId": doctor, "until": ""}]},
        # The role word alone would move her off the Owner role too.
        {"id": 1, "role": "doctor", "roles": []},
    ]
    for body in cases:
        r, answer = save(clinic, token, body)
        assert (r.status, answer) == (409, {"error": LAST_OWNER}), body
    assert row(clinic, 1, "role, active") == ("owner", 1)

    # With a second owner the first may step down to Doctor.
    _, body = save(clinic, token, {"name": "Second", "role": "owner", "pin": "1234"})
    r, answer = save(clinic, token, {"id": 1, "role": "doctor", "roles": []})
    assert r.status == 400, answer  # she would lose her own access to staff and roles
    assert answer == {"error": "you cannot take away your own access to staff and roles"}
    second = signed_in(clinic, body["id"], "1234")
    r, answer = save(clinic, second, {"id": 1, "role": "doctor", "roles": []})
    assert (r.status, answer) == (200, {"ok": True})
    assert row(clinic, 1, "role, practises") == ("doctor", 1)


def test_resetting_a_pin_signs_the_person_out_everywhere(clinic):
    token = owner_token(clinic)
    _, body = save(clinic, token, {"name": "Nisha", "role": "nurse", "pin": "1234"})
    nisha = body["id"]
    nisha_token = signed_in(clinic, nisha, "1234")
    with clinic_db(clinic) as conn:
        conn.execute("UPDATE staff SET must_change_pin = 0 WHERE id = ?", (nisha,))

    for path, body, status, text in [
        ("/api/staff/abc/reset-pin", {"pin": "5678"}, 400, "That person could not be identified."),
        (f"/api/staff/{nisha}/reset-pin", "{", 400, "That could not be read."),
        (f"/api/staff/{nisha}/reset-pin", {"pin": "56"}, 400, "A PIN must be 4 to 8 digits."),
    ]:
        r, answer = post(clinic, path, body, token)
        assert (r.status, answer) == (status, {"error": text})
    assert get(clinic, "/api/auth/me", nisha_token)[0].status == 200

    r, answer = post(clinic, f"/api/staff/{nisha}/reset-pin", {"pin": "5678"}, token)
    assert (r.status, answer) == (200, {"ok": True})
    assert get(clinic, "/api/auth/me", nisha_token)[0].status == 401
    assert row(clinic, nisha, "must_change_pin") == (1,)
    signed_in(clinic, nisha, "5678")

    r, answer = post(clinic, f"/api/staff/{nisha}/send-password-link", {}, token)
    assert (r.status, answer) == (404, {"error": "Reset the PIN instead: this clinic signs in with one."})


def test_a_pin_reset_that_cannot_sign_the_person_out_is_not_reported_as_done(clinic):
    token = owner_token(clinic)
    _, body = save(clinic, token, {"name": "Nisha", "role": "nurse", "pin": "1234"})
    nisha = body["id"]
    nisha_token = signed_in(clinic, nisha, "1234")
    with clinic_db(clinic) as conn:
        conn.execute("CREATE TRIGGER keep_sessions BEFORE DELETE ON sessions BEGIN SELECT RAISE(ABORT, 'kept'); END")

    r, answer = post(clinic, f"/api/staff/{nisha}/reset-pin", {"pin": "5678"}, token)
    assert r.status == 500, answer
    assert get(clinic, "/api/auth/me", nisha_token)[0].status == 200  # still signed in, and the owner knows
    assert len(clinic.wait_for_log('msg="clearing sessions after a PIN reset"')) == 1

    with clinic_db(clinic) as conn:
        conn.execute("DROP TRIGGER keep_sessions")
    r, answer = post(clinic, f"/api/staff/{nisha}/reset-pin", {"pin": "5678"}, token)
    assert (r.status, answer) == (200, {"ok": True})
    assert get(clinic, "/api/auth/me", nisha_token)[0].status == 401


# --- the hosted edition ------------------------------------------------------------------------

def test_hosted_creation_invites_the_person_by_mail(hosted_server, smtp_sink):
    sink = smtp_sink()
    h = hosted_server(sink.env())
    clinic, owner, token = h.clinic_with_owner()
    s = h.server

    cases = [
        ({"name": "  ", "role": "nurse", "email": "n@example.in"}, 400, "A staff member needs a name."),
        ({"name": "Nisha", "role": "nurse", "email": ""}, 400,
         "An email address is needed: it is how this person signs in."),
        ({"name": "Nisha", "role": "nurse", "email": "Asha@Example.in"}, 409,
         "That address already signs in to an account. Each person needs their own."),
        # The request reader refuses a line break in any text before the address is looked at.
        ({"name": "Nisha", "role": "nurse", "email": "n@example.in\r\nBcc: x@evil.in"}, 400,
         "That text holds a character that cannot be stored."),
    ]
    for body, status, text in cases:
        r, answer = save(s, token, body)
        assert (r.status, answer) == (status, {"error": text}), body
    assert h.sql(f"SELECT COUNT(*) FROM staff WHERE clinic_id = {clinic}") == "1"

    r, answer = save(s, token, {"name": " Nisha ", "role": "nurse", "email": " Nisha@Example.in "})
    assert (r.status, answer) == (200, {"ok": True, "invited": True})
    nisha = int(h.sql("SELECT id FROM staff WHERE email = 'nisha@example.in'"))
    assert h.sql(f"SELECT name || '|' || pin_hash || '|' || password_hash || '|' || must_change_pin FROM staff "
                 f"WHERE id = {nisha}") == "Nisha|||0"
    assert h.sql(f"SELECT clinic_id FROM logins WHERE staff_id = {nisha}") == str(clinic)
    assert h.sql(f"SELECT COUNT(*) FROM staff_roles WHERE staff_id = {nisha}") == "1"

    messages = sink.wait_for_messages(1)
    assert len(messages) == 1 and messages[0]["to"] == ["nisha@example.in"]
    text = email.message_from_bytes(messages[0]["content"], policy=email.policy.default).get_content()
    assert "Asha Clinic" in text
    assert re.search(r"https://" + re.escape(PUBLIC_HOST) + r"/reset\?token=[A-Za-z0-9_-]{43}", text)

    # The list shows the address and that no password is chosen yet; the link can be sent again.
    people = listed(s, token)
    assert people["Nisha"]["email"] == "nisha@example.in" and people["Nisha"]["hasPassword"] is False
    r, answer = post(s, f"/api/staff/{nisha}/send-password-link", {}, token)
    assert (r.status, answer) == (200, {"ok": True})
    assert len(sink.wait_for_messages(2)) == 2

    # A role the clinic does not have refuses the save, and nobody is left behind half-made.
    r, answer = save(s, token, {"name": "Ravi", "role": "nurse", "email": "ravi@example.in",
                                "roles": [{"roleId": 999999, "until": ""}]})
    assert (r.status, answer) == (404, {"error": "That record no longer exists."})
    assert h.sql("SELECT COUNT(*) FROM staff WHERE email = 'ravi@example.in'") == "0"
    assert h.sql("SELECT COUNT(*) FROM logins WHERE email = 'ravi@example.in'") == "0"

    # A failure while the roles are written takes the new person and their sign-in away again.
    h.sql("CREATE FUNCTION no_holdings() RETURNS trigger LANGUAGE plpgsql AS "
          "$$ BEGIN RAISE EXCEPTION 'disk full'; END $$")
    h.sql("CREATE TRIGGER no_holdings BEFORE INSERT ON staff_roles FOR EACH ROW EXECUTE FUNCTION no_holdings()")
    r, answer = save(s, token, {"name": "Ravi", "role": "nurse", "email": "ravi@example.in"})
    assert (r.status, answer) == (500, {"error": "Something went wrong on the server. Try again."})
    assert h.sql("SELECT COUNT(*) FROM staff WHERE email = 'ravi@example.in'") == "0"
    assert h.sql("SELECT COUNT(*) FROM logins WHERE email = 'ravi@example.in'") == "0"
    # A change of address moves back when the rest of that save fails.
    r, answer = save(s, token, {"id": nisha, "email": "nisha.new@example.in", "roles": []})
    assert r.status == 500, answer
    assert h.sql(f"SELECT email FROM staff WHERE id = {nisha}") == "nisha@example.in"
    assert h.sql(f"SELECT email FROM logins WHERE staff_id = {nisha}") == "nisha@example.in"
    h.sql("DROP TRIGGER no_holdings ON staff_roles")

    # Changing the address moves the sign-in; an inactive person gets no link.
    r, answer = save(s, token, {"id": nisha, "email": "nisha.k@example.in"})
    assert (r.status, answer) == (200, {"ok": True})
    assert h.sql(f"SELECT email FROM logins WHERE staff_id = {nisha}") == "nisha.k@example.in"
    r, answer = save(s, token, {"id": nisha, "email": "   "})
    assert (r.status, answer) == (200, {"ok": True})
    assert h.sql(f"SELECT email FROM staff WHERE id = {nisha}") == "nisha.k@example.in"
    save(s, token, {"id": nisha, "active": False})
    r, answer = post(s, f"/api/staff/{nisha}/send-password-link", {}, token)
    assert (r.status, answer) == (400, {"error": "No link was sent. Check the person has an address and is active, "
                                                 "or wait for an earlier link to expire."})
    r, answer = post(s, "/api/staff/x/send-password-link", {}, token)
    assert (r.status, answer) == (400, {"error": "That person could not be identified."})


def test_a_failure_while_the_roles_are_written_leaves_the_person_as_they_were(clinic):
    token = owner_token(clinic)
    _, body = save(clinic, token, {"name": "Nisha", "role": "nurse", "pin": "1234"})
    nisha = body["id"]
    with clinic_db(clinic) as conn:
        conn.execute("CREATE TRIGGER no_holdings BEFORE INSERT ON staff_roles BEGIN SELECT RAISE(ABORT, 'disk full'); END")
    r, answer = save(clinic, token, {"id": nisha, "name": "Nisha K", "role": "lab", "roles": []})
    assert (r.status, answer) == (500, {"error": "Something went wrong on the server. Try again."})
    assert row(clinic, nisha, "name, role") == ("Nisha", "nurse")
    with clinic_db(clinic) as conn:
        assert conn.execute("SELECT COUNT(*) FROM staff_roles WHERE staff_id = ?", (nisha,)).fetchone()[0] == 1
    r, answer = save(clinic, token, {"name": "Ravi", "role": "lab", "pin": "1234"})
    assert r.status == 500
    with clinic_db(clinic) as conn:
        assert conn.execute("SELECT COUNT(*) FROM staff WHERE name = 'Ravi'").fetchone()[0] == 0
