/*
 * Files uploaded report documents against a lab order, lists them and opens them again. Filing
 * first makes sure the order has a result, then writes the file to the folder, and last records it
 * in a transaction that locks the order; if recording fails with an Error, the file is removed. A
 * document that repeats an earlier one by content or by name is still filed, but marked with the
 * reason. Reports are addressed by their place within the order, counted from 1, so the listing
 * and the opening must agree on the order of the rows.
 */
#include "modules/lab/lab_reports.hpp"

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "core/ctx.hpp"
#include "core/wrapped.hpp"
#include "domain/records.hpp"
#include "modules/documents/numbers.hpp"
#include "modules/lab/lab_rows.hpp"
#include "modules/lab/queries.hpp"

namespace sv::service {

namespace {

// Counted in code points, not bytes, and including the ellipsis that marks a cut.
constexpr std::size_t kLongestName = 120;

// Words the reason given by repeats, both at filing and later from the stored reason. The views
// point at literals, so they outlive the call.
std::string_view noteOf(std::string_view why) {
  if (why == "file") return "This is the same document as one already filed against this test.";
  if (why == "name") return "A report with this name is already filed against this test.";
  return "";
}

// RFC 3339 in UTC, with the fraction only when the time has one.
std::string utcStamp(Time t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  std::string out = SQLTime(t);
  out[10] = 'T';
  if (auto ns = (t - secs).count(); ns > 0) {
    // Padding to nine digits keeps the leading zeros: 5 ms is 005000000 and ends as ".005", 250 ms
    // as ".25".
    auto frac = fmt::format("{:09}", ns);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  return out + "Z";
}

// Knows the ASCII blanks only; a no-break space is kept as part of the name.
bool isBlank(char32_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The code points of UTF-8 text; a byte that does not begin a valid sequence becomes U+FFFD.
std::u32string decode(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The leading bits give the length of the sequence; 0 marks a byte that cannot start one, such
    // as a stray continuation byte.
    int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = len > 0 && i + len <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      ok = (c & 0xC0) == 0x80;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not valid UTF-8.
    static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    // The bytes C0 AF would read as 0x2F, a slash, but two bytes must encode at least 0x80, so
    // they are refused.
    if (ok && (cp < least[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)) ok = false;
    if (!ok) {
      out.push_back(U'\uFFFD');
      // Steps over one byte only, so that a good character after a broken start survives: C3 41
      // gives U+FFFD and then "A".
      ++i;
      continue;
    }
    out.push_back(cp);
    i += static_cast<std::size_t>(len);
  }
  return out;
}

// Expects code points as decode yields them and does not check for surrogates or values out of
// range itself.
std::string encode(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

void trimWhere(std::u32string& s, bool (*drop)(char32_t)) {
  std::size_t a = 0, b = s.size();
  while (a < b && drop(s[a])) ++a;
  while (b > a && drop(s[b - 1])) --b;
  s = s.substr(a, b - a);
}

}  // namespace

// Turns the sent file name into the one that is shown and compared for repeats. The folder part
// goes first, then control characters, then dots at either end; blanks are trimmed again because
// removing dots can bare new ones. A name of nothing but dots becomes "report".
std::string displayName(std::string_view fileName) {
  auto name = decode(fileName);
  trimWhere(name, isBlank);
  if (auto slash = name.find_last_of(U"/\\"); slash != std::u32string::npos) name.erase(0, slash + 1);
  std::erase_if(name, [](char32_t c) { return c < 0x20 || c == 0x7F; });
  trimWhere(name, [](char32_t c) { return c == U'.'; });
  trimWhere(name, isBlank);
  if (name.empty()) return "report";
  if (name.size() > kLongestName) {
    // A name of 130 code points keeps its first 119, loses any blanks at the cut and gains the
    // ellipsis, so it never exceeds 120. Its extension goes with the rest.
    name.resize(kLongestName - 1);
    while (!name.empty() && isBlank(name.back())) name.pop_back();
    name.push_back(U'\u2026');
  }
  return encode(name);
}

// Keeps pointers to the database and the clock, so both must outlive this object.
LabReports::LabReports(store::DB& db, std::string folder, const Clock& clock)
    : db_(&db), folder_(std::move(folder)), clock_(&clock) {}

// Runs in a transaction of its own before the file is written, so a result started here stays even
// if the filing then fails.
void LabReports::ensureResult(const Ctx& ctx, std::int64_t orderId) const {
  wrapped("starting the result", [&] {
    db_->InTx(ctx, [&](store::Tx& tx) {
      // Filings of one test queue on its order: only the first draws a number.
      tx.Maybe<std::int64_t>(ctx, q::lab_order_lock, orderId);
      if (tx.Maybe<std::int64_t>(ctx, q::lab_result_of_order, orderId)) return;
      tx.Exec(ctx, q::lab_result_start, orderId, nextLabResultNumber(ctx, tx, *clock_));
    });
  });
}

// The content is compared first: a document that matches in both content and name is reported as
// "file". An empty Repeat means it is new.
LabReports::Repeat LabReports::repeats(const Ctx& ctx, store::On on, std::int64_t orderId, std::string_view name,
                                       std::string_view hash) const {
  if (auto id = on.Maybe<std::int64_t>(ctx, q::lab_report_same_file, orderId, hash)) return {id, "file"};
  if (auto id = on.Maybe<std::int64_t>(ctx, q::lab_report_same_name, orderId, name)) return {id, "name"};
  return {};
}

Filed LabReports::Attach(const Ctx& ctx, std::int64_t orderId, std::string_view fileName, std::istream& content,
                         const Staff& by) const {
  // The type and the order are checked before anything is written, so a refused upload leaves
  // neither a result nor a file.
  checkUploadType(fileName);
  if (!db_->Maybe<std::int64_t>(ctx, q::lab_order_exists, orderId)) throw Error(ErrNotFound);
  ensureResult(ctx, orderId);
  // Written outside the transaction, so the order is not locked while the content streams in.
  const auto stored = writeUpload(folder_, fmt::format("order-{}", orderId), fileName, content, *clock_);

  Filed out{.name = displayName(fileName)};
  try {
    db_->InTx(ctx, [&](store::Tx& tx) {
      // Filings of one test queue on its order, so that each one's place counts those before it.
      tx.Maybe<std::int64_t>(ctx, q::lab_order_lock, orderId);
      // Looked up before the insert, or the new report would match itself.
      const auto repeat = repeats(ctx, store::On(*db_, tx), orderId, out.name, stored.sha256);
      const auto id = tx.InsertID(ctx, q::lab_report_insert, orderId, stored.path, out.name,
                                  static_cast<std::int64_t>(stored.size), stored.sha256, repeat.of, repeat.why,
                                  by.id ? std::optional<std::int64_t>(by.id) : std::nullopt, clock_->now());
      out.number = tx.Value<std::int64_t>(ctx, q::lab_report_place, orderId, id);
      out.duplicate = repeat.why;
      out.note = noteOf(repeat.why);
    });
  } catch (const Error& e) {
    // Nothing recorded: the file goes too.
    std::error_code ec;
    // The error code overload does not throw on a failed removal, so the recording error is the
    // one passed on.
    std::filesystem::remove(stored.path, ec);
    throw wrap(e, "recording the report");
  }
  return out;
}

std::vector<ReportFile> LabReports::Reports(const Ctx& ctx, std::int64_t orderId) const {
  std::vector<ReportFile> out;
  for (auto& f : db_->All(ctx, q::lab_reports_of_order, orderId))
    out.push_back({.number = static_cast<std::int64_t>(out.size()) + 1,
                   .name = std::move(f.name),
                   .sizeBytes = f.sizeBytes,
                   .when = utcStamp(f.attachedAt),
                   .by = std::move(f.byName),
                   .duplicate = f.why,
                   .note = std::string(noteOf(f.why))});
  return out;
}

Opened LabReports::Open(const Ctx& ctx, std::int64_t orderId, std::int64_t number) const {
  // Numbers count from 1 and the query takes an offset, so report 3 is read at offset 2. Zero or
  // less asks for the newest.
  const auto path = number > 0 ? db_->Maybe<std::string>(ctx, q::lab_report_path_at, orderId, number - 1)
                               : db_->Maybe<std::string>(ctx, q::lab_report_path_newest, orderId);
  if (!path) throw Error(ErrNotFound);
  return openUpload(folder_, *path);
}

std::int64_t LabReports::PatientOfOrder(const Ctx& ctx, std::int64_t orderId) const {
  // Answers 0 instead of throwing when no patient is found.
  return db_->Maybe<std::int64_t>(ctx, q::lab_order_patient, orderId).value_or(0);
}

}  // namespace sv::service
