"""The roles page end to end in the clinic edition: the roles with the catalogue and templates, saving
with the confirm protocol, deleting and giving, a person's roles with the owner and own-access guards,
the staff columns kept in step, a holding ended on a later day, the change log and its CSV file, and
the sidebar preview."""
import csv
import io
import re
from datetime import datetime
from zoneinfo import ZoneInfo

import pytest

from helpers import NO_LIMITS, clinic_db, cookie_of, faked, get, owner_token, post

AT = re.compile(r"\d{1,2} [A-Z][a-z]{2} \d{4}, \d{1,2}:\d\d (AM|PM)")


@pytest.fixture
def owner(clinic):
    return owner_token(clinic)


def person(server, token, name, role="nurse"):
    r, body = post(server, "/api/staff", {"name": name, "role": role, "pin": "1234"}, token)
    assert r.status == 200, body
    return body["id"]


def roles_of(server, token):
    r, body = get(server, "/api/roles", token)
    assert r.status == 200, body
    return body


def role_named(server, token, name):
    return next(r for r in roles_of(server, token)["roles"] if r["name"] == name)


def summaries(server, token):
    r, body = get(server, "/api/roles/changes", token)
    assert r.status == 200, body
    return [c["summary"] for c in body["changes"]]


def column(server, staff_id, name):
    with clinic_db(server) as conn:
        return conn.execute(f"SELECT {name} FROM staff WHERE id = ?", (staff_id,)).fetchone()[0]


def test_the_roles_page_lists_roles_catalogue_and_templates(clinic, owner):
    body = roles_of(clinic, owner)
    assert list(body) == ["roles", "catalogue", "templates"]
    assert [r["name"] for r in body["roles"]] == ["Owner", "Doctor", "Nurse", "Receptionist", "Lab technician",
                                                  "Pharmacist"]
    first = body["roles"][0]
    assert list(first) == ["id", "key", "base", "baseName", "name", "opensOn", "readyMade", "permissions", "people",
                           "createdAt"]
    assert first["people"] == ["Clinic Owner"] and first["readyMade"] is True and len(first["permissions"]) == 47
    keys = [p["key"] for p in body["catalogue"]]
    assert len(keys) == 45 and "abdm.link" not in keys and "clinic.abdm" not in keys
    assert keys[0] == "patients.read" and body["catalogue"][0]["scopes"] == ["all", "care"]
    assert [t["name"] for t in body["templates"]] == ["Housekeeping", "Accountant", "Administrator"]
    assert body["templates"][0]["permissions"] == {"facility.housekeeping": "all"}


def test_saving_a_role_with_warnings_confirm_and_its_change_lines(clinic, owner):
    nisha = person(clinic, owner, "Nisha")
    r, role = post(clinic, "/api/roles", {"name": "Night nurse", "base": "nurse",
                                          "permissions": {"care.vitals": "", "patients.read": "care"}}, owner)
    assert r.status == 200, role
    assert role["name"] == "Night nurse" and role["readyMade"] is False and role["baseName"] == "Nurse"
    assert role["permissions"] == {"care.vitals": "all", "patients.read": "care"}
    assert re.fullmatch(r"\d{1,2} [A-Z][a-z]{2}", role["createdAt"])

    for body, text in [
        ("{", "That role could not be read."),
        ({"name": "x", "permissions": {"patients.read": "mine"}}, '"patients.read" is not a permission this version knows'),
        ({"name": "NIGHT NURSE", "permissions": {}}, "there is already a role called NIGHT NURSE"),
        ({"id": role_named(clinic, owner, "Doctor")["id"], "name": "Doctor", "permissions": {}},
         "a ready-made role cannot be changed — copy it and change the copy"),
    ]:
        r, answer = post(clinic, "/api/roles", body, owner)
        assert (r.status, answer) == (400, {"error": text}), body

    r, p = post(clinic, f"/api/staff/{nisha}/roles", {"roles": [{"roleId": role["id"], "until": ""}]}, owner)
    assert r.status == 200, p
    assert p["legacy"] is False and [h["name"] for h in p["roles"]] == ["Night nurse"]
    assert [c["key"] for c in p["can"]] == ["patients.read", "care.vitals"]
    assert p["can"][0] == {"key": "patients.read", "group": "Patients and the desk",
                           "label": "Find and read patient records", "scope": "care", "from": ["Night nurse"]}
    assert get(clinic, f"/api/staff/{nisha}/roles", owner)[1] == p

    # Taking vitals away leaves only the owner able to: the answer asks first, and nothing changes.
    change = {"id": role["id"], "name": "Night nurse", "base": "nurse", "permissions": {"patients.read": "care"}}
    r, answer = post(clinic, "/api/roles", change, owner)
    assert (r.status, answer) == (409, {"warnings": ["Only Clinic Owner will be able to: record vitals."]})
    assert "care.vitals" in role_named(clinic, owner, "Night nurse")["permissions"]
    r, saved = post(clinic, "/api/roles", dict(change, confirm=True), owner)
    assert r.status == 200 and saved["permissions"] == {"patients.read": "care"} and saved["people"] == ["Nisha"]

    # Saving Nisha turned her role word into a holding; the newest line comes first.
    assert summaries(clinic, owner) == [
        'Night nurse lost "Record vitals" · 1 person',
        "Nisha no longer holds Nurse",
        "Nisha given the role Night nurse",
        "New role Night nurse, from Nurse",
        "Nisha holds Nurse",
    ]


