// What the analysers send: kept, answered from the work list, or filed as runs matched to samples.
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <utility>

#include "analyser/message.hpp"
#include "core/ctx.hpp"
#include "core/error.hpp"
#include "core/none.hpp"
#include "core/random.hpp"
#include "core/text.hpp"
#include "modules/analysers/analyser_rows.hpp"
#include "modules/analysers/analysers.hpp"
#include "modules/analysers/queries.hpp"
#include "modules/lab/lab_qc.hpp"
#include "realtime/event.hpp"
#include "realtime/hub.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

// Takes in what an analyser sends and turns it into stored runs or work list replies.
// HandleMessageWith keeps the raw message first, then either answers it as a query through answer
// and orderFor or passes it to ingest as results. There each result is offered to quality control
// before file writes it as a run, with its values and histograms, and match ties it to a sample in
// the same transaction. Ingest enters at the second stage, so it keeps no message copy and lets
// errors reach its caller. Stored pictures come back through histograms, where splitInts undoes
// joinInts.
constexpr std::string_view MockMark = "SORVANTILE-MOCK";

std::string upper(std::string_view s) { return asciiUpper(s); }

std::string dataURL(std::string_view mime, std::string_view image) {
  auto text = base64(image, false);
  // Pads the text to a multiple of four: 6 characters get two '=', and for 8 the outer % 4 turns 4
  // into 0, so nothing is added.
  text.append((4 - text.size() % 4) % 4, '=');
  return "data:" + std::string(mime) + ";base64," + text;
}

// The picture type of a file name's extension, in any case.
std::string_view extensionType(std::string_view name) {
  const auto dot = name.rfind('.');
  // A name without a dot has no type, and one ending in a dot falls through to the same empty
  // answer.
  if (dot == std::string_view::npos) return {};
  const auto ext = asciiUpper(name.substr(dot + 1));
  if (ext == "PNG") return "image/png";
  if (ext == "BMP") return "image/bmp";
  if (ext == "JPG" || ext == "JPEG") return "image/jpeg";
  if (ext == "GIF") return "image/gif";
  return {};
}

// Compares the opening bytes with the format's fixed mark. A file shorter than its mark fails, as
// does a type not listed here.
bool hasSignature(std::string_view mime, std::string_view bytes) {
  using namespace std::string_view_literals;
  if (mime == "image/png") return bytes.starts_with("\x89PNG\r\n\x1a\n"sv);
  if (mime == "image/bmp") return bytes.starts_with("BM"sv);
  if (mime == "image/jpeg") return bytes.starts_with("\xff\xd8\xff"sv);
  if (mime == "image/gif") return bytes.starts_with("GIF87a"sv) || bytes.starts_with("GIF89a"sv);
  return false;
}

}  // namespace

std::optional<std::string> readHistogram(const std::string& folder, std::string_view name, std::string_view mime) {
  // Only the last element, whichever separator the machine wrote, so no name leaves the folder.
  const auto slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  // "scans/" leaves an empty name, and ".." would point at the parent. An empty folder must stop
  // here too, or the path would be taken from the working directory; ingest passes one to switch
  // folder reading off.
  if (name.empty() || name == "." || name == ".." || folder.empty()) return std::nullopt;
  const auto type = extensionType(name);
  // The extension has to agree with the type the message declared: "rbc.jpg" sent as "image/png"
  // is refused.
  if (type.empty() || type != mime) return std::nullopt;

  // With an error code passed in, a missing path makes the check below answer false instead of
  // throwing.
  std::error_code ec;
  const auto path = std::filesystem::path(folder) / std::string(name);
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // One byte past the limit tells a file that grew since it was looked at.
  std::string bytes(MaxHistogramFile + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A file shorter than the buffer ends the read in a failed state, which is expected; gcount
  // still tells how many bytes came, and the rest of the buffer is cut away.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.size() > MaxHistogramFile || !hasSignature(type, bytes)) return std::nullopt;
  return bytes;
}

// Writes {3, 0, 12} as "3,0,12" and an empty list as an empty string.
std::string joinInts(const std::vector<int>& counts) {
  std::string out;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(counts[i]);
  }
  return out;
}

std::vector<std::int64_t> splitInts(std::string_view text) {
  std::vector<std::int64_t> out;
  for (const auto& piece : commaList(text)) {
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    // A piece counts only if it is a number to its last character and fits 64 bits. "3,x,12" gives
    // 3 and 12, so a dropped piece moves the later ones forward.
    if (!piece.empty() && ec == std::errc() && end == piece.data() + piece.size()) out.push_back(n);
  }
  return out;
}

