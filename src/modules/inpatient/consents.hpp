#pragma once
// The consents of a stay: what the patient, or a relative for them, agreed to. A consent is made
// with its words filled in from the clinic's wording of its kind (the app's English unless the
// clinic wrote its own, and the clinic's words in the patient's second language), frozen there,
// printed, signed on paper before a witness, and its signed page added back; while still owed it
// may be made void with a reason. Signed and void are final.
//
// The general consent is made by itself the first time an open stay's consents (or its admission
// form) are read, the against-advice consent when the ward prints its form. A stay holds one of
// each that is not void, kept by a partial unique index, so two first reads at once make one.
// Signing and voiding change only a consent still owed, so of two at once one wins. Every change
// writes its "consent" line on the stay's log in its own transaction. Nothing is published.

#include <cstdint>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/record.hpp"
#include "core/time.hpp"
#include "domain/records.hpp"
#include "domain/tables.hpp"
#include "modules/documents/branding.hpp"
#include "modules/documents/uploads.hpp"
#include "modules/inpatient/heading.hpp"
#include "modules/wards/inpatient.hpp"

namespace sv {
class Ctx;
namespace store {
class DB;
}
}  // namespace sv

namespace sv::service {

inline const ErrorKind ErrConsentSigned{"that consent is already signed"};
inline const ErrorKind ErrConsentVoid{"that consent is void"};
inline const ErrorKind ErrConsentTaken{"this stay already has that consent"};
inline const ErrorKind ErrConsentKind{"choose what the consent is for"};
inline const ErrorKind ErrConsentDetails{"say what is to be done, and its risks"};
inline const ErrorKind ErrConsentDoctor{"choose the doctor explaining it"};
inline const ErrorKind ErrConsentRelative{"a relative signing says who they are and their relation"};
inline const ErrorKind ErrConsentPage{"add the signed page — a photograph or a scan"};
inline const ErrorKind ErrConsentSignedOn{
    "the date it was signed is a date, like 2026-10-11, and not later than today"};
inline const ErrorKind ErrConsentWitness{"say who witnessed the signature"};
inline const ErrorKind ErrConsentVoidWhy{"say why the consent is void"};
inline const ErrorKind ErrWordingKind{"that wording is for a consent the clinic words itself"};

struct ConsentKind {
  std::string_view kind;
  std::string_view label;
};
BOOST_DESCRIBE_STRUCT(ConsentKind, (), (kind, label))

// The seven kinds in the order the screens offer them.
extern const ConsentKind consentKinds[7];
// The second languages a consent may print in (and a patient's language may be).
extern const std::string_view patientLanguages[5];
// The blanks a wording may use.
extern const TextSet consentBlanks;
// The app's English wording of the six kinds the clinic may word; against-advice has none.
struct DefaultWording {
  std::string_view kind;
  std::string_view text;
};
extern const DefaultWording consentWordings[6];

// A kind's wording as used now: the English (the clinic's own, else the app's) and the clinic's
// words in each second language it wrote.
struct ConsentWording {
  std::string english;
  std::map<std::string, std::string> local;
};
BOOST_DESCRIBE_STRUCT(ConsentWording, (), (english, local))

struct NewConsent {
  std::string kind;
  std::string details;
  std::int64_t doctorId = 0;
  std::string language;
  std::string signer;
  std::string signerName;
  std::string signerRelation;
};
BOOST_DESCRIBE_STRUCT(NewConsent, (), (kind, details, doctorId, language, signer, signerName, signerRelation))

struct StayConsents {
  std::vector<Consent> consents;  // by id
  std::int64_t owed = 0;
  std::vector<ConsentKind> kinds;
  Omit<std::string> language;  // the patient's
};
BOOST_DESCRIBE_STRUCT(StayConsents, (), (consents, owed, kinds, language))

// What the web client draws on the letterhead for stay forms, the stay's heading at its top level.
struct ConsentDoc : StayHeading {
  Letterhead letterhead;
  std::string creditLine;
  Consent consent;
  Staff doctor;  // id, name, qualifications and registration only
};
BOOST_DESCRIBE_STRUCT(ConsentDoc, (StayHeading), (letterhead, creditLine, consent, doctor))

// The signed page as sent.
struct SignedPage {
  std::string signedOn;
  std::string witness;
  std::string signer;
  std::string signerName;
  std::string signerRelation;
  std::string fileName;
  std::istream* content = nullptr;  // none when no file was sent
};

// How many of the stay's consents are owed; 0 when that cannot be read.
std::int64_t ConsentsOwed(const Ctx& ctx, store::DB& db, std::int64_t stayId);

class Consents {
 public:
  // Signed pages are kept in `folder`, the clinic's uploads folder.
  Consents(store::DB& db, std::string folder, const Clock& clock = systemClock)
      : db_(&db), folder_(std::move(folder)), clock_(&clock) {}

