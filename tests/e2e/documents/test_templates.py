"""Prescription templates end to end on both editions: what a template must hold, the owner's rights over
it against a colleague's, sharing, copying under a free name, counting uses and the order of the list."""
import pytest

from helpers import cookie_of, get, owner_token, post, starting_rows

NOT_MINE = "that template is someone else's — copy it to change it"
GONE = "That record no longer exists."


class Desk:
    """Two doctors of one clinic, signed in, and the rate card's ids by code."""

    def __init__(self, server, owner, rao, sen):
        self.server, self.owner, self.rao, self.sen = server, owner, rao, sen
        r, body = get(server, "/api/rate-card", owner)
        assert r.status == 200, body
        self.ids = {i["code"]: i["id"] for i in body["items"]}

    def save(self, token, **template):
        return post(self.server, "/api/rx-templates", template, token)

    def made(self, token, **template):
        r, body = self.save(token, **template)
        assert r.status == 200, body
        return body["id"]

    def act(self, token, template_id, action):
        return post(self.server, f"/api/rx-templates/{template_id}/{action}", {}, token)

    def listed(self, token):
        r, body = get(self.server, "/api/rx-templates", token)
        assert r.status == 200, body
        return body["templates"]


@pytest.fixture(params=["sqlite", "postgres"])
def desk(request):
    if request.param == "sqlite":
        server = request.getfixturevalue("clinic")
        owner = owner_token(server)
        tokens = []
        for name in ("Dr Rao", "Dr Sen"):
            r, body = post(server, "/api/staff", {"name": name, "role": "doctor", "pin": "1234"}, owner)
            assert r.status == 200, body
            r, _ = post(server, "/api/auth/signin", {"staffId": body["id"], "pin": "1234"})
            tokens.append(cookie_of(r))
        return Desk(server, owner, *tokens)
    h = request.getfixturevalue("hosted_server")()
    clinic, _, owner = h.clinic_with_owner()
    h.sql(starting_rows(clinic))
    tokens = []
    for name, email in (("Dr Rao", "rao@example.in"), ("Dr Sen", "sen@example.in")):
        h.person(clinic, name, email, "a long password", role="doctor")
        r, body = post(h.server, "/api/auth/signin", {"email": email, "password": "a long password"})
        assert r.status == 200, body
        tokens.append(cookie_of(r))
    return Desk(h.server, owner, *tokens)


FEVER = {"name": "Fever", "diagnosis": "Viral fever",
         "prescription": [{"drug": "Paracetamol 650", "dose": "1", "frequency": "1-1-1", "days": 3, "instructions": ""}]}


def test_what_a_template_must_hold(desk):
    cbc = desk.ids["LAB-CBC"]
    refused = [
        ({"name": "  ", "advice": "Rest"}, "a template needs a name"),
        ({"name": "Dx", "diagnosis": "Viral fever"}, "a template needs at least one drug, test or line of advice"),
        ({"name": "Blank", "diagnosis": "Viral fever", "advice": "  ",
          "prescription": [{"drug": "  ", "dose": "1"}]}, "a template needs at least one drug, test or line of advice"),
        ({"name": "Gone", "orders": [{"rateItemId": 999999, "qty": 1}]},
         "a test in that template is no longer on the rate card"),
    ]
    for template, text in refused:
        r, body = desk.save(desk.rao, **template)
        assert (r.status, body) == (400, {"error": text}), template
    r, body = post(desk.server, "/api/rx-templates", "[1,", desk.rao)
    assert (r.status, body) == (400, {"error": "That template could not be read."})
    assert desk.listed(desk.rao) == []

    # Advice alone, an ordered test alone or an advised test alone is enough; blank drug lines go.
    desk.made(desk.rao, name="Advice", advice=" Plenty of fluids ")
    desk.made(desk.rao, name="Blood count", orders=[{"rateItemId": cbc, "qty": 1}])
    desk.made(desk.rao, name="Scan outside", advised=[{"rateItemId": 0, "text": "USG abdomen"}])
    fever = desk.made(desk.rao, **{**FEVER, "prescription": FEVER["prescription"] + [{"drug": " "}]})
    saved = {t["name"]: t for t in desk.listed(desk.rao)}
    assert saved["Advice"]["advice"] == "Plenty of fluids"
    assert saved["Fever"] == {"id": fever, "name": "Fever", "diagnosis": "Viral fever", "advice": "",
                              "prescription": FEVER["prescription"], "orders": [], "advised": [], "starred": False,
                              "shared": False, "used": 0, "mine": True, "owner": "Dr Rao"}
    assert saved["Blood count"]["orders"] == [{"rateItemId": cbc, "qty": 1}]

    # A name is its owner's once; a colleague may use the same one.
    r, body = desk.save(desk.rao, **{**FEVER, "id": saved["Advice"]["id"]})
    assert (r.status, body) == (409, {"error": "you already have a template with that name"})
    r, body = desk.save(desk.rao, **FEVER)
    assert (r.status, body) == (409, {"error": "you already have a template with that name"})
    desk.made(desk.sen, **FEVER)
    r, body = desk.save(desk.rao, **{**FEVER, "id": 999999})
    assert (r.status, body) == (404, {"error": GONE})

    # A test retired from the rate card stops the save of a template that orders it.
    assert post(desk.server, f"/api/rate-card/{cbc}/retire", {}, desk.owner)[0].status == 200
    r, body = desk.save(desk.rao, name="Blood count", orders=[{"rateItemId": cbc, "qty": 1}],
                        id=saved["Blood count"]["id"], advice="Fasting")
    assert (r.status, body) == (400, {"error": "a test in that template is no longer on the rate card"})
    assert {t["name"]: t for t in desk.listed(desk.rao)}["Blood count"]["advice"] == ""


