// The set-up page's data: the catalogue with a free port, one analyser's traffic with the codes it
// sends that are not set up and the tests they likely are, and mock devices that file made-up
// results and control runs through the same intake as a machine's.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include <fmt/format.h>

#include "analyser/mock.hpp"
#include "core/error.hpp"
#include "core/none.hpp"
#include "core/text.hpp"
#include "modules/analysers/analyser_rows.hpp"
#include "modules/analysers/analysers.hpp"
#include "modules/analysers/queries.hpp"
#include "modules/lab/lab_qc.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

// Setup counts up from this port one at a time, so with 5100 and 5101 taken it offers 5102.
constexpr std::int64_t FirstAnalyserPort = 5100;
// The mock runs keep their messages under this peer name, which is what tells them apart from a
// machine's in the traffic list and in the downloaded text.
constexpr std::string_view MockPeer = "mock device";
constexpr std::int64_t ShownOfAMessage = 65536;  // characters; the statement cuts there

// Characters, not bytes: rate-card names carry dashes and other non-ASCII text.
std::size_t characters(std::string_view s) {
  // In UTF-8 a continuation byte has the bit pattern 10xxxxxx, so counting the bytes that are not
  // of that form counts code points. A dash stored in three bytes counts as one.
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The line protocol's control characters as readable markers; CR and LF also end the line.
std::string withMarkers(std::string_view raw) {
  std::string out;
  // The extra eighth is room for the markers, each of which is longer than the byte it replaces. A
  // message with more of them still fits, since the string grows as needed.
  out.reserve(raw.size() + raw.size() / 8);
  for (char c : raw) {
    switch (c) {
      case analyser::STX: out += "<STX>"; break;
      case analyser::ETX: out += "<ETX>"; break;
      case analyser::EOT: out += "<EOT>"; break;
      case analyser::ENQ: out += "<ENQ>"; break;
      case analyser::ACK: out += "<ACK>"; break;
      case analyser::VT: out += "<VT>"; break;
      case analyser::FS: out += "<FS>"; break;
      case analyser::ETB: out += "<ETB>"; break;
      // Each of the two ends the line by itself, so a CR LF pair gives "<CR>" on one line and
      // "<LF>" on the next.
      case analyser::CR: out += "<CR>\n"; break;
      case analyser::LF: out += "<LF>\n"; break;
      default: out += c;
    }
  }
  return out;
}

// A control's value as a machine prints it: four decimals at most, halves away from zero.
std::string controlValue(double v) { return fmt::format("{}", std::round(v * 10000) / 10000); }

}  // namespace

// The addresses come by value, so sorting them leaves the caller's list alone. A hosted server
// gets an empty list of serial ports.
AnalyserSetup Analysers::Setup(const Ctx& ctx, std::vector<std::string> addresses, bool hosted) const {
  std::sort(addresses.begin(), addresses.end());
  const auto ports = db_->All<std::int64_t>(ctx, q::analyser_ports_taken);
  // The search stops at the first gap, not after the highest port: with 5100 and 5102 taken it
  // gives 5101. The port is a proposal for the form and nothing is stored here.
  const std::set<std::int64_t> taken(ports.begin(), ports.end());
  auto port = FirstAnalyserPort;
  while (taken.contains(port)) ++port;
  return AnalyserSetup{.models = analyser::Catalogue(),
                       .addresses = std::move(addresses),
                       .freePort = port,
                       .serialPorts = hosted ? std::vector<std::string>{} : SerialPorts(),
                       .hosted = hosted};
}

// Looks the analyser up in the same list the register shows, so its callers return it in the same
// shape. An unknown id throws ErrNotFound.
Analyser Analysers::listed(const Ctx& ctx, std::int64_t analyserId) const {
  for (auto& a : List(ctx))
    if (a.id == analyserId) return std::move(a);
  throw Error(ErrNotFound);
}

// Shared by the set-up page and the download, so both show the same messages, cut at the same
// length.
std::vector<AnalyserMessage> Analysers::messages(const Ctx& ctx, std::int64_t analyserId) const {
  std::vector<AnalyserMessage> out;
  for (auto& r : db_->All(ctx, q::analyser_messages_newest, analyserId)) {
    // The statement has already cut the text, while length still tells the full size. A message of
    // exactly 65536 characters is whole and gets no ellipsis.
    if (r.length > ShownOfAMessage) r.raw += "…";
    out.push_back({.id = r.id,
                   .at = RFC3339FromSQL(r.at),
                   .direction = std::move(r.direction),
                   .peer = std::move(r.peer),
                   .raw = std::move(r.raw)});
  }
  return out;
}

