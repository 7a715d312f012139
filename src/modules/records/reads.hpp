#pragma once
// Reads: what staff open on one patient, visit, bill or lab order. The patient directory, the
// record page (profile, money, a timeline of everything that happened, repeated diagnoses,
// medicines given before, lab value trends), the visit page the doctor works from, the bill view
// of the desk and the lab-order view of the bench. Nothing here changes anything, and every read
// runs a fixed number of bounded queries however long the patient's history.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/record.hpp"
#include "core/time.hpp"
#include "domain/records.hpp"
#include "modules/records/bills.hpp"
#include "modules/outpatient/clinical.hpp"
#include "modules/lab/lab_reports.hpp"

namespace sv {
class Ctx;
namespace store {
class DB;
}
}  // namespace sv

namespace sv::service {

class Billing;

struct DirectoryRow {
  std::int64_t id = 0;
  std::string code;
  std::string name;
  std::string phone;
  std::string ageSex;     // "34 female"
  std::string lastVisit;  // the latest visit day, "" when none
  std::string doctor;     // of the latest visit, "" when none
  Paise duesPaise;
  Omit<std::string> bed;
};
BOOST_DESCRIBE_STRUCT(DirectoryRow, (), (id, code, name, phone, ageSex, lastVisit, doctor, duesPaise, bed))

struct DirectoryPage {
  std::vector<DirectoryRow> patients;
  std::int64_t total = 0;
  std::int64_t page = 1;
  std::int64_t pages = 0;
};
BOOST_DESCRIBE_STRUCT(DirectoryPage, (), (patients, total, page, pages))

struct TimelineEntry {
  std::string kind;  // "consultation", "lab", "procedure", "bill", "prescription", "stay"
  std::string when;  // the visit's day
  std::string title;
  std::string detail;
  Omit<std::string> flag;
  Optional<std::int64_t> visitId;
  Optional<std::int64_t> orderId;
  Optional<std::int64_t> admissionId;
  Optional<std::int64_t> invoiceId;
  Optional<std::int64_t> studyId;
  bool hasReport = false;
  std::int64_t reportCount = 0;
};
BOOST_DESCRIBE_STRUCT(TimelineEntry, (),
                      (kind, when, title, detail, flag, visitId, orderId, admissionId, invoiceId, studyId, hasReport,
                       reportCount))

struct ProblemLine {
  std::string diagnosis;
  std::int64_t times = 0;
  std::string firstSeen;
  std::string lastSeen;
};
BOOST_DESCRIBE_STRUCT(ProblemLine, (), (diagnosis, times, firstSeen, lastSeen))

struct MedicineLine {
  std::string drug;
  std::int64_t times = 0;
  std::string lastGiven;
  std::string lastDose;
  std::string lastBy;
  std::string instructions;
};
BOOST_DESCRIBE_STRUCT(MedicineLine, (), (drug, times, lastGiven, lastDose, lastBy, instructions))

struct TrendPoint {
  std::string when;
  double value = 0;
  std::string flag;
};
BOOST_DESCRIBE_STRUCT(TrendPoint, (), (when, value, flag))

struct PatientRecord {
  Patient patient;
  std::int64_t visits = 0;
  Paise lifetimeBilledPaise;
  Paise duesPaise;
  std::vector<TimelineEntry> timeline;
  std::vector<ProblemLine> problems;
  std::vector<MedicineLine> medicines;
  std::map<std::string, std::vector<TrendPoint>, std::less<>> trends;
};
BOOST_DESCRIBE_STRUCT(PatientRecord, (),
                      (patient, visits, lifetimeBilledPaise, duesPaise, timeline, problems, medicines, trends))

struct VitalsRow {
  Optional<std::int64_t> systolic;
  Optional<std::int64_t> diastolic;
  Optional<std::int64_t> pulse;
  Optional<double> tempF;
  Optional<std::int64_t> spo2;
  Optional<double> weightKg;
  Optional<double> heightCm;
  Optional<double> headCircumferenceCm;
};
BOOST_DESCRIBE_STRUCT(VitalsRow, (),
                      (systolic, diastolic, pulse, tempF, spo2, weightKg, heightCm, headCircumferenceCm))

struct ConsultationRow {
  std::string complaint;
  std::string examination;
  std::string diagnosis;
  std::string icdCode;
  std::string advice;
  std::string reviewOn;
  std::int64_t referTo = 0;
};
BOOST_DESCRIBE_STRUCT(ConsultationRow, (), (complaint, examination, diagnosis, icdCode, advice, reviewOn, referTo))

struct VisitDetail {
  std::int64_t visitId = 0;
  Patient patient;
  Omit<std::string> token;
  VisitKind kind;
  std::string reason;
  std::string status;
  std::string lastVisit;
  std::int64_t visitCount = 0;
  Optional<VitalsRow> vitals;
  ConsultationRow consultation;
  std::vector<PrescriptionLine> prescription;
  std::vector<AdvisedLine> advised;
  std::vector<QueueItem> orders;
  std::vector<ResultSummary> recentResults;
  std::vector<ProblemLine> problems;
  std::vector<MedicineLine> medicines;
};
BOOST_DESCRIBE_STRUCT(VisitDetail, (),
                      (visitId, patient, token, kind, reason, status, lastVisit, visitCount, vitals, consultation,
                       prescription, advised, orders, recentResults, problems, medicines))

// A line of a visit's paid bills, as the bill view lists what was already paid for.
struct PaidLine {
  std::int64_t id = 0;
  std::string description;
  Paise amountPaise;
};
BOOST_DESCRIBE_STRUCT(PaidLine, (), (id, description, amountPaise))

// A discount the doctor suggested for the desk to approve.
struct Suggestion {
  Paise amountPaise;
  std::int64_t byId = 0;
  std::string by;
  std::string reason;
};
BOOST_DESCRIBE_STRUCT(Suggestion, (), (amountPaise, byId, by, reason))

struct InvoiceDetail {
  Invoice invoice;
  std::string patientName;
  std::int64_t patientId = 0;
  Omit<std::string> token;
  std::string ageSex;  // "34 F"; "" when the age is not known
  std::string orderedBy;
  std::vector<PaidLine> alreadyPaid;
  std::map<std::string, std::string, std::less<>> routes;  // line description to where its work goes
  Omit<std::string> paidMode;                              // "split" for more than one mode
  Optional<Suggestion> suggestion;
};
BOOST_DESCRIBE_STRUCT(InvoiceDetail, (),
                      (invoice, patientName, patientId, token, ageSex, orderedBy, alreadyPaid, routes, paidMode,
                       suggestion))

struct LabOrder {
  std::int64_t orderId = 0;
  std::int64_t visitId = 0;
  Omit<std::string> token;
  std::string patientName;
  std::string ageSex;
  std::string test;
  std::string doctor;
  std::string orderedAt;   // RFC 3339, local time
  std::string resultType;  // "number" when the order has no rate item
  Paise paidPaise;
  std::string receipt;
  std::vector<ResultValue> analytes;  // without panic limits or the original
  std::string remarks;
  std::vector<ReportFile> reports;
};
BOOST_DESCRIBE_STRUCT(LabOrder, (),
                      (orderId, visitId, token, patientName, ageSex, test, doctor, orderedAt, resultType, paidPaise,
                       receipt, analytes, remarks, reports))

// Whose a bill is and at which till it was raised.
struct BillHolder {
  std::int64_t patientId = 0;
  Till till;
};

// "5 mg · twice a day · 5 days": the trimmed dose and frequency and the days when above 0, each
// only when given.
std::string doseLine(std::string_view dose, std::string_view frequency, std::int64_t days);

// A start of work before payment on the owner's audit page, with what its visit still owes.
struct Exemption {
  Time when{};  // zero when the stored time does not read
  std::string reason;
  Omit<std::string> note;
  std::string by;
  std::string patient;
  Omit<std::string> token;  // a stay's line: the admission number
  Omit<std::string> item;   // a stay's line: "3 orders in the stay"
  Paise billedPaise;
  Paise paidPaise;
};
BOOST_DESCRIBE_STRUCT(Exemption, (), (when, reason, note, by, patient, token, item, billedPaise, paidPaise))

struct Exemptions {
  std::vector<Exemption> exemptions;
  Paise outstandingPaise;  // over the distinct visits listed, what each still owes
};
BOOST_DESCRIBE_STRUCT(Exemptions, (), (exemptions, outstandingPaise))

class Reads {
 public:
  Reads(store::DB& db, const Billing& billing);
  Reads(store::DB& db, const Billing& billing, const Clock& clock);

