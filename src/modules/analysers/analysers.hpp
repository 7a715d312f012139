#pragma once
// The analyser register and what its machines send. Each analyser reaches the server one way: a
// TCP port the server listens on, an address the server calls, or a serial line (the clinic
// edition runs these links itself; the hosted edition has none, its machines come through a device
// agent). Every complete message, from a link, an agent or an imported file, is kept (the newest
// 100 per analyser), answered when it is a host query and the analyser's work list is on, or
// filed: a control result goes to quality control, every other result becomes a run with its
// values and histograms, matched to a received sample with an open order for one of its tests,
// or left unmatched for a person to match. Nothing is guessed.
//
// Every rule and statement is here; the handlers only decode and answer. Each save runs in one
// transaction, each filed result in one of its own (its run, values, histograms and match), and
// "results_arrived" is published after the commits. Nothing is kept between calls: the links keep
// their own state under their own lock.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analyser/catalogue.hpp"
#include "analyser/query.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/record.hpp"
#include "core/time.hpp"
#include "modules/records/viewer.hpp"

namespace sv {
class Ctx;
namespace store {
class DB;
class On;
}  // namespace store
namespace realtime {
class Hub;
}
struct Staff;
namespace analyser {
class Listeners;
struct Result;
}  // namespace analyser
}  // namespace sv