// Returns the replies for the machine, in order. The list is empty for results, for an unknown
// analyser, for a query with no work list set up, and when answering fails.
std::vector<std::string> Analysers::HandleMessageWith(const Ctx& ctx, std::int64_t analyserId,
                                                      std::string_view message, std::string_view peer,
                                                      const HistogramFiles& files) const {
  auto head = db_->Maybe(ctx, q::analyser_intake, analyserId);
  if (!head) return {};
  // Kept before it is parsed, so a message that cannot be read is still there to look at.
  keepMessage(ctx, analyserId, "in", peer, message);

  auto query = analyser::ParseQuery(head->protocol, message);
  if (!query) {
    try {
      ingest(ctx, analyserId, message, files);
    } catch (const std::exception& e) {  // clean-up: what was filed stays; a line gets no error back
      if (neverNone(ctx, e)) throw;
      // A message without results is no fault worth a log line; other failures are logged with the
      // analyser's id.
      if (!is(e, ErrNoResults)) log_.warn("reading an analyser message", {{"analyser", analyserId}, {"error", e}});
    }
    return {};
  }
  if (!head->worklist) return {};

  std::vector<std::string> replies;
  try {
    replies = answer(ctx, analyserId, head->protocol, *query);
  } catch (const std::exception& e) {  // clean-up: an unanswered query is asked again by the machine
    if (neverNone(ctx, e)) throw;
    log_.warn("answering an analyser's work list query", {{"analyser", analyserId}, {"error", e}});
    return {};
  }
  // Joined for the kept copy only, which is one row; the caller gets the replies separately.
  std::string joined;
  for (const auto& r : replies) {
    if (!joined.empty()) joined += '\n';
    joined += r;
  }
  keepMessage(ctx, analyserId, "out", peer, joined);
  return replies;
}

void Analysers::keepMessage(const Ctx& ctx, std::int64_t analyserId, std::string_view direction,
                            std::string_view peer, std::string_view text) const {
  try {
    db_->Exec(ctx, q::analyser_message_insert, analyserId, direction, peer, text);
  } catch (const std::exception& e) {  // clean-up: the message is still handled; only its copy is lost
    if (neverNone(ctx, e)) throw;
    log_.warn("keeping an analyser message", {{"analyser", analyserId}, {"error", e}});
    // Without a new row there is nothing to trim.
    return;
  }
  alsoTry(log_, "trimming the analyser's messages",
          [&] { db_->Exec(ctx, q::analyser_messages_trim, analyserId, analyserId); });
}

// Looks up the samples a query names and hands them to the protocol's own answer writer. For ASTM
// there is one order per sample, in the order asked, including those not found.
std::vector<std::string> Analysers::answer(const Ctx& ctx, std::int64_t analyserId, std::string_view protocol,
                                           const analyser::Query& query) const {
  std::vector<analyser::Order> orders;
  for (const auto& sample : query.samples) {
    orders.push_back(orderFor(ctx, analyserId, sample));
    // An HL7 analyser is answered for the first sample whatever else it named.
    if (protocol == "hl7") return analyser::AnswerMindray(query, orders.front(), *clock_);
  }
  return analyser::AnswerASTM(orders, *clock_);
}

// The tidied sample number is filled in even when no received sample has it; found then stays
// false and the patient fields and codes stay empty.
analyser::Order Analysers::orderFor(const Ctx& ctx, std::int64_t analyserId, std::string_view sample) const {
  analyser::Order out{.sample = upper(trimSpace(sample))};
  auto found = db_->Maybe(ctx, q::analyser_received_sample, out.sample);
  if (!found) return out;
  out.found = true;
  out.patientCode = std::move(found->patientCode);
  out.patientName = std::move(found->patientName);
  const auto sex = asciiLower(found->sex);
  // Only these two words, in any case, become a letter: "Female" gives "F", anything else an empty
  // string.
  out.sex = sex == "male" ? "M" : sex == "female" ? "F" : "";
  out.ageYears = static_cast<int>(found->ageYears);
  out.codes = db_->All<std::string>(ctx, q::analyser_codes_ordered, analyserId, found->id);
  return out;
}

// No pictures come along here, so a histogram named by file can be read only from the analyser's
// folder.
int Analysers::Ingest(const Ctx& ctx, std::int64_t analyserId, std::string_view text) const {
  return ingest(ctx, analyserId, text, {});
}

