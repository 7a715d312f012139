#pragma once
// Medical certificates issued from a visit: medical leave, fitness to resume duty, fitness for an
// activity and the reply to a referring doctor. The words come from the clinic's wording of the
// kind (or the default), with blanks filled from the visit, the patient and what the doctor
// entered; they are written once, at issue, and stored as issued. An issued certificate is never
// edited: a mistake is put right by cancelling it (the number stays, marked cancelled, with who
// and why) and issuing another. Numbers run in one series a year: "MC-2026-0001".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/record.hpp"
#include "core/time.hpp"
#include "domain/records.hpp"
#include "modules/documents/branding.hpp"
#include "domain/tables.hpp"

namespace sv {
class Ctx;
namespace store {
class DB;
}  // namespace store
}  // namespace sv

namespace sv::service {

inline const ErrorKind ErrCertificateKind{"that is not a kind of certificate the clinic issues"};
inline const ErrorKind ErrLeaveDays{"medical leave needs the first and last day of rest, the last not before the first"};
inline const ErrorKind ErrResumeDay{"fitness to resume needs the day the patient may resume"};
inline const ErrorKind ErrActivity{"fitness for an activity needs the activity"};
inline const ErrorKind ErrCertificateNeeds{"this certificate needs"};
inline const ErrorKind ErrCancelReason{"cancelling a certificate needs a reason, for the register"};
inline const ErrorKind ErrAlreadyCancelled{"that certificate is already cancelled"};
inline const ErrorKind ErrNotYourCertificate{
    "only the doctor who issued a certificate, or someone whose role may cancel any, can cancel it"};

// What the doctor enters.
struct IssueRequest {
  std::string kind;
  std::string diagnosis;
  std::string restFrom;   // YYYY-MM-DD
  std::string restUntil;  // YYYY-MM-DD
  std::string activity;
  std::string remarks;
};
BOOST_DESCRIBE_STRUCT(IssueRequest, (), (kind, diagnosis, restFrom, restUntil, activity, remarks))

struct Certificate {
  std::int64_t id = 0;
  std::string number;
  std::int64_t visitId = 0;
  std::int64_t patientId = 0;
  std::int64_t doctorId = 0;  // who issued it
  std::string kind;
  std::string diagnosis;
  Omit<std::string> restFrom;
  Omit<std::string> restUntil;
  Omit<std::string> activity;
  Omit<std::string> remarks;
  std::string body;  // the words as issued: what prints, always
  Time issuedAt{};
  Optional<Time> cancelledAt;
  Omit<std::string> cancelledBy;  // the canceller's name
  Omit<std::string> cancelReason;
};
BOOST_DESCRIBE_STRUCT(Certificate, (),
                      (id, number, visitId, patientId, doctorId, kind, diagnosis, restFrom, restUntil, activity, remarks,
                       body, issuedAt, cancelledAt, cancelledBy, cancelReason))

// A certificate's page as the web client lays it out and prints it: the stored words on the
// letterhead chosen for certificates, under the issuer's name and signature.
struct CertificateDoc {
  Certificate certificate;
  Letterhead letterhead;
  std::string creditLine;
  Staff doctor;  // the issuer: id, name, qualifications, registration
  Optional<std::int64_t> signatureAssetId;
  std::string patientName;
  std::string patientCode;
};
BOOST_DESCRIBE_STRUCT(CertificateDoc, (),
                      (certificate, letterhead, creditLine, doctor, signatureAssetId, patientName, patientCode))

// The blanks a certificate wording may use.
const TextSet& certificateBlanks();

class Certificates {
 public:
  explicit Certificates(store::DB& db);
  Certificates(store::DB& db, const Clock& clock);
  // With the letterheads its pages are laid out on.
  Certificates(store::DB& db, const Branding& branding);

  // Each kind's wording in force: the clinic's own where it stored one, else the default.
  TextMap Wording(const Ctx& ctx) const;
  // Stores the clinic's wording of a kind; an empty one brings the default back.
  void SetWording(const Ctx& ctx, std::string_view kind, std::string_view wording) const;
  // The words issuing would store; stores nothing and takes no number.
  std::string Preview(const Ctx& ctx, std::int64_t visitId, const IssueRequest& in) const;
  // Issues a certificate on the visit by `issuer`, with the year's next number.
  Certificate Issue(const Ctx& ctx, std::int64_t visitId, const Staff& issuer, const IssueRequest& in) const;
  // ErrNotFound when there is no such certificate.
  Certificate Get(const Ctx& ctx, std::int64_t id) const;
  // The visit's certificates, newest first; none for an unknown visit.
  std::vector<Certificate> ForVisit(const Ctx& ctx, std::int64_t visitId) const;
  // Cancels an issued certificate for the reason given, by its issuer or by someone who holds
  // care.certificates_any.
  void Cancel(const Ctx& ctx, std::int64_t id, std::string_view reason, const Staff& by) const;
  // The certificate's page on the letterhead asked for (0: the one for certificates); ErrNotFound
  // for an unknown certificate or when no letterhead is set up.
  CertificateDoc Doc(const Ctx& ctx, std::int64_t id, std::int64_t letterheadId) const;

  // The body of a certificate, its patient and the request as it is to be stored.
  struct Rendered {
    std::string body;
    std::int64_t patientId = 0;
    IssueRequest stored;
  };
  Rendered render(const Ctx& ctx, std::int64_t visitId, const IssueRequest& in) const;

 private:
  store::DB* db_;
  const Clock* clock_;
  const Branding* branding_ = nullptr;
};

}  // namespace sv::service
