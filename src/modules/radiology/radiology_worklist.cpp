// The modality worklist: the paid studies waiting for a machine's kind of imaging, answered to
// the machine's query so that names, codes and accession numbers are never typed on it.
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "core/ctx.hpp"
#include "core/text.hpp"
#include "dicomenc/dicomenc.hpp"
#include "imaging/read.hpp"
#include "imaging/samples.hpp"
#include "modules/radiology/queries.hpp"
#include "modules/radiology/radiology.hpp"
#include "modules/radiology/rows.hpp"
#include "store/db.hpp"
#include "store/settings.hpp"

namespace sv::service {

namespace {

// The one transfer syntax here whose elements carry no value representation; worklistFor encodes
// explicitly for any other.
constexpr std::string_view ImplicitLittle = "1.2.840.10008.1.2";

// The text's characters in capitals (scripts without case, Devanagari among them, unchanged). Most
// names are ASCII, which needs no ICU.
std::u32string upperCodePoints(std::string_view text) {
  std::u32string out;
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    out.resize(text.size());
    std::transform(text.begin(), text.end(), out.begin(), [](char c) {
      return static_cast<char32_t>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    });
    return out;
  }
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  // The root locale keeps the result independent of the server's language; under Turkish rules "i"
  // would not become "I". Capitals can be longer than the original, as "ß" becomes "SS", so key
  // and value must both pass through here.
  u.toUpper(icu::Locale::getRoot());
  out.reserve(static_cast<std::size_t>(u.length()));
  // Steps by whole code points, so a character held as a surrogate pair counts as one for "?".
  for (std::int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) out.push_back(static_cast<char32_t>(u.char32At(i)));
  return out;
}

// A query key made once and matched against every study's value.
class KeyPattern {
 public:
  explicit KeyPattern(std::string_view pattern) {
    std::string p(pattern);
    // DICOM parts names with "^" where the stored names are matched with spaces: "RAO^S*" becomes
    // "RAO S*".
    std::replace(p.begin(), p.end(), '^', ' ');
    pat_ = upperCodePoints(trimSpace(p));
    // An empty key asks for everything, the same as "*".
    all_ = pat_.empty() || pat_ == U"*";
  }

  bool matches(std::string_view value) const {
    if (all_) return true;
    const auto val = upperCodePoints(value);
    // Greedy, going back only to the last "*": never exponential.
    std::size_t i = 0, j = 0, star = std::u32string::npos, resume = 0;
    while (j < val.size()) {
      if (i < pat_.size() && (pat_[i] == U'?' || pat_[i] == val[j])) {
        ++i;
        ++j;
      } else if (i < pat_.size() && pat_[i] == U'*') {
        // Remembers the star and where its share of the value begins, trying first with an empty
        // share.
        star = i++;
        resume = j;
      } else if (star != std::u32string::npos) {
        // Lets the last star take one more character and tries the rest of the key again from
        // there.
        i = star + 1;
        j = ++resume;
      } else {
        return false;
      }
    }
    while (i < pat_.size() && pat_[i] == U'*') ++i;
    // Anything left in the key besides stars means the value was too short.
    return i == pat_.size();
  }

  // The key in capitals when it has no wildcard, for the statement to narrow the rows by; the
  // match above still decides.
  std::optional<std::string> exact() const {
    // Without a value here the statement is not narrowed by this key.
    if (all_ || pat_.find_first_of(U"*?") != std::u32string::npos) return std::nullopt;
    std::string out;
    icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(pat_.data()), static_cast<std::int32_t>(pat_.size()))
        .toUTF8String(out);
    return out;
  }

 private:
  std::u32string pat_;
  bool all_ = false;
};

std::string sexCode(std::string_view sex) {
  const auto s = asciiLower(sex);
  // Any other value gives an empty code rather than a guess.
  return s == "male" ? "M" : s == "female" ? "F" : "";
}

}  // namespace

// For a single comparison; worklistFor keeps its KeyPattern objects instead, so the key is
// prepared once for all rows.
bool wildcard(std::string_view pattern, std::string_view value) { return KeyPattern(pattern).matches(value); }