namespace sv::service {

struct AnalyserMockRow;
class Clinical;
class LabQC;
struct QCRun;

inline const ErrorKind ErrAnalyserForm{
    "an analyser needs a name, ASTM or HL7, and each code matched to a test on the rate card"};
inline const ErrorKind ErrCallAddress{"the machine's address is like 192.168.1.41:5100"};
inline const ErrorKind ErrNotBoth{"an analyser is on the network or on a serial port, not both"};
inline const ErrorKind ErrNoResults{"no results could be read from that — check it is the analyser's export"};

// One test code of an analyser.
struct AnalyserCode {
  std::string code;  // as the machine sends it; kept in the case given
  std::int64_t rateItemId = 0;
  Omit<std::string> item;  // the rate item's name, when read
  std::string analyte;
  std::string unit;
  std::optional<double> refLow, refHigh, panicLow, panicHigh;
};
BOOST_DESCRIBE_STRUCT(AnalyserCode, (), (code, rateItemId, item, analyte, unit, refLow, refHigh, panicLow, panicHigh))

// One registered analyser; the last five members are its link's state, which a save ignores.
struct Analyser {
  std::int64_t id = 0;  // 0 in a save makes a new one
  std::string name;
  std::string discipline;
  std::string protocol;  // "astm" or "hl7"
  std::int64_t port = 0;
  std::string serialPort;
  int baud = 0;
  int dataBits = 0;
  std::string parity;
  int stopBits = 0;
  bool active = false;
  std::vector<AnalyserCode> codes;
  std::string model;
  std::string callAddress;
  bool worklist = false;
  Omit<std::string> peer;
  bool mock = false;
  Optional<std::int64_t> agentId;  // the device agent it is behind; only assigning it sets this
  bool histogramsOff = false;
  std::string histogramFolder;
  bool listening = false;
  Omit<std::string> address;
  Omit<std::string> lastAt;  // "9:05 AM", local
  Omit<std::string> error;
};
BOOST_DESCRIBE_STRUCT(Analyser, (),
                      (id, name, discipline, protocol, port, serialPort, baud, dataBits, parity, stopBits, active,
                       codes, model, callAddress, worklist, peer, mock, agentId, histogramsOff, histogramFolder, listening,
                       address, lastAt, error))

// One value of a run as the verification screen shows it.
struct RunValue {
  std::int64_t id = 0;
  std::string code;  // as the machine sent it
  std::string analyte;
  std::optional<double> value;  // none for a text result
  std::string text;
  std::string unit;
  std::optional<double> refLow, refHigh;
  std::string flag;  // "low", "high" or "normal"
  bool critical = false;
  Omit<std::string> original;  // the machine's own text once corrected
  Optional<std::int64_t> orderId;
  Omit<std::string> test;
  Optional<bool> held;  // true or left out
  Omit<std::string> heldWhy;
  Omit<std::string> released;  // "<reason> — <name>"
  std::optional<double> panicLow, panicHigh;  // passed on to the result, not sent
};
BOOST_DESCRIBE_STRUCT(RunValue, (),
                      (id, code, analyte, value, text, unit, refLow, refHigh, flag, critical, original, orderId, test,
                       held, heldWhy, released))

// One run as the verification screen shows it.
struct Run {
  std::int64_t id = 0;
  std::string analyser;
  std::string sample;
  Optional<std::int64_t> sampleId;
  Omit<std::string> patient;
  Omit<std::string> ageSex;
  std::string status;
  std::string receivedAt;  // "9:05 AM", local
  std::vector<RunValue> values;
  bool critical = false;
  std::string remarks;
  Omit<std::vector<std::string>> unmapped;
  bool mock = false;
  bool held = false;
  bool noQcToday = false;
  Omit<std::vector<HistogramView>> histograms;
  std::int64_t analyserId = 0;  // not sent
};
BOOST_DESCRIBE_STRUCT(Run, (),
                      (id, analyser, sample, sampleId, patient, ageSex, status, receivedAt, values, critical, remarks,
                       unmapped, mock, held, noQcToday, histograms))

// The runs waiting for a person, oldest first, and whether results wait for a pathologist's signature.
struct RunLists {
  std::vector<Run> toVerify;
  std::vector<Run> unmatched;
  bool signOff = false;
};
BOOST_DESCRIBE_STRUCT(RunLists, (), (toVerify, unmatched, signOff))

inline const ErrorKind ErrAllHeld{
    "every test on this run is held: its control is rejected — rerun the control, or a pathologist may release it"};
inline const ErrorKind ErrReleaseWhy{"say why it is released while its control is rejected"};

inline const ErrorKind ErrOnlyMock{"only a mock device sends a test run from here — run a sample on the machine"};
inline const ErrorKind ErrNoBenchSample{
    "no sample at the bench has a test this device is set up for — receive one first, or type its barcode"};
inline const ErrorKind ErrNoMockControl{"this device has no control with targets — add one under Controls first"};

// What the set-up page offers: the catalogue, this computer's addresses on the clinic network, a
// port no analyser has, and the serial ports.
struct AnalyserSetup {
  std::vector<analyser::Model> models;
  std::vector<std::string> addresses;
  std::int64_t freePort = 0;
  std::vector<std::string> serialPorts;
  bool hosted = false;
};
BOOST_DESCRIBE_STRUCT(AnalyserSetup, (), (models, addresses, freePort, serialPorts, hosted))

// One kept message.
struct AnalyserMessage {
  std::int64_t id = 0;
  std::string at;  // RFC 3339, local; empty when the stored time does not read
  std::string direction;
  std::string peer;
  std::string raw;  // as kept; one over 65,536 characters shown to there, then "…"
};
BOOST_DESCRIBE_STRUCT(AnalyserMessage, (), (id, at, direction, peer, raw))

// A code with the rate-card test it most likely is.
struct SeenCode {
  std::string code;
  Omit<std::string> unit;
  Optional<double> refLow, refHigh;
  Omit<std::string> analyte;
  Optional<std::int64_t> rateItemId;
  Omit<std::string> item;
  bool suggested = false;
};
BOOST_DESCRIBE_STRUCT(SeenCode, (), (code, unit, refLow, refHigh, analyte, rateItemId, item, suggested))

// What one analyser sent and was sent, what it produced, and the codes it sends that are not set up.
struct AnalyserTraffic {
  Analyser analyser;
  std::vector<AnalyserMessage> messages;  // newest first
  std::int64_t runs = 0;
  Optional<Run> lastRun;
  std::vector<SeenCode> codesSeen;
};
BOOST_DESCRIBE_STRUCT(AnalyserTraffic, (), (analyser, messages, runs, lastRun, codesSeen))

// Histogram picture files sent along with a message, by file name.
using HistogramFiles = std::map<std::string, std::string, std::less<>>;

// The most of a histogram file read from an analyser's folder.
inline constexpr std::size_t MaxHistogramFile = 4 * 1024 * 1024;

class Analysers {
 public:
  // `listeners` is the clinic edition's links; null when `remote` (the hosted edition).
  Analysers(store::DB& db, realtime::Hub& hub, const Clinical& clinical, const LabQC& qc, const Clock& clock,
            bool remote, analyser::Listeners* listeners);
  ~Analysers();  // ends the links first: their handlers call into this service
  Analysers(const Analysers&) = delete;
  Analysers& operator=(const Analysers&) = delete;

