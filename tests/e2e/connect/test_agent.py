"""What a paired agent is served and what it relays, end to end with the test's own agent: its
configuration byte for byte and that configuration's tag across changes, heartbeats as the page shows
them, the cache of orders and worklist answers (read back by dcmdump), the relays of analyser messages
and worklist queries to the operations a direct connection reaches, and the refusal of devices that are
not behind the agent. On the clinic edition (SQLite) and the hosted one (PostgreSQL, two clinics)."""
import base64
import json
import struct
import subprocess
import tempfile

import pytest

from helpers import clinic_of, get, own, post, rate_card_ids, save_analyser, study, utc, waiting_sample
from test_connect import Agent, assign, named, new_code, page, paired  # noqa: F401

UNREADABLE = {"error": "That could not be read."}
NO_DEVICES = b'{"analysers":[],"pacsTitle":"SORVANTILE","pacsPort":11112,"aeTitles":[],"admsPort":8086,"serials":[]}'
QUERY = ("MSH|^~\\&|BC-5000|Lab|||20260310101500||QRY^Q02|Q7|P|2.3.1\r"
         "QRD|20260310101500|R|D|1|||RD|S-1|OTH|||T")
IMPLICIT, EXPLICIT = "1.2.840.10008.1.2", "1.2.840.10008.1.2.1"


@pytest.fixture(params=["sqlite", "postgres"], name="clinic")
def priced(request):
    c = named(clinic_of(request))
    c.ids = rate_card_ids(c.server, c.owner)
    return c


def call(agent, method, path, body=None, headers=None):
    """(status, raw answer) of an agent route under the agent's key."""
    h = {"Authorization": "Bearer " + agent.key, **(headers or {})}
    data = body if body is None or isinstance(body, bytes) else json.dumps(body).encode()
    r, out = agent.server.request(method, path, data, h)
    return r.status, out


def answer(agent, method, path, body=None, headers=None):
    status, out = call(agent, method, path, body, headers)
    return status, json.loads(out) if out else None


def beat(agent, body=None):
    return answer(agent, "POST", "/api/connect/agent/heartbeat",
                  body if body is not None else {"version": "1.4.0", "platform": "windows", "localAddr": "10.0.0.7",
                                                 "queued": 2, "status": {"analyser:1": "listening"}})


def behind(c, agent, table, **columns):
    """A device of the clinic's own, behind the agent."""
    return c.insert(table, agent_id=agent.id, **columns)


def haem(c, agent, **fields):
    codes = [{"code": "HGB", "rateItemId": c.ids["LAB-CBC"]}]
    r, saved = save_analyser(c, codes=codes, protocol="hl7", **fields)
    assert r.status == 200, saved
    assert assign(c, "analyser", saved["id"], agent.id)[0].status == 200
    return saved["id"]


# --- configuration, tag and heartbeat --------------------------------------------------------------

def test_an_agent_with_no_devices_is_served_empty_lists_byte_for_byte(clinic):
    lab = paired(clinic)
    assert call(lab, "GET", "/api/connect/agent/config") == (200, NO_DEVICES + b"\n")
    clinic.run(f"INSERT INTO settings ({'clinic_id, ' if clinic.clinic_id else ''}key, value) VALUES "
               f"({str(clinic.clinic_id) + ', ' if clinic.clinic_id else ''}'connect.adms_port', 'x') RETURNING 1")
    assert answer(lab, "GET", "/api/connect/agent/config")[1]["admsPort"] == 0


def test_the_configuration_lists_what_is_behind_the_agent_in_order(clinic):
    lab, desk = paired(clinic, "Lab PC"), paired(clinic, "Desk PC")
    zed = haem(clinic, lab, name="Zed counter", worklist=True, histogramFolder="C:\\hist")
    abe = haem(clinic, lab, name="Abe counter", port=5600)
    for name, extra in (("Idle counter", {"active": False}), ("Mock counter", {"mock": True})):
        haem(clinic, lab, name=name, **extra)
    haem(clinic, desk, name="Desk counter")
    behind(clinic, lab, "imaging_devices", name="X-ray", ae_title="XRAY1")
    behind(clinic, lab, "imaging_devices", name="Echo", ae_title="ECHO1")
    behind(clinic, lab, "imaging_devices", name="Mock", ae_title="MOCK1", mock=1)
    behind(clinic, lab, "imaging_devices", name="Gone", ae_title="GONE1", removed_at=utc(60))
    status, config = answer(lab, "GET", "/api/connect/agent/config")
    assert status == 200, config
    assert [a["id"] for a in config["analysers"]] == [abe, zed]
    assert list(config["analysers"][0]) == ["id", "name", "protocol", "port", "serialPort", "baud", "dataBits",
                                            "parity", "stopBits", "callAddress", "worklist"]
    assert config["analysers"][0]["port"] == 5600 and config["analysers"][0]["protocol"] == "hl7"
    assert config["analysers"][1]["histogramFolder"] == "C:\\hist" and config["analysers"][1]["worklist"] is True
    assert config["aeTitles"] == ["ECHO1", "XRAY1"] and config["serials"] == []


def test_the_tag_changes_exactly_when_the_configuration_does(clinic):
    lab = paired(clinic)
    status, first = beat(lab)
    assert status == 200 and first["ok"] is True and len(first["config"]) == 16, first
    assert int(first["config"], 16) >= 0 and first["config"] == first["config"].lower()
    assert beat(lab)[1]["config"] == first["config"]
    tags = [first["config"]]

    def changed():
        tag = beat(lab)[1]["config"]
        assert tag not in tags, tags
        tags.append(tag)

    assert post(clinic.server, "/api/radiology/machines/pacs", {"aeTitle": "SORVANTILE", "port": 11200},
                clinic.owner)[0].status == 200
    changed()
    clinic.run(f"INSERT INTO settings ({'clinic_id, ' if clinic.clinic_id else ''}key, value) VALUES "
               f"({str(clinic.clinic_id) + ', ' if clinic.clinic_id else ''}'connect.adms_port', '8087') RETURNING 1")
    changed()
    counter = haem(clinic, lab, name="Haem counter")
    changed()
    r, saved = save_analyser(clinic, id=counter, name="Haem counter", protocol="hl7", worklist=True,
                             codes=[{"code": "HGB", "rateItemId": clinic.ids["LAB-CBC"]}])
    assert r.status == 200, saved
    changed()


def test_a_heartbeat_is_stored_and_shown_on_the_page(clinic):
    lab = paired(clinic)
    assert beat(lab)[0] == 200
    row = clinic.run(f"SELECT version || '|' || platform || '|' || local_addr || '|' || CAST(queued AS TEXT) || '|' "
                     f"|| status FROM connect_agents WHERE {own(clinic)} AND id = {lab.id}")
    assert row == '1.4.0|windows|10.0.0.7|2|{"analyser:1":"listening"}'
    [shown] = page(clinic)["agents"]
    assert shown["online"] is True and shown["status"] == {"analyser:1": "listening"}
    # Keys in any letter case, and no status at all.
    assert beat(lab, {"VERSION": "1.5.0", "Queued": 0})[0] == 200
    assert clinic.run(f"SELECT version || '|' || status FROM connect_agents WHERE id = {lab.id}") == "1.5.0|null"
    assert page(clinic)["agents"][0]["status"] is None
    for bad in (b"{", b'{"queued": "many"}', b"[]"):
        assert answer(lab, "POST", "/api/connect/agent/heartbeat", bad) == (400, UNREADABLE), bad
    assert clinic.run(f"SELECT version FROM connect_agents WHERE id = {lab.id}") == "1.5.0"
