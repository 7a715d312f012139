"""A ZIP whose entries unpack past 4 GiB in all, each under 1 GB, on both editions: refused as it is
read, nothing stored or left behind, and none of it held in memory."""
import functools
import os
import tempfile
import zipfile

from helpers import dicom, dicom_files as files_in, dicom_rows as rows, dicom_study as ravi, peak_rss_mb  # noqa: F401
from helpers import lean_clinic as clinic  # noqa: F401  (the fixture)
from helpers import upload_dicom as upload

TOO_LARGE = {"error": "that file is larger than 1 GB"}


@functools.cache
def bomb():
    """A ZIP of 4.4 GiB of zeros in entries of 896 MiB, a few megabytes deflated; made once for both editions."""
    with tempfile.TemporaryFile() as f:
        with zipfile.ZipFile(f, "w", zipfile.ZIP_DEFLATED, allowZip64=True, compresslevel=1) as z:
            z.writestr("first.dcm", dicom())
            block = b"\0" * (16 << 20)
            for i in range(5):
                with z.open(f"zeros{i}.dcm", "w", force_zip64=True) as e:
                    for _ in range(56):
                        e.write(block)
        f.seek(0)
        return f.read()


def test_zips_that_unpack_past_4_gib_are_refused_and_never_held(ravi):
    c = ravi
    idle = peak_rss_mb(c.server)
    r, body = upload(c, c.sid, c.token, [("bomb.zip", bomb())])
    assert (r.status, body) == (413, TOO_LARGE)
    assert rows(c, c.sid) == 0 and files_in(c, c.sid) == []
    assert not [f for f in os.listdir(c.server.data) if f.startswith("body-")]
    # Gigabytes went through; none were held. The test build's sanitizer runtime alone takes
    # hundreds of megabytes, so what counts is the growth over the server before the upload.
    assert peak_rss_mb(c.server) - idle < 150, (idle, peak_rss_mb(c.server))