AnalyserTraffic Analysers::Traffic(const Ctx& ctx, std::int64_t analyserId) const {
  // The lookup comes first, so an unknown analyser ends in ErrNotFound before its messages, runs
  // and codes are read.
  AnalyserTraffic out{.analyser = listed(ctx, analyserId)};
  out.messages = messages(ctx, analyserId);
  out.runs = db_->Value<std::int64_t>(ctx, q::analyser_runs_count, analyserId);
  if (const auto last = db_->Maybe<std::int64_t>(ctx, q::analyser_run_newest, analyserId))
    out.lastRun = orNone(ctx, log_, "reading the analyser's newest run", {AnyFault}, [&] { return run(ctx, *last); });
  out.codesSeen = codesSeen(ctx, analyserId);
  return out;
}

std::string Analysers::MessagesText(const Ctx& ctx, std::int64_t analyserId) const {
  const auto a = listed(ctx, analyserId);
  auto out = fmt::format("{} · {} · {}\n", a.name, a.model, a.protocol);
  const auto kept = messages(ctx, analyserId);
  // Walks the messages from the back, so the text runs in the opposite order to the list on the
  // page.
  for (auto m = kept.rbegin(); m != kept.rend(); ++m)
    out += fmt::format("\n--- {} {} {}\n{}\n", m->at, m->direction, m->peer, withMarkers(m->raw));
  return out;
}

// The rows carry what the machine sent: code, unit and limits. The suggestions are then filled
// into the same entries, and a unit already there is kept.
std::vector<SeenCode> Analysers::codesSeen(const Ctx& ctx, std::int64_t analyserId) const {
  std::vector<SeenCode> out;
  for (auto& r : db_->All(ctx, q::analyser_codes_seen, analyserId, analyserId))
    out.push_back({.code = std::move(r.code), .unit = std::move(r.unit), .refLow = limit(r.refLow),
                   .refHigh = limit(r.refHigh)});
  suggest(ctx, out);
  return out;
}

// Blank entries are dropped, so the answer can be shorter than the request. The rest keep their
// order, and a code given twice comes back twice.
std::vector<SeenCode> Analysers::SuggestCodes(const Ctx& ctx, const std::vector<std::string>& codes) const {
  std::vector<SeenCode> out;
  for (const auto& c : codes) {
    const auto code = trimSpace(c);
    if (!code.empty()) out.push_back({.code = std::string(code)});
  }
  suggest(ctx, out);
  return out;
}

// Works in place. A code without a hint is given itself as the analyte and no test. A code with a
// hint gets the hint's analyte, its unit where none was sent, and a test if at least one hint word
// occurs in a test's name.
void Analysers::suggest(const Ctx& ctx, std::vector<SeenCode>& codes) const {
  struct LabTest {
    std::int64_t id;
    std::string name, lower;
    std::size_t length;
  };
  // The map below holds pointers into this vector, so it must be filled completely before the
  // first choice is made and not grow afterwards.
  std::vector<LabTest> tests;
  for (auto& r : db_->All(ctx, q::analyser_lab_tests)) {
    auto lower = asciiLower(r.name);
    const auto length = characters(r.name);
    tests.push_back({r.id, std::move(r.name), std::move(lower), length});
  }
  // A test is chosen once per hint however many codes share it.
  std::map<const analyser::CodeHint*, const LabTest*> chosen;
  const auto best = [&](const analyser::CodeHint* hint) {
    // The entry goes in as null before the search. A hint that matched no test is therefore
    // remembered too, and the next code with that hint skips the scan.
    const auto [at, fresh] = chosen.emplace(hint, nullptr);
    if (!fresh) return at->second;
    int top = 0;
    for (const auto& t : tests) {
      // The score is the number of hint words found anywhere in the lowered name. With top
      // starting at 0, a test without a match is not chosen. When two tests both score 1 and their
      // names have 12 and 20 characters, the one with 12 wins.
      const auto score = static_cast<int>(std::count_if(hint->words.begin(), hint->words.end(), [&](auto w) {
        return t.lower.find(w) != std::string::npos;
      }));
      // By id already: on a tie of score and length the earlier test stays.
      if (score > top || (score == top && score > 0 && t.length < at->second->length)) {
        top = score;
        at->second = &t;
      }
    }
    return at->second;
  };
  for (auto& c : codes) {
    const auto* hint = analyser::Hint(c.code);
    if (!hint) {
      c.analyte = c.code;
      continue;
    }
    c.analyte = std::string(hint->analyte);
    if (c.unit.empty()) c.unit = std::string(hint->unit);
    if (const auto* t = best(hint)) {
      c.rateItemId = t->id;
      c.item = t->name;
      c.suggested = true;
    }
  }
}

