"""A ZIP of more entries than one upload reads, on both editions: the first 5000 are stored."""
import zipfile

from helpers import dicom, dicom_study as ravi, own, upload_dicom as upload, zipped  # noqa: F401
from helpers import priced_clinic as clinic  # noqa: F401  (the fixture)


def test_of_a_zip_of_6000_objects_the_first_5000_entries_are_stored(ravi):
    c = ravi
    export = zipped([(f"IM{i:05d}", dicom(instance=i, size=8)) for i in range(6000)], zipfile.ZIP_DEFLATED)
    r, body = upload(c, c.sid, c.token, [("big.zip", export)])
    assert (r.status, body["kept"], body["already"]) == (200, 5000, 0), body
    assert int(c.run(f"SELECT MAX(instance_no) FROM radiology_images WHERE {own(c)} AND study_id = {c.sid}")) == 4999