  Analysers& WithLogger(Logger log) {
    log_ = std::move(log);
    return *this;
  }
  store::DB& db() const noexcept { return *db_; }

  // ---- the register ----
  // Every analyser, active first, then by name, with its codes and its link's state.
  std::vector<Analyser> List(const Ctx& ctx) const;
  // The analyser's codes with their rate items' names, in order; a limit stored as NaN is none.
  std::vector<AnalyserCode> codes(const Ctx& ctx, store::On on, std::int64_t analyserId) const;
  // The computer's serial ports; none in the hosted edition.
  std::vector<std::string> SerialPorts() const;

  // ---- saving and links ----
  // Checks, writes the analyser with its codes in one transaction, restarts its link and gives
  // it as List shows it.
  Analyser Save(const Ctx& ctx, Analyser in) const;
  // Starts or stops the link of every analyser (at the server's start).
  void Listen(const Ctx& ctx) const;
  // Starts or stops one analyser's link; a link that cannot start is logged, not thrown.
  void listen(const Ctx& ctx, const Analyser& a) const;
  // Stops every link.
  void Close() const;

  // ---- intake ----
  // One complete message of the analyser: kept, answered or filed; the replies for its line.
  std::vector<std::string> HandleMessageWith(const Ctx& ctx, std::int64_t analyserId, std::string_view message,
                                             std::string_view peer, const HistogramFiles& files) const;
  // Files an imported export's results; the number filed (control results included).
  int Ingest(const Ctx& ctx, std::int64_t analyserId, std::string_view text) const;
  // The work-list order of one sample for the analyser.
  analyser::Order orderFor(const Ctx& ctx, std::int64_t analyserId, std::string_view sample) const;
  // The histograms of a run, or of a lab order (newest run first, analysers with histograms on).
  std::vector<HistogramView> histograms(const Ctx& ctx, store::On on, std::int64_t id, bool byOrder) const;
  // Matches the run to the received sample of that number with an open order for one of its
  // codes, or leaves it unmatched.
  void match(const Ctx& ctx, store::On on, std::int64_t runId, std::string_view sample) const;

  // ---- verification ----
  // The runs to verify and those to match by hand, each by arrival.
  RunLists Runs(const Ctx& ctx) const;
  // One run with its unreleased values, their orders and QC holds; ErrNotFound when there is none.
  Run run(const Ctx& ctx, std::int64_t runId) const;
  // Matches an unmatched run by hand to the received sample of that number.
  Run Match(const Ctx& ctx, std::int64_t runId, std::string_view sample) const;
  // Corrects one value of a run waiting to be verified; the machine's reading stays as the original.
  Run EditValue(const Ctx& ctx, std::int64_t runId, std::int64_t valueId, std::string_view text) const;
  // Takes a run off the lists; the repeated test arrives as a new run.
  void Rerun(const Ctx& ctx, std::int64_t runId) const;
  // Records the values of every order not held by QC as that order's result (each order in its
  // own transaction), then marks them released.
  void Verify(const Ctx& ctx, std::int64_t runId, std::string_view remarks, std::string_view told,
              const Staff& by) const;
  // A pathologist's release of a held test on one run, with the reason.
  Run ReleaseHeld(const Ctx& ctx, std::int64_t runId, std::string_view code, std::string_view reason,
                  const Staff& by) const;

