"""Uploads of many files on both editions: of a ZIP of more entries than one upload reads the first 5000
are stored; thousands of files at once are read one at a time, and more than a form may carry are refused."""
import zipfile

from helpers import dicom, dicom_files as files_in, dicom_rows as rows, dicom_study as ravi, own  # noqa: F401
from helpers import peak_rss_mb, upload_dicom as upload, zipped
from helpers import lean_clinic as clinic  # noqa: F401  (the fixture)

NONE_DICOM = {"error": "none of that is DICOM \u2014 choose the machine's .dcm files or the ZIP of its export"}


def test_of_a_zip_of_6000_objects_the_first_5000_entries_are_stored(ravi):
    c = ravi
    export = zipped([(f"IM{i:05d}", dicom(instance=i, size=8)) for i in range(6000)], zipfile.ZIP_DEFLATED)
    r, body = upload(c, c.sid, c.token, [("big.zip", export)])
    assert (r.status, body["kept"], body["already"]) == (200, 5000, 0), body
    assert int(c.run(f"SELECT MAX(instance_no) FROM radiology_images WHERE {own(c)} AND study_id = {c.sid}")) == 4999


def test_thousands_of_files_at_once_are_read_one_at_a_time(ravi):
    c = ravi
    idle = peak_rss_mb(c.server)
    # Each part is opened as a stream; none holds a buffer until it is read.
    r, body = upload(c, c.sid, c.token, [(f"note{i}.txt", b"x") for i in range(4000)])
    assert (r.status, body) == (400, NONE_DICOM)
    assert peak_rss_mb(c.server) - idle < 150, (idle, peak_rss_mb(c.server))
    # More parts than a form of files may have is no form at all.
    r, body = upload(c, c.sid, c.token, [(f"a{i}", b"") for i in range(10001)])
    assert (r.status, body) == (400, {"error": "Those files could not be read."})
    assert rows(c, c.sid) == 0 and files_in(c, c.sid) == []