// Returns how many results were filed, control results included. Each is filed on its own, so a
// failure at the third leaves the first two in place.
int Analysers::ingest(const Ctx& ctx, std::int64_t analyserId, std::string_view message,
                      const HistogramFiles& files) const {
  auto head = db_->Maybe(ctx, q::analyser_intake, analyserId);
  if (!head) throw Error(ErrNotFound);
  // Either the analyser's set-up or the mark inside the message is enough, and it then holds for
  // all results of that message.
  const bool mock = head->mock || message.find(MockMark) != std::string_view::npos;
  // An HL7 header in the text outranks the protocol set up for the analyser.
  const auto results = analyser::Parse(message.find("MSH|") != std::string_view::npos ? "hl7" : head->protocol,
                                       message);
  int filed = 0;
  // Sent once per message, however many results it held, and not at all when none was filed.
  const auto arrived = [&] {
    if (filed > 0) hub_->Publish(ctx, {.topic = realtime::topic::Lab, .kind = realtime::kind::ResultsArrived});
  };
  try {
    for (const auto& result : results) {
      // Skipped without being counted, so a message holding nothing else ends in ErrNoResults.
      if (result.values.empty()) continue;
      // When quality control takes the result, no run is made of it. The folder is passed empty
      // for a remote set-up or an analyser behind an agent, which keeps readHistogram off this
      // machine's disk.
      if (!qc_->File(ctx, analyserId, message, mock, result))
        file(ctx, analyserId, message, mock, result, remote_ || head->behindAgent ? std::string() : head->histogramFolder, files);
      ++filed;
    }
  } catch (...) {
    arrived();  // what was filed before the failure stays filed, and the screens hear of it
    throw;
  }
  if (filed == 0) throw refuse(ErrNoResults, 400);
  arrived();
  return filed;
}

// Writes the run, its values, its histograms and its match in one transaction, so that no run is
// left half filed.
void Analysers::file(const Ctx& ctx, std::int64_t analyserId, std::string_view message, bool mock,
                     const analyser::Result& result, const std::string& folder, const HistogramFiles& files) const {
  db_->InTx(ctx, [&](store::Tx& t) {
    store::On tx(*db_, t);
    std::int64_t run = 0;
    try {
      // The whole message goes with each run: one that carries three patient results is stored
      // three times.
      run = tx.InsertID(ctx, q::analyser_run_insert, analyserId, upper(result.sample), message, mock);
    } catch (const std::exception& e) {
      throw wrap(e, "filing the run");
    }
    for (std::size_t i = 0; i < result.values.size(); ++i) {
      const auto& v = result.values[i];
      // The index is stored with the value, which preserves the order the machine sent.
      tx.Exec(ctx, q::analyser_value_insert, run, v.code, v.num, v.raw, v.unit, v.low, v.high,
              static_cast<std::int64_t>(i));
    }
    for (std::size_t i = 0; i < result.histograms.size(); ++i) {
      const auto& h = result.histograms[i];
      std::optional<std::string> image;
      if (!h.file.empty()) {
        // A picture sent along with the message comes before the folder, and is looked up by the
        // name exactly as the message gives it.
        if (auto sent = files.find(h.file); sent != files.end()) image = sent->second;
        else image = readHistogram(folder, h.file, h.mime);
        if (!image) {
          log_.warn("a histogram image could not be read",
                    {{"analyser", analyserId}, {"file", h.file}, {"folder", folder}});
          // Only this histogram is left out; the run is still filed. If the second of three fails,
          // the stored positions are 0 and 2.
          continue;
        }
      } else if (!h.image.empty()) {
        image = h.image;
      }
      // Stays null when the machine sent neither file nor picture; the row then carries the
      // channel counts alone.
      std::optional<store::Bytes> bytes;
      if (image) bytes = store::Bytes{*image};
      tx.Exec(ctx, q::analyser_histogram_insert, run, h.which, h.mime, bytes, joinInts(h.channels),
              static_cast<std::int64_t>(i));
    }
    match(ctx, tx, run, result.sample);
  });
}

// Works on the connection it is given, so it joins the transaction of file or Match. It reports
// nothing back: the outcome is in the run's status.
void Analysers::match(const Ctx& ctx, store::On on, std::int64_t runId, std::string_view sample) const {
  const auto number = upper(trimSpace(sample));
  auto found = on.Maybe<std::int64_t>(ctx, q::analyser_run_sample, number, runId);
  if (found) on.Exec(ctx, q::analyser_run_matched, *found, number, runId);
  else on.Exec(ctx, q::analyser_run_unmatched, runId);
}

// The id is a lab order's when byOrder is set, otherwise a run's.
std::vector<HistogramView> Analysers::histograms(const Ctx& ctx, store::On on, std::int64_t id, bool byOrder) const {
  auto rows = byOrder ? on.All(ctx, q::analyser_histograms_of_order, id) : on.All(ctx, q::analyser_histograms_of_run, id);
  std::vector<HistogramView> out;
  std::set<std::string, std::less<>> seen;
  for (auto& r : rows) {
    // The first row for each kind wins, so the order of the query's rows decides which picture is
    // shown. The set takes its own copy, which is why the name can be moved out below.
    if (!seen.insert(r.which).second) continue;
    HistogramView v{.which = std::move(r.which)};
    // A picture without bytes or without a type is left out, while its channels are still
    // returned.
    if (r.image && !r.image->empty() && !r.mime.empty()) v.image = dataURL(r.mime, *r.image);
    v.channels = splitInts(r.channels);
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace sv::service
