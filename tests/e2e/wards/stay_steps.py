"""The steps the ward tests share: wards and their beds, a stay admitted now and dated back, an action on a stay,
and a clinic whose server can be started again on its data."""
import datetime

import pytest

from helpers import KOLKATA, NO_LIMITS, Clinic, Server, db_at, post, signed_in, starting_rows, stored

ENDED = "this stay has ended — the patient has left, or the admission was cancelled"
NOT_CLINICIAN = "the doctor in charge must be someone who sees patients"
SITA = {"name": "Sita", "relation": "Wife", "phone": "9800000000"}


def now():
    return datetime.datetime.now(KOLKATA)


def minute(t):
    """A local time as the ward sends it."""
    return t.strftime("%Y-%m-%d %H:%M")


def ward(clinic, name, beds, beds_for="any"):
    r, body = post(clinic.server, "/api/wards", {"name": name, "bedsFor": beds_for, "beds": beds}, clinic.owner)
    assert r.status == 200, body
    return {b["label"]: b["id"] for b in body["beds"]}, body["id"]


def building(clinic):
    """General Men (A1–A6, A6 out of use), General Women (B1–B3) and a closed ward's bed O1, by label."""
    men, _ = ward(clinic, "General Men", [{"label": f"A{i}"} for i in range(1, 6)] +
                  [{"label": "A6", "outReason": "broken rail"}], "men")
    women, _ = ward(clinic, "General Women", [{"label": f"B{i}"} for i in range(1, 4)], "women")
    old, closed = ward(clinic, "Old", [{"label": "O1"}])
    assert post(clinic.server, f"/api/wards/{closed}/close", None, clinic.owner)[0].status == 200
    return {**men, **women, **old}


def admitted(clinic, bed, doctor, at, name="Ravi", body=None):
    """A stay in `bed` since `at`: admitted now, then dated back."""
    patient = clinic.patient(name, sex="male")
    r, stay = post(clinic.server, "/api/ward/admit", {"patientId": patient, "consultantId": doctor, "bedId": bed,
                                                       "attendant": SITA, "confirm": True, **(body or {})},
                   clinic.owner)
    assert r.status == 200, stay
    for table, column, key in (("admissions", "admitted_at", "id"), ("stay_beds", "from_at", "admission_id"),
                               ("stay_events", "at", "admission_id")):
        clinic.run(f"UPDATE {table} SET {column} = '{stored(at)}' WHERE {key} = {stay['id']} RETURNING 1")
    return stay


def act(clinic, stay, action, body, token=None):
    return post(clinic.server, f"/api/ward/stays/{stay}/{action}", body, token or clinic.owner)


@pytest.fixture
def server_env():
    """What the servers of `restartable` start with besides their own settings; a test file may say more."""
    return {}


@pytest.fixture(params=["sqlite", "postgres"])
def restartable(request, tmp_path, server_env):
    """(clinic, restart): a clinic of either edition, and what stops its server and starts another on its
    data, whose housekeeping runs at once; restart gives the clinic as the new server serves it."""
    if request.param == "sqlite":
        env = {**NO_LIMITS, **server_env, "SORVANTILE_DATA_DIR": str(tmp_path)}
        servers = [Server(env)]
        request.addfinalizer(lambda: [s.stop() for s in servers])
        token = signed_in(servers[0], 1, (tmp_path / "first-owner-pin.txt").read_text()[:6])

        def run(sql):
            with db_at(str(tmp_path)) as conn:
                row = conn.execute(sql).fetchone()
            return None if row is None else str(row[0])

        def restart():
            servers[-1].stop()
            servers.append(Server(env))
            return Clinic(servers[-1], token, run)
        return Clinic(servers[0], token, run), restart
    hosted = request.getfixturevalue("hosted_server")
    h = [hosted(server_env)]
    clinic_id, _, token = h[0].clinic_with_owner()
    h[0].sql(starting_rows(clinic_id))

    def restart():
        h[-1].server.stop()
        h.append(hosted(server_env))
        return Clinic(h[-1].server, token, h[0].sql, h[0], clinic_id)
    return Clinic(h[0].server, token, h[0].sql, h[0], clinic_id), restart