  // Where what the service passes over is logged (else the process's default logger).
  Reads& WithLogger(Logger log) {
    log_ = std::move(log);
    return *this;
  }

  // A page of the directory: patients whose name, phone or code contains the search text, or
  // with a visit today under that token, kept to the filter ("dues", "inbed", "today") and to the
  // care set when one is given; newest patient first. A page size outside 1 to 200 means 50.
  DirectoryPage Directory(const Ctx& ctx, std::string_view search, std::string_view filter, std::int64_t page,
                          std::int64_t pageSize, const std::optional<std::set<std::int64_t>>& care) const;
  // The record page; ErrNotFound when there is no such patient.
  PatientRecord Patient(const Ctx& ctx, std::int64_t patientId) const;
  // The visit page; ErrNotFound when there is no such visit.
  VisitDetail Visit(const Ctx& ctx, std::int64_t visitId) const;
  // The bill view; ErrNotFound when there is no such bill.
  InvoiceDetail Invoice(const Ctx& ctx, std::int64_t invoiceId) const;
  // The lab-order view of any order, without its report files; ErrNotFound when there is none.
  service::LabOrder LabOrder(const Ctx& ctx, std::int64_t orderId) const;
  // The bill's patient and till; ErrNotFound when there is no such bill.
  BillHolder Holder(const Ctx& ctx, std::int64_t invoiceId) const;

  // The patient's repeated diagnoses, the most frequent first, at most 12.
  std::vector<ProblemLine> problems(const Ctx& ctx, std::int64_t patientId) const;
  // The drugs prescribed to the patient before, the most recently prescribed first, at most 15.
  std::vector<MedicineLine> pastMedicines(const Ctx& ctx, std::int64_t patientId) const;

  // One page of the bill register, newest bill first; the page and size are corrected first.
  service::Bills Bills(const Ctx& ctx, BillQuery q) const;
  // The refunds given within the period, in the order they were given.
  std::vector<CreditNoteRow> CreditNotes(const Ctx& ctx, const Period& period) const;
  // The newest 200 exemptions from the payment gate, a stay's as one line per visit.
  service::Exemptions GateExemptions(const Ctx& ctx) const;

 private:
  store::DB* db_;
  const Billing* billing_;
  const Clock* clock_;
  Logger log_;
};

}  // namespace sv::service
