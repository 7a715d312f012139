#pragma once
// The discharge summary of a stay: drawn from the stay until one is stored, saved as a draft,
// signed, and corrected by a new version that replaces the signed one when it is signed in turn,
// so that what the patient was handed can always be printed again.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/record.hpp"
#include "domain/records.hpp"
#include "modules/documents/branding.hpp"
#include "modules/wards/inpatient.hpp"

namespace sv {
class Ctx;
namespace store {
class DB;
class On;
}  // namespace store
}  // namespace sv

namespace sv::service {

inline const ErrorKind ErrSummaryKind{"a summary is a discharge, against advice, a referral or a death summary"};
inline const ErrorKind ErrSummaryReview{"when to come back is a date, like 2026-10-23"};
inline const ErrorKind ErrSummaryUnsigned{"a summary is signed with its diagnosis and the condition at discharge"};
inline const ErrorKind ErrSummaryWhere{"a referral says where to, and a death summary the cause"};

struct SummaryTitle {
  std::string_view kind;
  std::string_view title;
};
extern const SummaryTitle summaryTitles[4];

// One version of a stay's summary, and the body of saving and signing (of which the id, version,
// status and the four written/signed members are ignored).
struct DischargeSummary {
  Optional<std::int64_t> id;
  std::int64_t version = 0;
  std::string status;  // "draft", "signed", "replaced"; "new" for the one drawn from the stay
  std::string kind;
  std::string diagnosisAdmission;
  std::string diagnosis;
  std::string icdCode;
  std::string history;
  std::string course;
  std::string investigations;
  std::string treatment;
  std::string procedures;
  std::string condition;
  std::vector<PrescriptionLine> homeMedicines;
  std::string advice;
  std::string reviewOn;  // YYYY-MM-DD
  std::string referredTo;
  std::string deathCause;
  std::string deathAt;
  Omit<std::string> writtenBy;
  Omit<std::string> updatedAt;
  Omit<std::string> signedBy;
  Omit<std::string> signedAt;

  // The first reason the summary may not be kept (as a draft, or signed); trims the review date.
  void check(bool forSigning);
};
BOOST_DESCRIBE_STRUCT(DischargeSummary, (),
                      (id, version, status, kind, diagnosisAdmission, diagnosis, icdCode, history, course,
                       investigations, treatment, procedures, condition, homeMedicines, advice, reviewOn, referredTo,
                       deathCause, deathAt, writtenBy, updatedAt, signedBy, signedAt))

struct SummaryVersion {
  std::int64_t version = 0;
  std::string status;
  Omit<std::string> signedBy;
  Omit<std::string> signedAt;
};
BOOST_DESCRIBE_STRUCT(SummaryVersion, (), (version, status, signedBy, signedAt))

struct StaySummary {
  std::int64_t admissionId = 0;
  DischargeSummary summary;
  std::vector<SummaryVersion> versions;  // newest first
};
BOOST_DESCRIBE_STRUCT(StaySummary, (), (admissionId, summary, versions))

// What the web client draws on the discharge letterhead.
struct SummaryDoc {
  Letterhead letterhead;
  std::string creditLine;
  std::string title;
  DischargeSummary summary;
  Staff doctor;  // id, name, qualifications and registration only
  Optional<std::int64_t> signatureAssetId;
  std::string number;
  std::string patientName;
  std::string patientCode;
  std::string ageSex;
  std::string address;
  Omit<std::string> language;
  std::string admittedAt;
  Omit<std::string> leftAt;  // while the stay is open, none
  std::string consultant;
};
BOOST_DESCRIBE_STRUCT(SummaryDoc, (),
                      (letterhead, creditLine, title, summary, doctor, signatureAssetId, number, patientName,
                       patientCode, ageSex, address, language, admittedAt, leftAt, consultant))

// A stored version as the summary query reads it.
struct SummaryRow {
  std::int64_t id = 0;
  std::int64_t version = 0;
  std::string status;
  std::string kind;
  std::string diagnosisAdmission;
  std::string diagnosis;
  std::string icdCode;
  std::string history;
  std::string course;
  std::string investigations;
  std::string treatment;
  std::string procedures;
  std::string condition;
  std::string homeMedicines;
  std::string advice;
  std::string reviewOn;
  std::string referredTo;
  std::string deathCause;
  std::string deathAt;
  std::string writtenByName;
  std::string updatedAt;
  std::string signedByName;
  std::optional<std::string> signedAt;
  std::int64_t writtenById = 0;
  std::int64_t signedById = 0;
};
BOOST_DESCRIBE_STRUCT(SummaryRow, (),
                      (id, version, status, kind, diagnosisAdmission, diagnosis, icdCode, history, course,
                       investigations, treatment, procedures, condition, homeMedicines, advice, reviewOn, referredTo,
                       deathCause, deathAt, writtenByName, updatedAt, signedByName, signedAt, writtenById,
                       signedById))

// A list of home medicines that does not read is logged and shown as none.
DischargeSummary scanSummary(const Ctx& ctx, const Logger& log, const SummaryRow& r);

// "draft" or "signed" of the stay's current version; empty when it has none or it cannot be read
// (logged).
std::string SummaryState(const Ctx& ctx, store::DB& db, std::int64_t stayId, const Logger& log = Logger());

// A lab value as printed: two decimals, then trailing zeros and a trailing point dropped.
std::string labNumber(double v);

class DischargeSummaries {
 public:
  // Without branding the document carries no signature image.
  DischargeSummaries(store::DB& db, const Branding* branding) : db_(&db), branding_(branding) {}
  DischargeSummaries& WithLogger(Logger log) {
    log_ = std::move(log);
    return *this;
  }

