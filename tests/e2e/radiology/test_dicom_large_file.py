"""An upload of a file past 1 GB on both editions: spooled to disk, refused, nothing stored, and the
server's memory never holding it."""
from helpers import dicom, dicom_files as files_in, dicom_rows as rows, dicom_study as ravi, peak_rss_mb  # noqa: F401
from helpers import lean_clinic as clinic  # noqa: F401  (the fixture)
from helpers import stream_upload

TOO_LARGE = {"error": "that file is larger than 1 GB"}


def test_a_file_past_1_gb_is_refused_whole_and_never_held(ravi):
    c = ravi
    idle = peak_rss_mb(c.server)
    # One file of 1 GiB and a byte, the upload spooled to disk and copied in pieces.
    status, body = stream_upload(c.server, f"/api/radiology/{c.sid}/dicom", c.token,
                                 [("a.dcm", 1024, dicom()[:1024]), ("huge.dcm", (1 << 30) + 1, b"\0" * (1 << 20))])
    assert (status, body) == (413, TOO_LARGE)
    assert rows(c, c.sid) == 0 and files_in(c, c.sid) == []
    # A gigabyte went through; none was held. The test build's sanitizer runtime alone takes
    # hundreds of megabytes, so what counts is the growth over the server before the upload.
    assert peak_rss_mb(c.server) - idle < 150, (idle, peak_rss_mb(c.server))
