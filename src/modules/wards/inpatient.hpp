#pragma once
// The inpatient records as the wards reach them: the discharge summary's state, the stay's
// consents, and the early-warning scores of the patients in bed. The inpatient records keep
// them and answer once assembled; before that (and in tests of the wards alone)
// `NoInpatientRecords` finds no summary, owes no consent and scores no one, makes no general
// consent, and says that an against-advice consent was not kept.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/record.hpp"

namespace sv {
class Ctx;
struct Staff;
}  // namespace sv

namespace sv::service {

inline const ErrorKind ErrInpatientNotBuilt{"inpatient records are not built yet"};

// One consent of a stay as staff and the admission form see it: its words frozen when it was
// made, who signs it, and what became of it. Names stand for staff ids.
struct Consent {
  std::int64_t id = 0;
  std::string kind;
  std::string title;  // the kind's label; empty for a kind the app does not know
  std::string details;
  Optional<std::int64_t> doctorId;
  Omit<std::string> doctor;
  Omit<std::string> language;
  std::string body;
  Omit<std::string> bodyLocal;
  std::string signer;  // "patient" or "relative"
  std::string signerName;
  Omit<std::string> signerRelation;
  std::string status;  // "owed", "signed" or "void"
  std::string createdBy;
  std::string createdAt;  // RFC 3339, local
  Omit<std::string> printedAt;
  Omit<std::string> signedOn;  // YYYY-MM-DD as written on the page
  Omit<std::string> witness;
  Omit<std::string> recordedBy;
  Omit<std::string> pageName;
  Omit<std::string> voidReason;
  Omit<std::string> voidedBy;
};
BOOST_DESCRIBE_STRUCT(Consent, (),
                      (id, kind, title, details, doctorId, doctor, language, body, bodyLocal, signer, signerName,
                       signerRelation, status, createdBy, createdAt, printedAt, signedOn, witness, recordedBy,
                       pageName, voidReason, voidedBy))

// A NEWS2 early-warning result.
struct News2 {
  std::int64_t score = 0;
  bool complete = false;
  bool red = false;
  std::string risk;
  bool tellDoctor = false;
  double everyHours = 0;  // hours to the next set: 0.5 is half an hour
};
BOOST_DESCRIBE_STRUCT(News2, (), (score, complete, red, risk, tellDoctor, everyHours))

class InpatientRecords {
 public:
  virtual ~InpatientRecords() = default;
  // "draft" or "signed" of the stay's newest summary that is not replaced; empty when none or
  // when it cannot be read.
  virtual std::string summaryState(const Ctx& ctx, std::int64_t stayId) const = 0;
  // The stay's general consent, made first when it has none; none when there is no consent.
  virtual std::optional<Consent> generalConsent(const Ctx& ctx, std::int64_t stayId, const Staff& by) const = 0;
  // Makes sure the stay has an against-advice consent and marks it printed; throws when it is
  // not kept.
  virtual void ensureAgainstAdvice(const Ctx& ctx, std::int64_t stayId, const Staff& by) const = 0;
  // How many of the stay's consents are still owed (0 when that cannot be read).
  virtual std::int64_t consentsOwed(const Ctx& ctx, std::int64_t stayId) const = 0;
  // The latest score of each open stay with vitals, by stay.
  virtual std::map<std::int64_t, News2> latestScores(const Ctx& ctx) const = 0;
};

class NoInpatientRecords final : public InpatientRecords {
 public:
  std::string summaryState(const Ctx&, std::int64_t) const override { return {}; }
  std::optional<Consent> generalConsent(const Ctx&, std::int64_t, const Staff&) const override { return std::nullopt; }
  // Nothing keeps the consent yet: the caller is told so and warns.
  void ensureAgainstAdvice(const Ctx&, std::int64_t, const Staff&) const override {
    throw Error(ErrInpatientNotBuilt, "the against-advice consent is not kept: inpatient records are not built yet");
  }
  std::int64_t consentsOwed(const Ctx&, std::int64_t) const override { return 0; }
  std::map<std::int64_t, News2> latestScores(const Ctx&) const override { return {}; }
};

}  // namespace sv::service