def test_deleting_and_giving(clinic, owner):
    nisha = person(clinic, owner, "Nisha")
    _, aide = post(clinic, "/api/roles", {"name": "Aide", "base": "nurse", "permissions": {"care.vitals": "all"}}, owner)
    post(clinic, f"/api/staff/{nisha}/roles", {"roles": [{"roleId": aide["id"], "until": ""}]}, owner)

    r, answer = post(clinic, f"/api/roles/{aide['id']}/give", {"permission": "clinic.payouts"}, owner)
    assert r.status == 200 and answer["permissions"]["clinic.payouts"] == "all"
    for path, body, status, text in [
        (f"/api/roles/{aide['id']}/give", "{", 400, "That could not be read."),
        ("/api/roles/x/give", {"permission": "care.ward"}, 400, "That could not be read."),
        (f"/api/roles/{aide['id']}/give", {"permission": "no.such"}, 404, "That record no longer exists."),
        (f"/api/roles/{role_named(clinic, owner, 'Nurse')['id']}/give", {"permission": "lab.sign"}, 400,
         "a ready-made role cannot be changed — copy it and change the copy"),
        (f"/api/roles/{aide['id']}/delete", {}, 400, "people still hold this role — give them another first"),
        ("/api/roles/1x/delete", {}, 400, "That role could not be identified."),
        ("/api/roles/99999/delete", {}, 404, "That record no longer exists."),
    ]:
        r, answer = post(clinic, path, body, owner)
        assert (r.status, answer) == (status, {"error": text}), path

    nurse = role_named(clinic, owner, "Nurse")["id"]
    post(clinic, f"/api/staff/{nisha}/roles", {"roles": [{"roleId": nurse, "until": ""}]}, owner)
    r, answer = post(clinic, f"/api/roles/{aide['id']}/delete", {}, owner)
    assert (r.status, answer) == (200, {"ok": True})
    lines = summaries(clinic, owner)
    assert lines[:4] == ["Role Aide deleted", "Nisha no longer holds Aide", "Nisha given the role Nurse",
                         'Aide gained "Payouts — terms and statements" · 1 person']