  StaySummary Get(const Ctx& ctx, std::int64_t stayId) const;
  StaySummary Save(const Ctx& ctx, std::int64_t stayId, DischargeSummary in, const Staff& by) const;
  StaySummary Sign(const Ctx& ctx, std::int64_t stayId, DischargeSummary in, const Staff& by) const;
  // Version 0 or less: the current one. Letterhead 0: the one for discharges.
  SummaryDoc Doc(const Ctx& ctx, std::int64_t stayId, std::int64_t version, std::int64_t letterheadId) const;

  // The highest version not replaced, or none.
  std::optional<SummaryRow> latest(const Ctx& ctx, std::int64_t stayId) const;
  // The new summary drawn from the stay; stores nothing.
  DischargeSummary prefill(const Ctx& ctx, std::int64_t stayId) const;
  // Writes the draft inside the caller's transaction, which holds the stay's row.
  void save(const Ctx& ctx, store::On tx, std::int64_t stayId, const DischargeSummary& in, const Staff& by) const;

 private:
  store::DB* db_;
  const Branding* branding_;
  Logger log_;
};

// The wards' view of the inpatient records with the summary's state read from the stored
// versions; the rest is answered by the records it was given.
class SummaryRecords final : public InpatientRecords {
 public:
  SummaryRecords(store::DB& db, const InpatientRecords& rest, Logger log = Logger())
      : db_(&db), rest_(&rest), log_(std::move(log)) {}
  std::string summaryState(const Ctx& ctx, std::int64_t stayId) const override {
    return SummaryState(ctx, *db_, stayId, log_);
  }
  std::optional<Consent> generalConsent(const Ctx& ctx, std::int64_t stayId, const Staff& by) const override {
    return rest_->generalConsent(ctx, stayId, by);
  }
  void ensureAgainstAdvice(const Ctx& ctx, std::int64_t stayId, const Staff& by) const override {
    rest_->ensureAgainstAdvice(ctx, stayId, by);
  }
  std::int64_t consentsOwed(const Ctx& ctx, std::int64_t stayId) const override {
    return rest_->consentsOwed(ctx, stayId);
  }
  std::map<std::int64_t, News2> latestScores(const Ctx& ctx) const override { return rest_->latestScores(ctx); }

 private:
  store::DB* db_;
  const InpatientRecords* rest_;
  Logger log_;
};

}  // namespace sv::service
