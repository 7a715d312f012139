// The PDF writer drawn warm (the built-in fonts already read): a three-page letterhead sheet,
// a sheet of 200 names in the nine Indian scripts, 100 sample labels with their barcodes in one
// document, a register of 600 rows whose long names are cut to narrow columns, a three-page
// Form F, and a saved prescription of ten medicines with a signature image on A5, each drawn,
// shaped and written out.
#include <benchmark/benchmark.h>

#include <cmath>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include "pdf/form_f.hpp"
#include "pdf/labels.hpp"
#include "pdf/register.hpp"
#include "pdf/rx_sheet.hpp"
#include "pdf/sheet.hpp"

namespace {

using namespace sv::pdf;

// Returned by value, so each benchmark can change its own copy. Size is left at its default here;
// the prescription sets it to A5.
Paper paper() {
  Paper p;
  p.ClinicName = "Asha Clinic";
  p.Subtitle = "12 MG Road, Pune 411001 · Ph 020 555 0101";
  p.Registration = "MH-1234";
  p.Footer = "Open 9 AM to 5 PM";
  p.CreditLine = "Powered by Sorvantile";
  return p;
}

void BM_LetterheadSheet3Pages(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto s = newSheet("March 2026", paper());
    s->header("PATIENT REGISTER", "March 2026", "130 visits");
    s->doc->setFont(s->body, false, 8);
    for (int i = 0; i < 130; ++i) {
      // The same 5 as the height of the cells below, asked for before the first of them. The two
      // must change together, because the three cells make up one row and only the last one ends
      // the line.
      s->room(5);
      s->doc->cell(30, 5, "P-" + std::to_string(10000 + i), true);
      s->doc->cell(80, 5, "Ravi Kumar Sharma, 34 M", true);
      s->doc->cell(0, 5, "₹1,500.00", true, Next::NewLine, Align::Right);
    }
    bytes = output(*s->doc, "register.pdf").Body.size();
  }
  // Written by hand, not counted from the document as in the register, Form F and prescription
  // runs, so it has to follow any change in the number of rows.
  state.counters["pages"] = 3;
  state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_LetterheadSheet3Pages)->Unit(benchmark::kMillisecond);