// The gate of both mock runs, passed before anything is kept or filed: an unknown id gives
// ErrNotFound and a real analyser a 409.
AnalyserMockRow Analysers::mockDevice(const Ctx& ctx, std::int64_t analyserId) const {
  auto head = db_->Maybe(ctx, q::analyser_mock_head, analyserId);
  if (!head) throw Error(ErrNotFound);
  if (!head->mock) throw refuse(ErrOnlyMock, 409);
  return std::move(*head);
}

Run Analysers::MockRun(const Ctx& ctx, std::int64_t analyserId, std::string_view sample, bool abnormal) const {
  const auto device = mockDevice(ctx, analyserId);
  auto number = asciiUpper(trimSpace(sample));
  // Without a sample number the run is made for one the bench query finds for this analyser. If it
  // finds none, the request is refused.
  if (number.empty()) {
    auto bench = db_->Maybe<std::string>(ctx, q::analyser_bench_sample, analyserId);
    if (!bench) throw refuse(ErrNoBenchSample, 409);
    number = std::move(*bench);
  }
  const auto order = orderFor(ctx, analyserId, number);
  if (!order.found || order.codes.empty()) throw refuse(ErrNoBenchSample, 409);
  std::vector<analyser::MockResult> values;
  for (const auto& code : order.codes) values.push_back(analyser::MockValue(code, abnormal));
  // The message carries the sample as the order names it, not as it was typed, and one value for
  // each code of the order.
  const auto message = analyser::MockMessage(device.protocol, device.name, order.sample, values, *clock_);
  // The message is kept before it is taken in, so the traffic is handed it even when ingest then
  // throws.
  keepMessage(ctx, analyserId, "in", MockPeer, message);
  ingest(ctx, analyserId, message, {});
  return run(ctx, db_->Value<std::int64_t>(ctx, q::analyser_run_newest, analyserId));
}

QCRun Analysers::MockControlRun(const Ctx& ctx, std::int64_t analyserId, bool abnormal) const {
  const auto device = mockDevice(ctx, analyserId);
  const auto controls = qc_->Controls(ctx, analyserId, true);
  // The empty check must stand first, since front() on an empty list is undefined. The run uses
  // the first control and all its targets.
  if (controls.empty() || controls.front().targets.empty()) throw refuse(ErrNoMockControl, 409);
  const auto& control = controls.front();
  std::vector<analyser::MockResult> values;
  // An abnormal run puts each value four standard deviations above its mean: mean 5 and deviation
  // 0.2 give 5.8. The flag stays "N" either way, so the value is the one sign of the trouble.
  for (const auto& t : control.targets)
    values.push_back({.code = t.code, .value = controlValue(t.mean + (abnormal ? 4 * t.sd : 0)), .unit = t.unit,
                      .flag = "N"});
  // QC knows a control by the sample name of an active one; a retired control's run goes as
  // "QC-MOCK", which QC still takes, rather than onto the patients' lists.
  const auto sample = control.active && !control.sampleName.empty() ? control.sampleName : std::string("QC-MOCK");
  const auto message = analyser::MockMessage(device.protocol, device.name, sample, values, *clock_);
  keepMessage(ctx, analyserId, "in", MockPeer, message);
  ingest(ctx, analyserId, message, {});
  return qc_->Run(ctx, db_->Value<std::int64_t>(ctx, q::analyser_qc_run_newest, analyserId));
}

// Save stores a mock without a port, serial port or call address, so there is no link to start
// here. One starts when the analyser is saved with one of them.
Analyser Analysers::MakeReal(const Ctx& ctx, std::int64_t analyserId) const {
  if (db_->Exec(ctx, q::analyser_make_real, analyserId).rowsAffected == 0) throw Error(ErrNotFound);
  return listed(ctx, analyserId);
}

}  // namespace sv::service
