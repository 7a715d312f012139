"""A file past 1 GB on both editions, sent whole or as a ZIP entry: refused, nothing stored, and the
server's memory never holding it."""
import functools
import tempfile
import zipfile

from helpers import dicom, dicom_files as files_in, dicom_rows as rows, dicom_study as ravi, peak_rss_mb  # noqa: F401
from helpers import lean_clinic as clinic  # noqa: F401  (the fixture)
from helpers import stream_upload, upload_dicom as upload

TOO_LARGE = {"error": "that file is larger than 1 GB"}


@functools.cache
def huge_entry():
    """A ZIP of one entry of 1 GiB and a byte of zeros, a megabyte deflated; made once for both editions."""
    with tempfile.TemporaryFile() as f:
        with zipfile.ZipFile(f, "w", zipfile.ZIP_DEFLATED, allowZip64=True, compresslevel=1) as z:
            with z.open("huge.dcm", "w", force_zip64=True) as e:
                block = b"\0" * (16 << 20)
                for _ in range(64):
                    e.write(block)
                e.write(b"\0")
        f.seek(0)
        return f.read()


def test_a_file_past_1_gb_is_refused_whole_and_never_held(ravi):
    c = ravi
    idle = peak_rss_mb(c.server)
    # One file of 1 GiB and a byte after a small one, the upload spooled to disk: refused by its size
    # before any of it is copied.
    status, body = stream_upload(c.server, f"/api/radiology/{c.sid}/dicom", c.token,
                                 [("a.dcm", 1024, dicom()[:1024]), ("huge.dcm", (1 << 30) + 1, b"\0" * (1 << 20))])
    assert (status, body) == (413, TOO_LARGE)
    assert rows(c, c.sid) == 0 and files_in(c, c.sid) == []
    # A ZIP entry of 1 GiB and a byte declares nothing the copy trusts: it is counted as it is written.
    r, body = upload(c, c.sid, c.token, [("one.zip", huge_entry())])
    assert (r.status, body) == (413, TOO_LARGE)
    assert rows(c, c.sid) == 0 and files_in(c, c.sid) == []
    # Gigabytes went through; none were held. The test build's sanitizer runtime alone takes
    # hundreds of megabytes, so what counts is the growth over the server before the uploads.
    assert peak_rss_mb(c.server) - idle < 150, (idle, peak_rss_mb(c.server))