void BM_NamesSheet200(benchmark::State& state) {
  // One name for each script, used in turn: 200 cells are 22 rounds of nine and two more, so the
  // first two names are drawn 23 times and the others 22.
  const std::vector<std::string> names = {
      "राम कुमार", "முருகன்", "রহিম", "ਗੁਰਪ੍ਰੀਤ", "ભાવેશ", "ପ୍ରିୟା", "శ్రీనివాస్", "ಕೃಷ್ಣ", "മീര",
  };
  for (auto _ : state) {
    auto s = newSheet("", paper());
    s->header("NAMES", "", "");
    s->doc->setFont(s->body, false, 9);
    // Two cells of half the width share a line: an even i stays on the line and an odd i ends it,
    // which puts 200 names on 100 lines.
    for (int i = 0; i < 200; ++i)
      s->doc->cell(s->w / 2, 5, names[i % names.size()], false, i % 2 ? Next::NewLine : Next::Right);
    benchmark::DoNotOptimize(output(*s->doc, "names.pdf"));
  }
  // kIsRate divides the total by the elapsed time, so the total has to cover all iterations: 50
  // iterations in 2 seconds would show 10,000 / 2 = 5,000 names a second.
  state.counters["names"] = benchmark::Counter(200.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NamesSheet200)->Unit(benchmark::kMillisecond);

void BM_SampleLabels100(benchmark::State& state) {
  const std::vector<std::string> names = {"Ravi Kumar Sharma", "सुनीता देवी", "செல்வி முருகன்", "Meena Iyer"};
  std::vector<SampleLabel> labels;
  // The sample numbers run from S-20260316-1000 to S-20260316-1099: each is different, yet all
  // have the same length.
  for (int i = 0; i < 100; ++i)
    labels.push_back({names[i % names.size()], "34 F", "S-20260316-" + std::to_string(1000 + i), "EDTA (lavender)",
                      "CBC, ESR, Peripheral smear", "16 Mar 2026, 9:05 AM"});
  std::size_t bytes = 0;
  for (auto _ : state) bytes = SampleLabels(labels).Body.size();
  state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_SampleLabels100)->Unit(benchmark::kMillisecond);

// 600 visits, 20 pages: every name is longer than its column, so each cell is measured once per
// character it loses.
void BM_Register600Rows(benchmark::State& state) {
  const std::vector<std::string> names = {"Venkataramanan Subramaniam Iyengar", "Chandrasekharan Padmanabhan Nair",
                                          "सुनीता देवी शर्मा चतुर्वेदी", "Mohammed Abdul Rahman Siddiqui"};
  Register r;
  r.ClinicName = "Asha Clinic";
  r.Subtitle = "12 MG Road, Pune 411001";
  r.Phone = "020 555 0101";
  r.Registration = "MH-1234";
  r.Hours = "Open 9 AM to 5 PM";
  r.Kind = "OP Register";
  r.Number = "March 2026";
  r.CollectedBy = "Meena Iyer";
  // Each column has a heading, a share of the width and an alignment. The shares add up to 1.00,
  // so widening one column means narrowing another, and each row below must give seven values in
  // this order.
  r.Columns = {{"#", 0.05, "C"},      {"Patient", 0.12, "L"}, {"Code", 0.09, "L"},  {"Doctor", 0.12, "L"},
               {"Complaint", 0.3, "L"}, {"Mode", 0.1, "C"},    {"Amount", 0.22, "R"}};
  for (int i = 0; i < 600; ++i)
    r.Rows.push_back({std::to_string(i + 1), names[i % names.size()], "P-" + std::to_string(100000 + i),
                      "Dr " + names[(i + 1) % names.size()], "Fever with body ache for three days and a dry cough",
                      "UPI", "₹1,500.00"});
  std::size_t pages = 0, bytes = 0;
  for (auto _ : state) {
    auto d = drawRegisterBook({r});
    // The pages are counted on the same document that is then written out, so both steps are in
    // the time.
    pages = d->finish().size();
    bytes = output(*d, "op-register-March-2026.pdf").Body.size();
  }
  state.counters["pages"] = double(pages);
  state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_Register600Rows)->Unit(benchmark::kMillisecond);

void BM_FormF3Pages(benchmark::State& state) {
  FormFSheet f;
  f.Paper = paper();
  f.Number = "FF/2026/0042";
  f.Filled = "5 Mar 2026";
  f.CentreName = "Asha Imaging";
  f.CentreAddress = "12 MG Road, Pune 411001";
  f.CentreReg = "PNDT/PUN/123";
  f.PatientName = "Sunita Devi";
  f.Age = "28";
  f.Children = "One daughter, 3 years";
  f.Relative = "Ramesh Kumar (husband)";
  f.Address = "4 Lane, Kothrud, Pune 411038 · 98220 00000";
  f.PatientCode = "P-000123";
  f.ReferredBy = "Dr Mehta, Kothrud";
  f.LMP = "12 weeks";
  f.Doctor = "Dr Anil Rao";
  f.DoctorDetail = "MD Radiology, MMC 4567";
  f.Indication = "Dating scan";
  f.Procedure = "Ultrasonography";
  f.DoneOn = "5 Mar 2026";
  // The sentence thirty times over makes one long paragraph that has to be wrapped; its closing
  // space keeps the repeats apart.
  for (int i = 0; i < 30; ++i)
    f.Result += "Single live intrauterine foetus with regular cardiac activity; placenta posterior, clear of the os. ";
  for (int i = 0; i < 4; ++i) f.Notes.push_back({"6 Mar 2026, 10:00 AM", "Dr Anil Rao", "LMP corrected to 13 weeks"});
  std::size_t pages = 0, bytes = 0;
  for (auto _ : state) {
    auto s = drawFormF(f);
    pages = s->doc->finish().size();
    bytes = output(*s->doc, "Form-F-FF-2026-0042.pdf").Body.size();
  }
  state.counters["pages"] = double(pages);
  state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_FormF3Pages)->Unit(benchmark::kMillisecond);

// A signature as a doctor's scan gives it: 600 x 200 RGBA pixels, a pen stroke on transparency.
std::string signaturePNG() {
  const int w = 600, h = 200;
  // Zero in all four channels, so every pixel the stroke does not touch stays fully transparent.
  std::vector<unsigned char> px(std::size_t(w) * h * 4, 0);
  for (int x = 40; x < 560; ++x)
    for (int t = -3; t <= 3; ++t) {
      // The sine moves the line at most 40 rows from row 100 and t thickens it by 3 each way, so y
      // stays between 57 and 143 and needs no bounds check in a picture of 200 rows. At x = 60, 40
      // * sin(1.5) is cut to 39, and the stroke covers rows 136 to 142.
      const int y = 100 + int(40 * std::sin(x / 40.0)) + t;
      unsigned char* p = &px[(std::size_t(y) * w + x) * 4];
      p[0] = 20, p[1] = 30, p[2] = 120, p[3] = 255;
    }
  std::string out;
  // The lambda captures nothing because the writer takes a plain function pointer; the string
  // reaches it through the context argument.
  auto append = [](void* to, void* data, int size) {
    static_cast<std::string*>(to)->append(static_cast<const char*>(data), std::size_t(size));
  };
  // The last argument is the length of a row in bytes, 600 * 4 = 2400, as the rows have no padding
  // between them.
  stbi_write_png_to_func(append, &out, w, h, 4, px.data(), w * 4);
  return out;
}

void BM_PrescriptionA5Signed(benchmark::State& state) {
  RxSheet rx;
  rx.Paper = paper();
  rx.Paper.Size = "A5";
  rx.DoctorBlock = true;
  rx.Doctor = "Dr Anil Rao";
  rx.DoctorQuals = "MBBS, MD (General Medicine)";
  rx.DoctorReg = "Reg. MMC 4567";
  // The PNG is made once, outside the timed loop, and the type on the next line must name the
  // format of these bytes.
  rx.Signature = signaturePNG();
  rx.SignatureType = "PNG";
  rx.PatientName = "Sunita Devi";
  rx.PatientCode = "P-000123";
  rx.AgeSex = "41 F";
  rx.Date = "05 Mar 2026";
  rx.Token = "T-007";
  rx.Vitals = "BP 120/80 · Pulse 72 · Temp 98.6°F";
  rx.Diagnosis = "Acute bronchitis (J20.9)";
  const char* drugs[] = {"Amoxicillin 500 mg", "Paracetamol 650 mg", "Cetirizine 10 mg", "Ambroxol 30 mg",
                         "Pantoprazole 40 mg", "Vitamin C 500 mg", "Salbutamol inhaler 100 mcg",
                         "Montelukast 10 mg", "ORS sachet", "Zinc 20 mg"};
  // All ten medicines get the same dose and duration, so the lines differ only in the name.
  for (const char* d : drugs) rx.Lines.push_back({d, "1-0-1 · after food, with water", "5 days"});
  rx.Investigations = {"CBC", "Chest X-ray PA view"};
  rx.Outside = {"Sputum culture"};
  rx.Advice = "Steam inhalation twice a day. Plenty of warm fluids. Return at once if breathless.";
  rx.Review = "Tue 12 Mar 2026";
  std::size_t pages = 0, bytes = 0;
  for (auto _ : state) {
    auto s = drawPrescription(rx);
    // Counted afresh in each run, so the pages counter shows it if a change to the layout pushes
    // the prescription onto another page.
    pages = s->doc->finish().size();
    bytes = output(*s->doc, "prescription.pdf").Body.size();
  }
  state.counters["pages"] = double(pages);
  state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_PrescriptionA5Signed)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