def test_a_persons_roles_guard_the_owner_and_ones_own_access(clinic, owner):
    nisha = person(clinic, owner, "Nisha")
    doctor = role_named(clinic, owner, "Doctor")["id"]
    for path, body, status, text in [
        (f"/api/staff/{nisha}/roles", {"roles": []}, 400, "a person needs at least one role"),
        ("/api/staff/1/roles", {"roles": [{"roleId": doctor, "until": ""}]}, 400,
         "the clinic's last owner cannot stop being the owner"),
        (f"/api/staff/{nisha}/roles", {"roles": [{"roleId": doctor, "until": "2021-02-30"}]}, 400,
         "a role given until a date needs a date from today"),
        (f"/api/staff/{nisha}/roles", {"roles": [{"roleId": 99999, "until": ""}]}, 404, "That record no longer exists."),
        ("/api/staff/me/roles", {"roles": []}, 400, "That could not be read."),
        (f"/api/staff/{nisha}/roles", "[", 400, "That could not be read."),
    ]:
        r, answer = post(clinic, path, body, owner)
        assert (r.status, answer) == (status, {"error": text}), body
    r, answer = get(clinic, "/api/staff/me/roles", owner)
    assert (r.status, answer) == (400, {"error": "That person could not be identified."})
    r, answer = get(clinic, "/api/staff/99999/roles", owner)
    assert r.status == 200 and answer == {"staffId": 99999, "roles": [], "can": [], "legacy": False}

    # A clinic role with staff access: its holder may not give themself roles without it.
    _, admin = post(clinic, "/api/roles", {"name": "Admin", "base": "receptionist",
                                           "permissions": {"clinic.staff": "all"}}, owner)
    post(clinic, f"/api/staff/{nisha}/roles", {"roles": [{"roleId": admin["id"], "until": ""}]}, owner)
    r, body = post(clinic, "/api/auth/signin", {"staffId": nisha, "pin": "1234"})
    nisha_token = cookie_of(r)
    nurse = role_named(clinic, owner, "Nurse")["id"]
    r, answer = post(clinic, f"/api/staff/{nisha}/roles", {"roles": [{"roleId": nurse, "until": ""}]}, nisha_token)
    assert (r.status, answer) == (400, {"error": "you cannot take away your own access to staff and roles"})


def test_the_staff_columns_follow_the_roles_held(clinic, owner):
    nisha = person(clinic, owner, "Nisha")
    _, till = post(clinic, "/api/roles", {"name": "Till", "base": "nurse", "permissions": {"money.pharmacy": "all"}},
                   owner)
    post(clinic, f"/api/staff/{nisha}/roles", {"roles": [{"roleId": till["id"], "until": ""}]}, owner)
    assert column(clinic, nisha, "role") == "pharmacist"
    # A change to the role moves its holders' columns with it.
    post(clinic, "/api/roles", {"id": till["id"], "name": "Till", "base": "nurse",
                                "permissions": {"money.pharmacy": "all", "care.patients": "all", "lab.sign": "all"}},
         owner)
    assert (column(clinic, nisha, "role"), column(clinic, nisha, "practises"),
            column(clinic, nisha, "signs_lab_reports")) == ("doctor", 1, 1)


def test_a_holding_ends_on_a_later_day(fresh_server, clock_file):
    # The server's clock runs under libfaketime, moved on by writing its offset to a file.
    clinic = fresh_server(dict(NO_LIMITS, **faked(clock_file)))
    owner = owner_token(clinic)
    nisha = person(clinic, owner, "Nisha")
    nurse, desk = role_named(clinic, owner, "Nurse")["id"], role_named(clinic, owner, "Receptionist")["id"]
    # The server's calendar is the clinic's (the fixture runs it in Asia/Kolkata).
    local = datetime.now(ZoneInfo("Asia/Kolkata")).date()
    today = local.isoformat()
    r, p = post(clinic, f"/api/staff/{nisha}/roles",
                {"roles": [{"roleId": nurse, "until": today}, {"roleId": desk, "until": ""}]}, owner)
    assert r.status == 200 and [h.get("until") for h in p["roles"]] == [today, None]
    assert summaries(clinic, owner)[0] != f"Nisha: Nurse ended, as set for {local.day} {local.strftime('%b')}"

    clock_file.write_text("+1d\n")
    owner = owner_token(clinic)  # the day's session has ended
    r, body = get(clinic, "/api/roles/changes", owner)
    assert r.status == 200
    first = body["changes"][0]
    assert first["summary"] == f"Nisha: Nurse ended, as set for {local.day} {local.strftime('%b')}"
    assert first["who"] == "Sorvantile" and AT.fullmatch(first["at"])
    assert column(clinic, nisha, "role") == "receptionist"
    assert [h["name"] for h in get(clinic, f"/api/staff/{nisha}/roles", owner)[1]["roles"]] == ["Receptionist"]