def test_a_colleagues_template_is_used_or_copied_never_changed(desk):
    fever = desk.made(desk.rao, **FEVER)
    # Not shared: the colleague neither sees, uses nor copies it, and changes nothing.
    assert desk.listed(desk.sen) == []
    for action, status, text in [("star", 409, NOT_MINE), ("unstar", 409, NOT_MINE), ("delete", 409, NOT_MINE),
                                 ("used", 404, GONE), ("copy", 404, GONE)]:
        r, body = desk.act(desk.sen, fever, action)
        assert (r.status, body) == (status, {"error": text}), action
    r, body = desk.save(desk.sen, **{**FEVER, "id": fever, "name": "Mine now"})
    assert (r.status, body) == (409, {"error": NOT_MINE})

    # Shared, starred and used: the colleague uses it, still may not change it.
    r, body = desk.save(desk.rao, **{**FEVER, "id": fever, "shared": True})
    assert (r.status, body) == (200, {"id": fever})
    assert desk.act(desk.rao, fever, "star")[1] == {"ok": True}
    for _ in range(3):
        for token in (desk.sen, desk.rao):
            assert desk.act(token, fever, "used")[1] == {"ok": True}
    for action in ("star", "unstar", "delete"):
        assert desk.act(desk.sen, fever, action)[0].status == 409, action

    # The colleague's copy takes the first free name among their own, unstarred and unshared.
    desk.made(desk.sen, **FEVER)
    desk.made(desk.sen, **{**FEVER, "name": "Fever (2)"})
    r, body = desk.act(desk.sen, fever, "copy")
    assert r.status == 200, body
    copy = body["id"]
    listed = desk.listed(desk.sen)
    # Own templates first, even before a colleague's starred and more used one.
    assert [(t["name"], t["mine"]) for t in listed] == [("Fever", True), ("Fever (2)", True), ("Fever (3)", True),
                                                        ("Fever", False)]
    mine = listed[2]
    assert (mine["id"], mine["starred"], mine["shared"], mine["used"], mine["owner"]) == (copy, False, False, 0,
                                                                                          "Dr Sen")
    assert mine["prescription"] == FEVER["prescription"] and mine["diagnosis"] == "Viral fever"
    shared = listed[3]
    assert (shared["starred"], shared["used"], shared["owner"]) == (True, 6, "Dr Rao")

    # The owner's own copy counts from the copied name too.
    assert desk.act(desk.rao, fever, "copy")[0].status == 200
    assert [t["name"] for t in desk.listed(desk.rao)] == ["Fever", "Fever (2)"]

    # The owner stars, unstars and deletes; then it is gone for everyone.
    assert desk.act(desk.rao, fever, "unstar")[1] == {"ok": True}
    assert desk.act(desk.rao, fever, "delete")[1] == {"ok": True}
    assert all(t["id"] != fever for t in desk.listed(desk.sen))
    for action in ("used", "copy", "star", "delete"):
        assert desk.act(desk.rao, fever, action)[0].status == 404, action
    r, body = desk.act(desk.rao, "x1", "star")
    assert (r.status, body) == (400, {"error": "That template could not be identified."})


def test_a_shared_template_whose_test_left_the_card_cannot_be_copied(desk):
    cbc = desk.ids["LAB-CBC"]
    shared = desk.made(desk.rao, name="Anaemia", orders=[{"rateItemId": cbc, "qty": 1}], shared=True)
    assert post(desk.server, f"/api/rate-card/{cbc}/retire", {}, desk.owner)[0].status == 200
    r, body = desk.act(desk.sen, shared, "copy")
    assert (r.status, body) == (400, {"error": "a test in that template is no longer on the rate card"})
    assert [t["mine"] for t in desk.listed(desk.sen)] == [False]
