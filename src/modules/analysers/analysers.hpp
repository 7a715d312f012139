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
namespace analyser {
class Listeners;
struct Result;
}  // namespace analyser
}  // namespace sv

namespace sv::service {

class Clinical;
class LabQC;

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
  bool histogramsOff = false;
  std::string histogramFolder;
  bool listening = false;
  Omit<std::string> address;
  Omit<std::string> lastAt;  // "9:05 AM", local
  Omit<std::string> error;
};
BOOST_DESCRIBE_STRUCT(Analyser, (),
                      (id, name, discipline, protocol, port, serialPort, baud, dataBits, parity, stopBits, active,
                       codes, model, callAddress, worklist, peer, mock, histogramsOff, histogramFolder, listening,
                       address, lastAt, error))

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

 private:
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
