"""Money documents as people and scanners read them: pdfinfo, pdftotext -layout and pdffonts, and
zbarimg on the pages rendered at 600 dpi."""
import os
import re
import subprocess

from test_pdf_files import barcodes, fonts, run

HARNESS = os.environ["SV_BILL_HARNESS"]
MM = 72 / 25.4


def draw(tmp_path, kind, *args):
    out = tmp_path / f"{kind}.pdf"
    printed = run(HARNESS, kind, str(out), *args).splitlines()
    assert "No syntax or stream encoding errors" in run("qpdf", "--check", str(out))
    return str(out), printed


def sizes(pdf):
    return [(float(w), float(h)) for w, h in
            re.findall(r"^Page\s+\d+ size:\s+([\d.]+) x ([\d.]+) pts", run("pdfinfo", "-f", "1", "-l", "99", pdf), re.M)]


def text(pdf):
    return run("pdftotext", "-enc", "UTF-8", "-layout", pdf, "-")


def test_slip_is_as_tall_as_its_content_and_its_codes_scan(tmp_path):
    pdf, (link, name) = draw(tmp_path, "slip")
    assert name == "slip-T-007.pdf"
    [(w, h)] = sizes(pdf)
    assert round(w, 2) == 226.77
    plain, _ = draw(tmp_path, "slip-plain")
    [(_, shorter)] = sizes(plain)
    # One line, the rule, the note, the code and its caption fewer.
    assert shorter < h - 31 * MM
    words = text(pdf)
    for s in ["ASHA CLINIC", "TOKEN", "T-007", "Scan at lab & procedure room", "PAID (UPI)", "₹650",
              "Dressing ×2", "Scan with any UPI app"]:
        assert s in words, s
    # The token's caption sits above the scanning line.
    lines = [l.strip() for l in words.splitlines() if l.strip()]
    assert lines[lines.index("Scan at lab & procedure room") - 1] == "T-007"
    assert barcodes(pdf, tmp_path) == [["T-007"]]
    prefix = tmp_path / "qr"
    subprocess.run(["pdftoppm", "-r", "600", "-gray", "-png", pdf, str(prefix)], check=True)
    [png] = list(tmp_path.glob("qr-*.png"))
    got = subprocess.run(["zbarimg", "-q", "--raw", "-Sdisable", "-Sqrcode.enable", str(png)],
                         capture_output=True, text=True, check=True).stdout
    assert got.rstrip("\n") == link


def test_bill_is_a4_and_its_patient_code_scans(tmp_path):
    pdf, (name,) = draw(tmp_path, "bill")
    assert name == "B-0042.pdf"
    assert [(round(w, 2), round(h, 2)) for w, h in sizes(pdf)] == [(595.28, 841.89)]
    words = text(pdf)
    for s in ["Clinic Reg. MH-1234", "Total paid (UPI)", "₹650.00", "Rupees six hundred and fifty only",
              "Signature & clinic stamp", "Page 1 of 1"]:
        assert s in words, s
    assert barcodes(pdf, tmp_path) == [["P-000123"]]


def test_long_bill_counts_its_pages_in_every_footer(tmp_path):
    pdf, _ = draw(tmp_path, "long")
    n = len(sizes(pdf))
    assert n >= 2
    for page in range(1, n + 1):
        words = run("pdftotext", "-enc", "UTF-8", "-layout", "-f", str(page), "-l", str(page), pdf, "-")
        assert f"Page {page} of {n}" in words
        assert "ASHA CLINIC" in words
        assert ("PARTICULARS" in words) == (page == 1)


def test_bills_for_names_in_indian_scripts(tmp_path):
    for patient, face in [("सुनीता देवी", "NotoSansDevanagari"), ("செல்வி முருகன்", "NotoSansTamil")]:
        pdf, _ = draw(tmp_path, "bill", patient)
        assert patient in [l.strip() for l in text(pdf).splitlines()]
        names = {r[0].split("+")[1] for r in fonts(pdf)}
        assert any(n.startswith(face) for n in names), names
        assert any(n.startswith("NotoSansMono") for n in names), names
        assert barcodes(pdf, tmp_path) == [["P-000123"]]
