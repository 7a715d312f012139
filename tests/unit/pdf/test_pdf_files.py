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


MM = 72 / 25.4


def drawn(tmp_path, kind):
    """The harness's document of the kind and the file name it was given."""
    out = tmp_path / f"{kind}.pdf"
    name = subprocess.run([HARNESS, kind, str(out)], check=True, capture_output=True, text=True,
                          env={**os.environ, "TZ": "Asia/Kolkata"}).stdout.strip()
    assert "No syntax or stream encoding errors" in run("qpdf", "--check", str(out))
    return str(out), name


def page_sizes(pdf):
    info = run("pdfinfo", "-f", "1", "-l", "999", pdf)
    return [(float(w), float(h)) for w, h in re.findall(r"^Page\s+\d+ size:\s+([\d.]+) x ([\d.]+) pts", info, re.M)]


def page_text(pdf, n):
    return run("pdftotext", "-enc", "UTF-8", "-layout", "-f", str(n), "-l", str(n), pdf, "-")


def words(pdf, page=1):
    """(text, xMin, yMin, xMax, yMax) in mm of every word pdftotext -bbox finds on the page."""
    html = run("pdftotext", "-enc", "UTF-8", "-bbox", "-f", str(page), "-l", str(page), pdf, "-")
    import html as h
    found = re.findall(r'<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">(.*?)</word>', html)
    return [(h.unescape(t), float(a) / MM, float(b) / MM, float(c) / MM, float(d) / MM) for a, b, c, d, t in found]


def dark_box(pdf, tmp_path, region=None):
    """The box (x0, y0, x1, y1) in mm of the page's dark pixels, rendered at 10 pixels per mm;
    None when the page (or the region x0, y0, x1, y1 in mm of it) is blank."""
    prefix = tmp_path / "px"
    subprocess.run(["pdftoppm", "-r", "254", "-gray", "-singlefile", pdf, str(prefix)], check=True)
    data = (tmp_path / "px.pgm").read_bytes()
    magic, w, h, _, pixels = data.split(maxsplit=4)
    assert magic == b"P5"
    w, h = int(w), int(h)
    x0, y0, x1, y1 = (0, 0, w, h) if region is None else [int(v * 10) for v in region]
    xs, ys = [], []
    for y in range(y0, y1):
        row = pixels[y * w + x0:y * w + x1]
        dark = [i for i, v in enumerate(row) if v < 128]
        if dark:
            xs += [x0 + dark[0], x0 + dark[-1] + 1]
            ys.append(y)
    if not xs:
        return None
    return min(xs) / 10, min(ys) / 10, max(xs) / 10, (max(ys) + 1) / 10


def near(a, b, tol=0.02):
    return abs(a - b) <= tol


def test_three_labels_are_pages_in_the_order_given_and_each_number_scans(tmp_path):
    pdf, name = drawn(tmp_path, "labels")
    assert name == "labels-S-0003.pdf"
    sizes = page_sizes(pdf)
    assert len(sizes) == 3 and all(near(w, 141.73) and near(h, 70.87) for w, h in sizes), sizes
    numbers = ["S-0003", "S-0001", "S-0002"]
    for n, number in enumerate(numbers, 1):
        assert number in page_text(pdf, n)
    assert barcodes(pdf, tmp_path) == [[n] for n in numbers]
    first = page_text(pdf, 1)
    assert "Abcdefghij Klmnopqrst U…" in first and "Uv" not in first, first
    assert "EDTA (lavender)" in first and "CBC, ESR" in first and "16 Mar 2026, 9:05 AM" in first


def test_no_labels_give_one_blank_label(tmp_path):
    pdf, name = drawn(tmp_path, "no-labels")
    assert name == "labels.pdf"
    sizes = page_sizes(pdf)
    assert len(sizes) == 1 and near(sizes[0][0], 141.73) and near(sizes[0][1], 70.87), sizes
    assert page_text(pdf, 1).strip() == ""
    assert dark_box(pdf, tmp_path) is None


def test_indian_names_on_labels_extract_exactly_and_still_scan(tmp_path):
    pdf, _ = drawn(tmp_path, "indian-labels")
    for n, patient in enumerate(["सुनीता देवी", "செல்வி முருகன்"], 1):
        lines = [l.strip() for l in page_text(pdf, n).splitlines()]
        assert any(l.startswith(patient + " ") or l == patient for l in lines), (patient, lines)
    subsets = {r[0].split("+")[-1] for r in fonts(pdf) if r[2] == "yes" and r[3] == "yes"}
    assert {"NotoSansDevanagari-Bold", "NotoSansTamil-Bold", "NotoSansMono-Bold", "NotoSansMono-Regular"} <= subsets, subsets
    assert barcodes(pdf, tmp_path) == [["S-0101"], ["S-0102"]]


def allergies():
    text, i = "", 0
    while len(text) < 120:
        text += f"Allergen{i} "
        i += 1
    return text[:120]