std::string Radiology::studyUIDRoot(const Ctx& ctx) const {
  auto stored = [&] { return setting(ctx, "dicom.uid_root", ""); };
  if (auto root = stored(); !root.empty()) return root;
  const auto made = imaging::newUID();
  // The first root stored stays the clinic's for good: every Study Instance UID given out is on it.
  alsoTry(log_, "storing the clinic's UID root",
          [&] { store::putSettingOnce(ctx, store::On(*db_), "dicom.uid_root", made); });
  // Two first calls at once may each make a root. Reading back gives both the one that was stored;
  // the root made here is used only if none can be read.
  auto root = stored();
  return root.empty() ? made : root;
}

std::vector<std::string> Radiology::worklistFor(const Ctx& ctx, std::string_view callingAE,
                                                std::string_view identifier,
                                                std::string_view transferSyntax) const {
  const auto title = asciiUpper(callingAE);
  const auto machine = db_->Maybe(ctx, q::imaging_devices_live.with(q::imaging_devices_live_when::ae), title);
  if (!machine) throw Error(ErrNotFound);
  // Machines of kind "other" are given the X-ray list.
  const bool usg = machine->kind == "ultrasound" || machine->kind == "echo";
  const auto [name, id] = imaging::QueryKeys(identifier, transferSyntax);
  const KeyPattern byName(name), byID(id);
  const auto nameKey = byName.exact(), idKey = byID.exact();
  namespace when = q::imaging_worklist_entries_when;
  // The flags choose the conditions, and the arguments below must match them: kind first, then
  // name, then code.
  const auto query = q::imaging_worklist_entries.with((nameKey ? when::name : 0) | (idKey ? when::code : 0));
  const std::string kind = usg ? "usg" : "xray";
  auto rows = nameKey && idKey ? db_->All(ctx, query, kind, *nameKey, *idKey)
              : nameKey        ? db_->All(ctx, query, kind, *nameKey)
              : idKey          ? db_->All(ctx, query, kind, *idKey)
                               : db_->All(ctx, query, kind);
  std::vector<WorklistEntryRow> kept;
  for (auto& e : rows)
    if (byName.matches(e.patientName) && byID.matches(e.patientCode)) kept.push_back(std::move(e));
  // Leaves before studyUIDRoot, so a query with no matches does not create a root.
  if (kept.empty()) return {};

  const auto root = studyUIDRoot(ctx);
  // The scheduled start is the moment of the query, in local time, not the time of the order.
  const auto now = localParts(clock_->now());
  const auto date = fmt::format("{:04d}{:02d}{:02d}", now.year, now.month, now.day);
  const auto time = fmt::format("{:02d}{:02d}{:02d}", now.hour, now.minute, now.second);
  const bool explicitVR = transferSyntax != ImplicitLittle;
  std::vector<std::string> out;
  out.reserve(kept.size());
  for (const auto& e : kept) {
    // accessionStudy reads this form back: study 42 goes out as "RAD-42", and an image carrying it
    // is filed to study 42. Change both together.
    const auto accession = fmt::format("RAD-{}", e.id);
    using dicomenc::Elem;
    const dicomenc::Item step = {
        Elem(0x00080060, "CS", std::string(usg ? "US" : "DX")),
        Elem(0x00400001, "AE", title),
        Elem(0x00400002, "DA", date),
        Elem(0x00400003, "TM", time),
        Elem(0x00400007, "LO", e.description),
        Elem(0x00400009, "SH", accession),
    };
    // ISO_IR 192 declares the text as UTF-8. Elements stand in rising tag order, as DICOM
    // requires, and the birth date is sent empty. The study UID is the root plus the study's id,
    // so asking again gives the same UID for the same study as long as the root is unchanged.
    const Elem set[] = {
        Elem(0x00080005, "CS", std::string("ISO_IR 192")),
        Elem(0x00080050, "SH", accession),
        Elem(0x00080090, "PN", e.orderedBy),
        Elem(0x00100010, "PN", e.patientName),
        Elem(0x00100020, "LO", e.patientCode),
        Elem(0x00100030, "DA"),
        Elem(0x00100040, "CS", sexCode(e.sex)),
        Elem(0x0020000D, "UI", fmt::format("{}.{}", root, e.id)),
        Elem(0x00321060, "LO", e.description),
        Elem(0x00400100, "SQ", std::vector<dicomenc::Item>{step}),
        Elem(0x00401001, "SH", accession),
    };
    out.push_back(dicomenc::Encode(set, explicitVR));
  }
  return out;
}

}  // namespace sv::service