  // The six worded kinds' wordings, by kind.
  std::map<std::string, ConsentWording> Wording(const Ctx& ctx) const;
  // An empty language is the English wording; an empty text brings back the default.
  void SetWording(const Ctx& ctx, std::string_view kind, std::string_view language, std::string_view text) const;
  StayConsents List(const Ctx& ctx, std::int64_t stayId, const Staff& by) const;
  // ErrNotFound when the stay has no such consent.
  Consent Get(const Ctx& ctx, std::int64_t stayId, std::int64_t consentId) const;
  Consent Create(const Ctx& ctx, std::int64_t stayId, NewConsent in, const Staff& by) const;
  // Makes the general consent of an open stay that never had one.
  void EnsureGeneral(const Ctx& ctx, std::int64_t stayId, const Staff& by) const;
  // The stay's general consent with its words, made first when due; none when it has none.
  std::optional<Consent> General(const Ctx& ctx, std::int64_t stayId, const Staff& by) const;
  // Makes sure the stay has its against-advice consent, and marks it printed.
  void EnsureAgainstAdvice(const Ctx& ctx, std::int64_t stayId, const Staff& by) const;
  // Records the first print only.
  void Printed(const Ctx& ctx, std::int64_t stayId, std::int64_t consentId) const;
  Consent AddSigned(const Ctx& ctx, std::int64_t stayId, std::int64_t consentId, SignedPage page,
                    const Staff& by) const;
  Consent Void(const Ctx& ctx, std::int64_t stayId, std::int64_t consentId, std::string_view reason,
               const Staff& by) const;
  // The signed page; ErrNotFound when none is added.
  Opened Page(const Ctx& ctx, std::int64_t stayId, std::int64_t consentId) const;
  // Letterhead 0: the one for stay forms.
  ConsentDoc Doc(const Ctx& ctx, std::int64_t stayId, std::int64_t consentId, std::int64_t letterheadId) const;

  // What a consent's words are made from.
  struct StayFacts {
    std::string patientName;
    std::string age;  // "34 years"; empty when not recorded
    std::string sex;
    std::string language;
    std::string consultant;
    std::int64_t consultantId = 0;
    std::string attendantName;
    std::string attendantRelation;
    bool open = false;
  };
  // ErrNotFound for an unknown stay.
  StayFacts facts(const Ctx& ctx, std::int64_t stayId) const;
  // The English and second-language words of a kind, its blanks filled with `values`.
  std::pair<std::string, std::string> words(const Ctx& ctx, std::string_view kind, std::string_view language,
                                            const std::map<std::string, std::string, std::less<>>& values) const;

 private:
  // The consents of the stay by id, or its one consent.
  std::vector<Consent> read(const Ctx& ctx, std::int64_t stayId, std::int64_t consentId) const;
  // The blank values of a consent's words: today is the server's local day.
  std::map<std::string, std::string, std::less<>> blanks(std::string patient, std::string age, std::string doctor,
                                                         std::string procedure) const;

  store::DB* db_;
  std::string folder_;
  const Clock* clock_;
};

}  // namespace sv::service
