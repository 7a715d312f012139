"""On the hosted edition a write that names another clinic's record finds nothing: retiring its rate-card
item, supplier or medicine, naming its brand files, calling in its patient's visit. Each answers 404 and
leaves that clinic's rows as they were."""

from helpers import post

GONE = (404, {"error": "That record no longer exists."})


def test_another_clinics_ids_are_not_found(hosted_server):
    h = hosted_server()
    mine, _, token = h.clinic_with_owner()
    other = h.clinic("Bela Clinic")

    def row(sql):
        return int(h.sql(sql + " RETURNING id"))

    theirs = {
        "rate-card": row(f"INSERT INTO rate_items (clinic_id, code, name, category) VALUES ({other}, 'PRC-X', "
                         "'Dressing', 'procedure')"),
        "suppliers": row(f"INSERT INTO suppliers (clinic_id, name) VALUES ({other}, 'Medline')"),
        "medicines": row(f"INSERT INTO medicines (clinic_id, name) VALUES ({other}, 'Paracetamol 500')"),
    }
    patient = row(f"INSERT INTO patients (clinic_id, code, name) VALUES ({other}, 'P-000001', 'Elsewhere')")
    visit = row(f"INSERT INTO visits (clinic_id, patient_id, token_date, status) VALUES ({other}, {patient}, "
                "CURRENT_DATE::text, 'waiting')")
    asset = row(f"INSERT INTO brand_assets (clinic_id, kind, name, path) VALUES ({other}, 'logo', 'logo.png', "
                "'x.png')")
    font = row(f"INSERT INTO brand_assets (clinic_id, kind, name, path) VALUES ({other}, 'font', 'f.ttf', 'f.ttf')")

    for table, id_ in theirs.items():
        r, body = post(h.server, f"/api/{table}/{id_}/retire", {}, token)
        assert (r.status, body) == GONE, table
    for member, id_ in [("logoAssetId", asset), ("faviconAssetId", asset), ("interfaceFontId", font)]:
        r, body = post(h.server, "/api/branding/identity", {"hospitalName": "Asha Clinic", member: id_}, token)
        assert (r.status, body) == GONE, member
    r, body = post(h.server, f"/api/visits/{visit}/call", None, token)
    assert (r.status, body) == GONE

    assert h.sql(f"SELECT string_agg(active::text, ',') FROM (SELECT active FROM rate_items WHERE id = "
                 f"{theirs['rate-card']} UNION ALL SELECT active FROM suppliers WHERE id = {theirs['suppliers']} "
                 f"UNION ALL SELECT active FROM medicines WHERE id = {theirs['medicines']}) a") == "1,1,1"
    assert h.sql(f"SELECT status FROM visits WHERE id = {visit}") == "waiting"
    assert h.sql(f"SELECT COUNT(*) FROM settings WHERE clinic_id = {mine} AND key LIKE 'brand.%asset_id' "
                 "AND value <> ''") == "0"

    # The clinic's own ids do what they say.
    own = row(f"INSERT INTO rate_items (clinic_id, code, name, category) VALUES ({mine}, 'PRC-X', 'Dressing', "
              "'procedure')")
    r, body = post(h.server, f"/api/rate-card/{own}/retire", {}, token)
    assert (r.status, body) == (200, {"ok": True})