def test_wristband_scans_its_admission_number_and_boxes_the_cut_allergies(tmp_path):
    pdf, name = drawn(tmp_path, "wristband")
    assert name == "wristband-ADM-2026-0042.pdf"
    sizes = page_sizes(pdf)
    assert len(sizes) == 1 and near(sizes[0][0], 566.93) and near(sizes[0][1], 70.87), sizes
    assert barcodes(pdf, tmp_path) == [["ADM-2026-0042"]]
    text = page_text(pdf, 1)
    assert "Sunita Sharma" in text and "45 F · P-00017" in text and "Admitted 16 Mar 2026, 9:05 AM" in text
    assert text.count("ADM-2026-0042") == 1 and text.count("P-00017") == 1
    boxed = [w for w in words(pdf) if w[1] >= 138]
    assert boxed[0][0] == "ALLERGIES"
    assert " ".join(w[0] for w in boxed[1:]) == allergies()[:89].rstrip() + "…"
    for w, x0, y0, x1, y1 in boxed:
        assert 138 <= x0 and x1 <= 196 and 3 <= y0 and y1 <= 22, (w, x0, y0, x1, y1)
    box = dark_box(pdf, tmp_path, (136, 0, 200, 25))
    assert box and near(box[0], 137.7, 0.3) and near(box[2], 196.3, 0.3) and near(box[3], 22.3, 0.3), box


def test_wristband_without_allergies_draws_no_box(tmp_path):
    pdf, _ = drawn(tmp_path, "bare-wristband")
    assert "ALLERGIES" not in page_text(pdf, 1)
    assert dark_box(pdf, tmp_path, (136, 0, 200, 25)) is None


@pytest.mark.parametrize("kind,width,height,sentence", [
    ("slip", 80, 100, True),
    ("label", 50, 25, False),
    ("a5", 148, 210, True),
    ("a4", 210, 297, True),
])
def test_test_page_frames_its_paper_5mm_inside(tmp_path, kind, width, height, sentence):
    pdf, name = drawn(tmp_path, f"test-page-{kind}")
    assert name == f"test-page-{kind}.pdf"
    sizes = page_sizes(pdf)
    assert len(sizes) == 1 and near(sizes[0][0], width * MM) and near(sizes[0][1], height * MM), sizes
    text = " ".join(run("pdftotext", "-enc", "UTF-8", pdf, "-").split())
    assert "Sorvantile test page" in text and "Asha Clinic" in text and "Front desk TVS RP-3160" in text
    assert " 5 Mar 2025, 3:07 PM " in f" {text} ", text
    assert ("The frame is 5 mm inside the paper's edge." in text) == sentence, text
    # A 0.4 mm line on the frame's path: its dark pixels run from 4.8 mm to 0.2 mm past the far
    # side. The text stays 8 mm in from the sides, so strips along them hold the frame alone.
    x0, y0, _, y1 = dark_box(pdf, tmp_path, (0, 0, 7, height))
    _, ry0, x1, ry1 = dark_box(pdf, tmp_path, (width - 7, 0, width, height))
    for got, want in [(x0, 4.8), (y0, 4.8), (ry0, 4.8), (x1, width - 4.8), (y1, height - 4.8), (ry1, height - 4.8)]:
        assert near(got, want, 0.2), (x0, y0, x1, y1, ry0, ry1)


def test_label_test_page_prints_at_six_and_four_point_eight(tmp_path):
    def heights(kind):
        pdf, _ = drawn(tmp_path, f"test-page-{kind}")
        ws = words(pdf)
        title = next(w for w in ws if w[0] == "Sorvantile")
        detail = next(w for w in ws if w[0] == "Asha")
        return title[4] - title[2], detail[4] - detail[2]
    label, slip = heights("label"), heights("slip")
    # The slip's page is drawn at 11 and 8.8 pt; word boxes scale with the size.
    assert near(label[0] / slip[0], 6 / 11, 0.01), (label, slip)
    assert near(label[1] / slip[1], 4.8 / 8.8, 0.01), (label, slip)


def test_unknown_test_page_kind_fails_naming_it(tmp_path):
    out = subprocess.run([HARNESS, "test-page-a3", str(tmp_path / "a3.pdf")], capture_output=True, text=True)
    assert out.returncode == 1 and out.stderr.strip() == 'no such kind of page: "a3"'
    assert not (tmp_path / "a3.pdf").exists()


def test_card_twice_as_wide_as_tall_is_drawn_85_6_by_42_8_at_20_20(tmp_path):
    pdf, name = drawn(tmp_path, "card")
    assert name == "abha-card.pdf"
    sizes = page_sizes(pdf)
    assert len(sizes) == 1 and near(sizes[0][0], 595.28) and near(sizes[0][1], 841.89), sizes
    x0, y0, x1, y1 = dark_box(pdf, tmp_path)
    assert (near(x0, 20, 0.15), near(y0, 20, 0.15), near(x1, 105.6, 0.15), near(y1, 62.8, 0.15)) == (True,) * 4, \
        (x0, y0, x1, y1)