  // ---- the set-up page, traffic and mock devices ----
  // The catalogue, the given addresses sorted, the first free port from 5100 and the serial ports.
  AnalyserSetup Setup(const Ctx& ctx, std::vector<std::string> addresses, bool hosted) const;
  // The analyser with its 20 newest messages, its runs and the codes it sends that are not set up.
  AnalyserTraffic Traffic(const Ctx& ctx, std::int64_t analyserId) const;
  // The support download of the analyser's 20 newest messages, control characters as markers.
  std::string MessagesText(const Ctx& ctx, std::int64_t analyserId) const;
  // The codes among the analyser's runs that are none of its set-up codes, with suggestions.
  std::vector<SeenCode> codesSeen(const Ctx& ctx, std::int64_t analyserId) const;
  // A suggestion for each typed code that is not blank, trimmed, in order.
  std::vector<SeenCode> SuggestCodes(const Ctx& ctx, const std::vector<std::string>& codes) const;
  // Fills each code's analyte and unit from its hint and the rate card's lab test its words name best.
  void suggest(const Ctx& ctx, std::vector<SeenCode>& codes) const;
  // A mock device's made-up result for the sample (the newest at the bench when empty), filed as
  // the machine's would be; the run it made.
  Run MockRun(const Ctx& ctx, std::int64_t analyserId, std::string_view sample, bool abnormal) const;
  // A mock device's run of its first control, at the targets' means or four deviations above; the
  // QC run it made.
  QCRun MockControlRun(const Ctx& ctx, std::int64_t analyserId, bool abnormal) const;
  // Turns a mock device into a real analyser, "Mock " dropped from its name; its link waits for a save.
  Analyser MakeReal(const Ctx& ctx, std::int64_t analyserId) const;

 private:
  AnalyserMockRow mockDevice(const Ctx& ctx, std::int64_t analyserId) const;
  Analyser listed(const Ctx& ctx, std::int64_t analyserId) const;
  std::vector<AnalyserMessage> messages(const Ctx& ctx, std::int64_t analyserId) const;
  std::vector<Analyser> rows(const Ctx& ctx) const;
  int ingest(const Ctx& ctx, std::int64_t analyserId, std::string_view message, const HistogramFiles& files) const;
  void file(const Ctx& ctx, std::int64_t analyserId, std::string_view message, bool mock,
            const analyser::Result& result, const std::string& folder, const HistogramFiles& files) const;
  void keepMessage(const Ctx& ctx, std::int64_t analyserId, std::string_view direction, std::string_view peer,
                   std::string_view text) const;
  std::vector<std::string> answer(const Ctx& ctx, std::int64_t analyserId, std::string_view protocol,
                                  const analyser::Query& query) const;

  store::DB* db_;
  realtime::Hub* hub_;
  const Clinical* clinical_;  // files verified results
  const LabQC* qc_;
  const Clock* clock_;
  bool remote_;
  analyser::Listeners* listeners_;
  Logger log_;
};

// The picture of a histogram file in the folder: only the name's last element is used, and only
// a regular file of at most MaxHistogramFile bytes whose extension names `mime`'s picture type and
// whose first bytes are that type's signature is read; none otherwise.
std::optional<std::string> readHistogram(const std::string& folder, std::string_view name, std::string_view mime);
// Counts as "1,2,3"; and back, dropping every piece that is not a whole number.
std::string joinInts(const std::vector<int>& counts);
std::vector<std::int64_t> splitInts(std::string_view text);

}  // namespace sv::service