def test_the_change_log_as_a_file(clinic, owner):
    _, role = post(clinic, "/api/roles", {"name": "Aide", "base": "nurse", "permissions": {"care.vitals": "all"}}, owner)
    post(clinic, "/api/roles", {"id": role["id"], "name": "=HYPERLINK(\"http://x.in\",\"open\")", "base": "nurse",
                                "permissions": {"care.vitals": "all", "care.procedures": "all"}}, owner)
    r, data = clinic.request("GET", "/api/roles/changes.csv", headers={"Cookie": "sorvantile_session=" + owner})
    assert r.status == 200
    assert r.getheader("Content-Type") == "text/csv; charset=utf-8"
    assert r.getheader("Content-Disposition") == 'attachment; filename="role-changes.csv"'
    rows = list(csv.reader(io.StringIO(data.decode("utf-8"))))
    assert rows[0] == ["When", "Who", "What changed"]
    assert [row[1:] for row in rows[1:]] == [
        ["Clinic Owner", '\'=HYPERLINK("http://x.in","open") gained "Nurse procedures" · 0 people'],
        ["Clinic Owner", "New role Aide, from Nurse"],
    ]
    assert all(AT.fullmatch(row[0]) for row in rows[1:])
    r, body = get(clinic, "/api/roles/changes", owner)
    assert [c["summary"] for c in body["changes"]] == [row[2].lstrip("'") for row in rows[1:]]


def test_the_sidebar_preview(clinic, owner):
    def preview(roles):
        r, body = post(clinic, "/api/roles/sidebar", {"roles": roles}, owner)
        assert r.status == 200, body
        return body["sidebar"]

    doctor = preview([{"key": "doctor", "opensOn": "", "permissions": {}}])
    assert doctor and all(set(item) == {"label", "href", "icon"} for item in doctor)
    assert "/ward" not in [i["href"] for i in doctor]
    assert preview([{"key": "doctor", "opensOn": "", "permissions": {}}]) != \
        preview([{"key": "my-doctor", "opensOn": "", "permissions": {}}])
    assert preview([]) == []

    def labels(scope):
        return [i["label"] for i in preview([{"key": "x", "opensOn": "", "permissions": {"clinic.analytics": scope}}])]
    assert "At a glance" in labels("all")
    assert "At a glance" not in labels("")
    r, answer = post(clinic, "/api/roles/sidebar", "{", owner)
    assert (r.status, answer) == (400, {"error": "Those roles could not be read."})


def test_the_hosted_roles_page_on_postgresql(hosted_server):
    h = hosted_server()
    clinic, owner_id, token = h.clinic_with_owner()
    s = h.server
    body = roles_of(s, token)
    assert len(body["catalogue"]) == 47
    assert body["roles"][0]["people"] == ["Asha"]

    r, role = post(s, "/api/roles", {"name": "Aide", "base": "nurse", "permissions": {"care.vitals": "all"}}, token)
    assert r.status == 200, role
    r, answer = post(s, "/api/roles", {"name": "aide", "permissions": {}}, token)
    assert (r.status, answer) == (400, {"error": "there is already a role called aide"})
    r, p = post(s, f"/api/staff/{owner_id}/roles",
                {"roles": [{"roleId": role["id"], "until": ""}, {"roleId": body["roles"][0]["id"], "until": ""}]}, token)
    assert r.status == 200, p
    assert [x["name"] for x in p["roles"]] == ["Aide", "Owner"]
    r, answer = post(s, "/api/roles", {"id": role["id"], "name": "Aide", "base": "nurse", "permissions": {}}, token)
    assert r.status == 200, answer
    assert summaries(s, token) == ['Aide lost "Record vitals" · 1 person', "Asha holds Aide · Owner",
                                   "New role Aide, from Nurse"]
    # The rows are the clinic's own.
    assert h.sql(f"SELECT COUNT(*) FROM role_changes WHERE clinic_id = {clinic}") == "3"
    r, data = s.request("GET", "/api/roles/changes.csv", headers={"Cookie": "sorvantile_session=" + token})
    assert r.status == 200 and data.decode().startswith("When,Who,What changed\n")


def test_a_log_that_cannot_be_read_answers_500_and_no_cut_file(clinic, owner):
    with clinic_db(clinic) as conn:
        conn.execute("ALTER TABLE role_changes RENAME TO role_changes_away")
    r, data = clinic.request("GET", "/api/roles/changes.csv", headers={"Cookie": "sorvantile_session=" + owner})
    assert r.status == 500
    assert r.getheader("Content-Type").startswith("application/json")
    assert r.getheader("Content-Disposition") is None
    assert clinic.wait_for_log(r'msg="?exporting the role changes')
