"""PDFs of the writer, checked with the tools people open them with: poppler's pdftotext,
pdffonts, pdfimages and pdfinfo, and qpdf --check."""
import os
import re
import subprocess

import pytest

HARNESS = os.environ["SV_PDF_HARNESS"]


def run(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


@pytest.fixture
def draw(tmp_path):
    def make(kind):
        out = tmp_path / f"{kind}.pdf"
        subprocess.run([HARNESS, kind, str(out)], check=True)
        assert "No syntax or stream encoding errors" in run("qpdf", "--check", str(out))
        return str(out)
    return make


def fonts(path):
    """(name, type, embedded, subset) per font of pdffonts."""
    rows = []
    for line in run("pdffonts", path).splitlines()[2:]:
        cols = line.split()
        # name, type words..., encoding, emb, sub, uni, object, id
        rows.append((cols[0], " ".join(cols[1:-6]), cols[-5], cols[-4], cols[-3]))
    return rows


def mono_characters():
    cps = list(range(0x21, 0x7F)) + list(range(0xA1, 0x100)) + list(range(0x2010, 0x2028)) + [0x20B9, 0x2212]
    return [chr(c) for c in cps]


def test_mono_characters_extract_and_two_subsets_are_embedded(draw):
    pdf = draw("mono")
    text = run("pdftotext", "-enc", "UTF-8", pdf, "-")
    # The page holds every character twice, regular and bold.
    for c in mono_characters():
        assert text.count(c) >= 2, f"U+{ord(c):04X} not extracted"
    assert "no-break[\u00a0]" in text or "no-break[ ]" in text
    # Two faces, Mono regular and bold, and nothing else. cairo writes a face's Latin characters
    # as a simple TrueType subset and the others (dashes, rupee, minus) as a CID subset of it.
    rows = fonts(pdf)
    assert {r[0].split("+")[1] for r in rows} == {"NotoSansMono-Regular", "NotoSansMono-Bold"}, rows
    for name, kind, emb, sub, uni in rows:
        assert re.match(r"^[A-Z]{6}\+", name), name
        assert "TrueType" in kind and (emb, sub, uni) == ("yes", "yes", "yes"), (name, kind, emb, sub, uni)


def test_indian_names_extract_exactly_from_their_script_subsets(draw):
    pdf = draw("names")
    lines = [l.strip() for l in run("pdftotext", "-enc", "UTF-8", "-layout", pdf, "-").splitlines()]
    for name in ["राम कुमार", "முருகன்", "রহিম", "ਗੁਰਪ੍ਰੀਤ", "ભાવેશ", "ପ୍ରିୟା", "శ్రీనివాస్", "ಕೃಷ್ಣ", "മീര"]:
        assert name in lines, f"{name} not given back: {lines}"
    assert "Ravi 漢字" in lines, "characters no built-in face holds still extract"
    names = {r[0].split("+")[-1] for r in fonts(pdf) if r[2] == "yes" and r[3] == "yes"}
    for script in ["Devanagari", "Tamil", "Bengali", "Gurmukhi", "Gujarati", "Oriya", "Telugu", "Kannada", "Malayalam"]:
        assert f"NotoSans{script}-Regular" in names, names


def test_png_alpha_is_a_soft_mask_and_jpeg_stays_dct(draw):
    pdf = draw("images")
    rows = [l.split() for l in run("pdfimages", "-list", pdf).splitlines()[2:]]
    # columns: page num type width height color comp bpc enc ...
    assert any(r[2] == "smask" and (r[3], r[4]) == ("40", "30") for r in rows), rows
    images = [r for r in rows if r[2] == "image"]
    assert len(images) == 2, rows
    assert any(r[8] == "jpeg" and r[3] == "64" and r[4] == "48" for r in images), rows


def test_three_pages_each_count_three(draw):
    pdf = draw("pages")
    assert re.search(r"^Pages:\s+3$", run("pdfinfo", pdf), re.M)
    for n in (1, 2, 3):
        text = run("pdftotext", "-enc", "UTF-8", "-f", str(n), "-l", str(n), pdf, "-")
        assert f"March 2026 · Page {n} of 3" in text
        assert ("REGISTER" in text) == (n == 1), "the header block is on the first page only"
        assert "Open 9 to 5" in text


def test_page_size_set_after_drawing_is_written(draw):
    pdf = draw("slip")
    size = re.search(r"^Page size:\s+([\d.]+) x ([\d.]+) pts", run("pdfinfo", pdf), re.M)
    assert size, run("pdfinfo", pdf)
    assert abs(float(size.group(1)) - 80 * 72 / 25.4) < 0.1
    assert abs(float(size.group(2)) - 16 * 72 / 25.4) < 0.1


def barcodes(pdf, tmp_path):
    """The Code 128 symbols zbarimg reads on each page, rendered at 600 dpi, in page order."""
    prefix = tmp_path / "scan"
    subprocess.run(["pdftoppm", "-r", "600", "-gray", "-png", pdf, str(prefix)], check=True)
    found = []
    for png in sorted(tmp_path.glob("scan-*.png")):
        out = subprocess.run(["zbarimg", "-q", "--raw", "-Sdisable", "-Scode128.enable", str(png)],
                             capture_output=True, text=True)
        found.append(out.stdout.rstrip("\n").split("\n") if out.stdout else [])
    return found


def test_every_printable_character_scans_back(draw, tmp_path):
    chars = "".join(chr(c) for c in range(0x20, 0x7F))
    expected = [[chars[i:i + 19]] for i in range(0, len(chars), 19)]
    assert barcodes(draw("barcodes"), tmp_path) == expected


def test_cff_font_file_is_not_usable(tmp_path):
    from fontTools.fontBuilder import FontBuilder
    from fontTools.pens.t2CharStringPen import T2CharStringPen

    fb = FontBuilder(1000, isTTF=False)
    fb.setupGlyphOrder([".notdef", "A"])
    fb.setupCharacterMap({0x41: "A"})
    pen = T2CharStringPen(600, None)
    pen.moveTo((0, 0)); pen.lineTo((500, 700)); pen.lineTo((600, 0)); pen.closePath()
    fb.setupCFF("Trial", {"FullName": "Trial"}, {".notdef": pen.getCharString(), "A": pen.getCharString()}, {})
    fb.setupHorizontalMetrics({".notdef": (600, 0), "A": (600, 0)})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable({"familyName": "Trial", "styleName": "Regular"})
    fb.setupOS2()
    fb.setupPost()
    otf = tmp_path / "Trial.otf"
    fb.save(str(otf))
    assert otf.read_bytes()[:4] == b"OTTO"
    assert run(HARNESS, "usable", str(otf)).strip() == "unusable"
    ttf = "/usr/share/fonts/truetype/noto/NotoSansDevanagari-Regular.ttf"
    assert run(HARNESS, "usable", ttf).strip() == "usable"
