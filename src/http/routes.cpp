/*
 * Holds the table of the server's routes and builds the router from it. An array lists the rows of
 * one section, sections ties each array to a group and a permission list, and buildRouter walks
 * the sections in order, has make turn each row into a handler and registers it behind the layers
 * its group and its own options call for. A route copies its group's layers when it is registered,
 * so the groups must be complete before the walk. The order of sections matters to a nested one,
 * which also takes the guard of the signed-in section before it.
 */
#include "http/routes.hpp"

#include <chrono>
#include <limits>

#include "http/auth.hpp"
#include "http/clientip.hpp"
#include "http/clinic.hpp"
#include "http/middleware.hpp"
#include "http/ratelimit.hpp"
#include "http/security.hpp"
#include "http/webfiles.hpp"
#include "mail/mail.hpp"

namespace sv::http {

namespace {

using namespace std::chrono_literals;

// Body limits of the routes that take more than a JSON value. A form's file comes with its
// boundaries and other fields around it; a route without a ceiling of its own is held to the
// server's in-memory maximum (ServerOptions::maxBodyBytes), as is any larger limit.
constexpr std::size_t MiB = 1 << 20;
// 65536 bytes. The laboratory's report upload allows 25 MiB plus this, 26279936 bytes, so a file
// of a full 25 MiB still fits with its form around it.
constexpr std::size_t FormRoom = 64 << 10;
constexpr std::size_t NoCeiling = std::numeric_limits<std::size_t>::max();

// The route table: one array per section, then the list of sections with their groups and
// permission lists. A row is get/post(path, constructor, subsystem), then what only it has:
// .with(argument) for the constructor, .only(list) for a guard of its own after its section's,
// .strictLimit() for a strict limiter.

constexpr Route rootRoutes[] = {
    get("/manifest.webmanifest", "manifestHandler", 2),
    get("/sorvantile-ca.crt", "caCertificateHandler", 2),
    get("/icon-192.png", "iconHandler", 2),  // the handler takes the size from the path
    get("/icon-512.png", "iconHandler", 2),
};

// Rows of this group have the root layers alone: no sign-in, time-out or rate limit is put in
// front of them here.
constexpr Route deviceRoutes[] = {
    get("/iclock/cdata", "iclockHandler", 15),
    post("/iclock/cdata", "iclockHandler", 15).cutAt(2 * MiB),
    get("/iclock/getrequest", "iclockCommandHandler", 15),
    post("/iclock/devicecmd", "iclockCommandHandler", 15),
};

// The group starts from the root without the general limiter, so the strict one is the sole
// limiter on this row. A strict row among the public routes passes both.
constexpr Route pairingRoutes[] = {
    // Public and checks a secret: limited per address as sign-in is, though it has no time-out.
    post("/api/connect/pair", "pairHandler", 10).strictLimit(),
};

// Each row gets a check that runs behind the agent guard before the body is read: the one named by
// checkedBy, or an empty one that buildRouter supplies. A .only list, a strict limiter or a time
// limit on a row here would have no effect, because the agent branch of buildRouter comes first
// and does not look at them.
constexpr Route agentRoutes[] = {
    get("/api/connect/agent/config", "agentConfigHandler", 10),
    get("/api/connect/agent/cache", "agentCacheHandler", 10),
    post("/api/connect/agent/heartbeat", "agentHeartbeatHandler", 10),
    post("/api/connect/agent/analysers/{id}/message", "agentAnalyserMessageHandler", 10)
        .cutAt(32 * MiB)
        .checkedBy("agentAnalyserMessageCheck"),
    post("/api/connect/agent/dicom", "agentDICOMHandler", 10)
        .spooled(2048 * MiB, "That file is larger than 2 GB.")
        .checkedBy("agentDICOMCheck"),
    post("/api/connect/agent/worklist", "agentWorklistHandler", 10),
    post("/api/connect/agent/punches", "agentPunchesHandler", 10).cutAt(2 * MiB),
};

// Reached without a session, behind a 30 s time-out and the general limiter. A strict row adds the
// strict limiter to these. The restore row has a time limit of its own, so it is registered in a
// separate list with 3600 s in place of the 30 s, and with the general limiter kept.
constexpr Route publicRoutes[] = {
    get("/api/health", "healthHandler", 2).answeredAtOnce(),
    get("/api/auth/staff", "signInOptionsHandler", 3),
    post("/api/auth/signin", "signInHandler", 3).strictLimit(),
    post("/api/auth/signout", "signOutHandler", 3),  // reached with an expired cookie or none
    get("/api/branding", "brandingHandler", 7),
    get("/api/branding/asset/{id}", "assetHandler", 7),
    get("/api/branding/fonts.css", "fontCSSHandler", 7),
    get("/api/branding/favicon", "faviconHandler", 2),
    get("/api/setup", "setupStateHandler", 18),
    post("/api/setup/install", "installHandler", 18),
    // Public until set-up is done, and it checks the first owner's PIN: limited as sign-in is.
    post("/api/setup/logo", "setupLogoHandler", 7).strictLimit().upload(16 * MiB),
    // A whole clinic's backup: spooled to disk, refused by the handler past the disk's free space.
    post("/api/setup/restore", "setupRestoreHandler", 18).spooled(NoCeiling).timeLimit(3600s),
    post("/api/register", "registerClinicHandler", 18).strictLimit().upload(8 * MiB + 64 * 1024),
    post("/api/auth/forgot-password", "forgotPasswordHandler", 3).strictLimit(),
    post("/api/auth/reset-password", "resetPasswordHandler", 3).strictLimit(),
};

// Its group asks for a sign-in but sets no time-out, since a live connection has to stay open far
// beyond the 30 s of an ordinary request.
constexpr Route websocketRoutes[] = {
    get("/api/ws", "wsHandler", 2),
};

// The section has no permission list, so a row's .only list is the whole test. In a section with a
// list, a person has to pass both. That is why saving a discharge summary stands here: it needs
// care.ward_orders alone, while the section that reads summaries asks for one of three other keys.
// A row without .only is open to any session, and whatever more it requires must be tested in its
// handler.
constexpr Route everyoneSignedIn[] = {
    get("/api/auth/me", "meHandler", 3),
    get("/api/print/setup", "printSetupHandler", 7),
    post("/api/print/jobs", "printJobHandler", 7).cutAt(25 * MiB + 1),
    // The render's own 30 s failure reaches the client as its sentence rather than the time-out.
    get("/api/print/screen", "printScreenHandler", 7).timeLimit(35s),
    post("/api/auth/change-pin", "changePinHandler", 3),
    get("/api/rate-card", "rateCardHandler", 5),
    get("/api/packages", "packagesHandler", 5),
    get("/api/vitals/defaults", "vitalsDefaultsHandler", 6),
    get("/api/queue/today", "todayQueueHandler", 6),
    // No guard here: the handler admits only the desk (patients.register or money.reception).
    get("/api/print/token/{id}.pdf", "printTokenHandler", 4),
    // No guard here: the handler admits only those who work the bill's till.
    get("/api/print/invoice/{id}.pdf", "printInvoiceHandler", 4),
    post("/api/ward/stays/{id}/fit", "fitToGoHandler", 12).only("care.patients"),
    post("/api/ward/stays/{id}/opinion", "alsoSeenByHandler", 12).only("care.patients care.ward"),
    get("/api/account/record", "ownRecordHandler", 15),
    post("/api/attendance/clock", "clockHandler", 15),
    get("/api/attendance/here", "hereHandler", 15),
    post("/api/attendance/phones", "askPhoneHandler", 15),
    get("/api/attendance/photos/{id}", "attendancePhotoHandler", 15).only("staff.hr staff.approve"),
    get("/api/attendance/mine", "myAttendanceHandler", 15),
    post("/api/attendance/fixes", "askFixHandler", 15),
    get("/api/attendance/day", "attendanceDayHandler", 15).only("staff.hr staff.approve"),
    post("/api/attendance/fixes/{id}/decide", "decideFixHandler", 15).only("staff.approve"),
    get("/api/leave/mine", "myLeaveHandler", 15),
    get("/api/leave/short", "leaveShortHandler", 15),
    post("/api/leave", "askLeaveHandler", 15),
    post("/api/leave/{id}/cancel", "cancelLeaveHandler", 15),
    get("/api/leave/to-approve", "leaveToApproveHandler", 15).only("staff.approve"),
    post("/api/leave/{id}/decide", "decideLeaveHandler", 15).only("staff.approve"),
    get("/api/account/payslips", "myPayslipsHandler", 15),
    get("/api/account/payslips/{month}.pdf", "myPayslipHandler", 15),
    // No guard here: the handler admits only the person themself or a holder of staff.hr.
    get("/api/staff/{id}/credentials/{cid}/page", "credentialPageHandler", 15),
    post("/api/ward/stays/{id}/summary", "saveSummaryHandler", 14).with("save").only("care.ward_orders"),
    post("/api/ward/stays/{id}/summary/sign", "saveSummaryHandler", 14).with("sign").only("care.ward_orders"),
    post("/api/ward/stays/{id}/chart/vitals-every", "vitalsEveryHandler", 14).only("care.ward_orders"),
    post("/api/ward/stays/{id}/medicines/{oid}/doses", "giveDoseHandler", 14).only("care.ward"),
    get("/api/ward/stays/{id}/chart", "chartHandler", 14).only("care.ward care.patients"),
    get("/api/ward/stays/{id}/chart/doc", "chartDocHandler", 14).only("care.ward care.patients"),
};

// Who may see a study's images and DICOM files, once they may read the patient's record.
constexpr std::string_view imageReaders =
    "care.patients care.vitals care.procedures care.ward lab.queue lab.verify lab.sign rad.take rad.report";

// Needs patients.read. The image row adds imageReaders, so there a person needs patients.read and
// one of that list. Some rows share a constructor with and without the last parameter, as the
// report with and without {number}, so the handler has to cope with the parameter's absence.
constexpr Route patientRecord[] = {
    get("/api/orders/{id}/report", "reportHandler", 9),
    get("/api/orders/{id}/report/{number}", "reportHandler", 9),
    get("/api/orders/{id}/reports", "reportsHandler", 9),
    get("/api/reports/{kind}/{id}", "viewReportHandler", 9),
    post("/api/reports/{kind}/{id}/whatsapp", "sendReportHandler", 9),
    post("/api/reports/{kind}/{id}/printed", "reportPrintedHandler", 9),
    get("/api/radiology/{id}/images/{n}", "studyImageHandler", 11).only(imageReaders),
    get("/api/patients", "directoryHandler", 4),
    get("/api/patients/{id}", "patientHandler", 4),
    get("/api/visits/{id}", "visitHandler", 4),
    get("/api/print/patient/{id}.pdf", "printSummaryHandler", 6),
    get("/api/visits/{id}/prescription/saved", "rxCopyHandler", 6),
    get("/api/visits/{id}/prescription/saved/{number}", "rxCopyHandler", 6),
};

// Registered as a nested section: it takes the guard of the section before it in the table, so a
// viewer needs patients.read as well as one of imageReaders. In these paths the fixed "dicom"
// beats "{id}", so "/api/radiology/dicom/5/original" is read as image 5, not as a study called
// "dicom".
constexpr Route dicomViewing[] = {
    get("/api/radiology/{id}/dicom", "dicomListHandler", 11),
    get("/api/radiology/{id}/dicom.zip", "dicomZipHandler", 11),
    get("/api/radiology/dicom/{image}/frames/{n}", "dicomFrameHandler", 11),
    get("/api/radiology/dicom/{image}/original", "dicomOriginalHandler", 11),
};

// A section of its own because its list is wider than that of registration: any one of
// patients.register, care.vitals and care.patients is enough.
constexpr Route dateOfBirth[] = {
    post("/api/patients/{id}/date-of-birth", "dateOfBirthHandler", 6),
};

// Who may write Form F.
constexpr std::string_view formFWriters = "rad.formf rad.report care.patients";

// Fixed texts such as "templates", "register" and "machines" share a place with "{id}" and win
// there, so the order of rows does not matter. The rows with .only narrow the section: saving Form
// F needs one of the section's keys and one of formFWriters. The DICOM upload allows 4096 MiB,
// which is 4294967296 bytes and needs a 64-bit size_t; in 32 bits the product would wrap to 0.
// Viewing the same path with GET belongs to the DICOM section and its narrower guard.
constexpr Route radiology[] = {
    get("/api/radiology", "worklistHandler", 11),
    get("/api/radiology/templates", "radiologyTemplatesHandler", 11),
    post("/api/radiology/templates", "saveRadiologyTemplateHandler", 11),
    post("/api/radiology/templates/{id}/delete", "deleteRadiologyTemplateHandler", 11),
    get("/api/radiology/register", "formFRegisterHandler", 11),
    get("/api/radiology/register.csv", "formFRegisterCSVHandler", 11),
    post("/api/radiology/register/filed", "formFFiledHandler", 11).only("rad.formf"),
    get("/api/radiology/{id}", "studyHandler", 11),
    post("/api/radiology/{id}/take-in", "takeInHandler", 11),
    post("/api/radiology/{id}/taken", "takenHandler", 11),
    post("/api/radiology/{id}/report", "saveReportHandler", 11),
    post("/api/radiology/{id}/images", "attachImageHandler", 11).cutAt(26 * MiB),
    // A machine's export of thousands of objects, each with its previews drawn, takes its time.
    post("/api/radiology/{id}/dicom", "addDICOMHandler", 11).spooled(4096 * MiB).timeLimit(600s),
    post("/api/radiology/{id}/dicom/sample", "dicomSampleHandler", 11),
    get("/api/radiology/machines", "imagingSetupHandler", 11),
    post("/api/radiology/machines/{id}/test", "testStudyHandler", 11),
    post("/api/radiology/inbox/{id}/file", "fileInboxHandler", 11),
    get("/api/radiology/{id}/report-doc", "radiologyReportDocHandler", 11),
    get("/api/radiology/{id}/form-f", "formFHandler", 11),
    get("/api/radiology/{id}/form-f.pdf", "formFPDFHandler", 11),
    post("/api/radiology/{id}/form-f", "saveFormFHandler", 11).only(formFWriters),
    post("/api/radiology/{id}/form-f/note", "formFNoteHandler", 11).only(formFWriters),
    post("/api/radiology/{id}/form-f/draft", "saveFormFDraftHandler", 11).only(formFWriters),
};

// Either till's key admits. The refund's plan and the refund itself share a path and differ by
// method.
constexpr Route till[] = {
    get("/api/shift", "shiftHandler", 4),
    get("/api/billing/invoices/{id}/refund", "refundPlanHandler", 5),
    post("/api/billing/invoices/{id}/refund", "refundHandler", 5),
    get("/api/print/credit-note/{id}.pdf", "printCreditNoteHandler", 5),
};

// Apart from the rows that issue certificates, so that a holder of patients.register can print one
// without being able to issue or cancel it.
constexpr Route certificatePrint[] = {
    get("/api/certificates/{id}/print", "certificateDocHandler", 6),
};

// "by-phone" and "charges" are fixed texts beside the "{id}" of the record section, and a fixed
// text wins: a GET of "/api/patients/by-phone" is tested for patients.register, not for
// patients.read.
constexpr Route registration[] = {
    get("/api/patients/by-phone", "patientByPhoneHandler", 4),
    post("/api/patients/register", "registerHandler", 4),
    post("/api/visits/{id}/token", "issueTokenHandler", 4),
    get("/api/patients/charges", "chargesHandler", 4),
    get("/api/referrers", "referrersHandler", 4),
    get("/api/desk/on-duty", "onDutyHandler", 4),
};

// A parameter's name is part of the agreement with the handler, which asks for it by that name, so
// renaming {lineId} here means changing the handler too. The payers constructor serves this
// section and the payer accounts, under a different path and guard. Rows ending in "upi.svg" are
// wholly fixed texts, unlike "{id}.pdf", where the router strips the suffix and "17.pdf" reaches
// the handler as "17".
constexpr Route deskBilling[] = {
    get("/api/billing/pending", "pendingPaymentsHandler", 5),
    get("/api/billing/bills", "billsHandler", 4),
    get("/api/billing/invoices/{id}", "invoiceHandler", 4),
    post("/api/billing/invoices", "createInvoiceHandler", 5),
    post("/api/billing/invoices/{id}/lines", "addLinesHandler", 5),
    post("/api/billing/invoices/{id}/lines/{lineId}/delete", "removeLineHandler", 5),
    post("/api/billing/invoices/{id}/pay", "markPaidHandler", 5),
    get("/api/billing/approvers", "approversHandler", 5),
    get("/api/payers", "payersHandler", 13),
    get("/api/billing/invoices/{id}/upi", "invoiceUPIHandler", 5),
    get("/api/billing/invoices/{id}/upi.svg", "invoiceUPIQRHandler", 5),
    get("/api/billing/inpatients", "inpatientsHandler", 13),
    post("/api/deposits", "takeDepositHandler", 13),
    post("/api/deposits/{id}/give-back", "giveBackDepositHandler", 13),
    get("/api/deposits/upi.svg", "depositUPIHandler", 13),
    get("/api/print/deposit/{id}.pdf", "printDepositHandler", 13),
    get("/api/ward/requests/{id}/deposits", "requestDepositsHandler", 13),
    post("/api/ward/stays/{id}/total", "stayTotalHandler", 13),
    get("/api/ward/stays/{id}/final", "finalBillHandler", 13),
    post("/api/ward/stays/{id}/settle", "settleHandler", 13),
    get("/api/print/final/{id}.pdf", "printFinalBillHandler", 13),
    post("/api/ward/stays/{id}/package", "stayPackageHandler", 13),
};

// One constructor makes both registers; the argument given by .with tells it which. The date
// reaches the handler without ".pdf".
constexpr Route dayRegisters[] = {
    get("/api/print/register/op/{date}.pdf", "printRegisterHandler", 16).with("op"),
    get("/api/print/register/bills/{date}.pdf", "printRegisterHandler", 16).with("bills"),
};

// The suffix picks the row, and .with passes the matching format to the shared constructor, so the
// two must be changed together. The router tries longer suffixes first, and a key without one of
// these four endings matches no row.
constexpr Route reportFiles[] = {
    get("/api/report-files", "reportListHandler", 16),
    get("/api/report-files/{key}.pdf", "reportFileHandler", 16).with("pdf"),
    get("/api/report-files/{key}.csv", "reportFileHandler", 16).with("csv"),
    get("/api/report-files/{key}.json", "reportFileHandler", 16).with("json"),
    get("/api/report-files/{key}.xlsx", "reportFileHandler", 16).with("xlsx"),
};

// Cancelling and marking a no-show share a constructor, told apart by the action's name in .with.
// "counts" and "follow-ups" are fixed and so are never taken for an appointment's id.
constexpr Route appointmentBook[] = {
    get("/api/appointments", "dayBookHandler", 4),
    get("/api/appointments/counts", "appointmentCountsHandler", 4),
    get("/api/appointments/follow-ups", "followUpsHandler", 4),
    post("/api/appointments/follow-ups/{id}/remind", "remindFollowUpHandler", 4),
    post("/api/appointments", "bookAppointmentHandler", 4),
    post("/api/appointments/{id}/arrive", "arriveHandler", 4),
    post("/api/appointments/{id}/cancel", "appointmentActionHandler", 4).with("cancelAppointment"),
    post("/api/appointments/{id}/no-show", "appointmentActionHandler", 4).with("missAppointment"),
};

// Needs desk.timetables, though the paths lie under the appointment book's, which needs
// desk.appointments: a guard follows the section a row is in, not its path. Moving a row to
// another array changes who may call it.
constexpr Route timetables[] = {
    get("/api/appointments/doctors/{id}/stranded", "strandedHandler", 4),
    get("/api/appointments/doctors/{id}/leave", "leaveHandler", 4),
    post("/api/appointments/doctors/{id}/leave", "markLeaveHandler", 4),
    post("/api/appointments/leave/{id}/remove", "removeLeaveHandler", 4),
    post("/api/appointments/doctors/{id}/late", "runningLateHandler", 4),
    post("/api/appointments/{id}/tell", "tellStrandedHandler", 4),
    post("/api/appointments/{id}/rebook", "rebookHandler", 4),
    post("/api/appointments/visits/{id}/move", "moveVisitHandler", 4),
};

// Consent is recorded under the patient's path but guarded by desk.messages, as the outbox is.
constexpr Route patientMessages[] = {
    get("/api/messages", "outboxHandler", 4),
    post("/api/messages/{id}/opened", "messageOpenedHandler", 4),
    post("/api/patients/{id}/whatsapp-consent", "consentHandler", 4),
};

// The five template actions share a constructor. The text in .with names the action, and for
// starring it also carries the new state after a colon, so star and unstar differ in that argument
// alone. Reading a saved prescription is in the record section, under patients.read; saving one
// needs care.patients.
constexpr Route doctorsDesk[] = {
    get("/api/doctor/desk", "doctorDeskHandler", 6),
    post("/api/visits/{id}/consultation", "saveConsultationHandler", 6),
    post("/api/visits/{id}/call", "callInHandler", 6),
    get("/api/rx-templates", "templatesHandler", 6),
    post("/api/rx-templates", "saveTemplateHandler", 6),
    post("/api/rx-templates/{id}/delete", "templateActionHandler", 6).with("deleteTemplate"),
    post("/api/rx-templates/{id}/copy", "templateActionHandler", 6).with("copyTemplate"),
    post("/api/rx-templates/{id}/used", "templateActionHandler", 6).with("usedTemplate"),
    post("/api/rx-templates/{id}/star", "templateActionHandler", 6).with("starTemplate:true"),
    post("/api/rx-templates/{id}/unstar", "templateActionHandler", 6).with("starTemplate:false"),
    get("/api/visits/{id}/prescription", "prescriptionHandler", 6),
    post("/api/visits/{id}/prescription/save", "saveRxCopyHandler", 6),
    post("/api/visits/{id}/close", "closeVisitHandler", 6),
    get("/api/doctor/today", "todayForDoctorHandler", 6),
    get("/api/doctor/results", "doctorResultsHandler", 6),
};

// Needs care.certificates for the list and the preview as well as for issuing and cancelling.
constexpr Route visitCertificates[] = {
    get("/api/visits/{id}/certificates", "visitCertificatesHandler", 6),
    post("/api/visits/{id}/certificates", "issueCertificateHandler", 6),
    post("/api/visits/{id}/certificates/preview", "previewCertificateHandler", 6),
    post("/api/certificates/{id}/cancel", "cancelCertificateHandler", 6),
};

// Guarded by clinic.payouts, while the section of all consultants' payouts asks for
// clinic.payouts:all. "mine" is a fixed text beside that section's "{id}".
constexpr Route ownPayout[] = {
    get("/api/payouts/mine", "myPayoutHandler", 16),
};

// The plain clinic.analytics key guards this row; the clinic-wide figures ask for
// clinic.analytics:all.
constexpr Route ownPerformance[] = {
    get("/api/analytics/me", "myDoctorReportHandler", 16),
};

// The whole section rests on its one key, clinic.analytics:all. Any report added here is open to
// its holders and to nobody else.
constexpr Route clinicAnalytics[] = {
    get("/api/dashboard", "dashboardHandler", 16),
    get("/api/analytics/doctors", "doctorsReportHandler", 16),
    get("/api/analytics/services", "servicesReportHandler", 16),
    get("/api/revenue", "revenueHandler", 16),
    get("/api/revenue/items", "revenueItemsHandler", 16),
    get("/api/revenue/payments", "revenuePaymentsHandler", 16),
    get("/api/reports/referrals", "referralsReportHandler", 16),
};

// The export's {kind} comes from the path as sent, so the handler has to refuse a kind it does not
// know.
constexpr Route gst[] = {
    get("/api/tax", "taxSummaryHandler", 16),
    get("/api/tax/export/{kind}", "exportHandler", 16),  // built for the path's kind on each request
    post("/api/tax/registration", "setRegistrationHandler", 16),
};

// These rows change the rate card and packages, and show a rate's history. Reading the current
// card and packages is open to everyone signed in, on the same paths with GET, so the two methods
// of one path have different guards.
constexpr Route rateCard[] = {
    post("/api/rate-card", "saveRateItemHandler", 5),
    post("/api/rate-card/{id}/retire", "retireRateItemHandler", 5),
    post("/api/rate-card/{id}/restore", "restoreRateItemHandler", 5),
    post("/api/packages", "savePackageHandler", 5),
    post("/api/packages/{id}/retire", "retirePackageHandler", 5),
    get("/api/rate-card/{id}/history", "rateItemHistoryHandler", 5),
};

// The clinic edition's backups: the hosted server's database is no file, and no clinic may make
// it create folders. A backup of a large clinic takes minutes.
constexpr Route clinicBackups[] = {
    post("/api/system/backup", "runBackupHandler", 18).timeLimit(900s),
    post("/api/system/backup-dir", "setBackupDirHandler", 18),
};

// The clinic edition's program updates: the hosted servers are updated by the maker. Applying
// takes a backup first.
constexpr Route clinicUpdates[] = {
    get("/api/system/updates", "updatesHandler", 18),
    post("/api/system/updates/apply", "applyUpdateHandler", 18).timeLimit(900s),
    post("/api/system/updates/rollback", "rollbackUpdateHandler", 18),
};

// Gathers settings of many subsystems behind clinic.settings. Some have a GET elsewhere with a
// wider audience: the vitals defaults can be read by anyone signed in but are set here. The asset
// upload is above the JSON limit, so it also gets the header check, and a person without the key
// is turned away before the 16 MiB are read.
constexpr Route clinicSettings[] = {
    post("/api/vitals/defaults", "setVitalsDefaultsHandler", 6),
    get("/api/appointments/hours", "clinicHoursHandler", 4),
    post("/api/appointments/hours", "setClinicHoursHandler", 4),
    get("/api/settings/upi", "upiSettingsHandler", 5),
    post("/api/settings/upi", "setUPISettingsHandler", 5),
    get("/api/settings/checkin", "checkinSettingsHandler", 18),
    post("/api/settings/checkin", "setCheckinHandler", 18),
    post("/api/settings/receipts", "setReceiptFormatsHandler", 5),
    post("/api/settings/printers", "savePrintersHandler", 7),
    post("/api/print/test", "printTestHandler", 7),
    post("/api/settings/turnaround", "setTurnaroundTargetsHandler", 16),
    get("/api/certificates/wording", "certificateWordingHandler", 6),
    post("/api/certificates/wording", "setCertificateWordingHandler", 6),
    get("/api/consents/wording", "consentWordingHandler", 14),
    post("/api/consents/wording", "setConsentWordingHandler", 14),
    get("/api/messages/settings", "messageSettingsHandler", 4),
    post("/api/messages/settings", "saveMessageSettingsHandler", 4),
    post("/api/branding/identity", "saveIdentityHandler", 7),
    post("/api/branding/assets", "uploadAssetHandler", 7).upload(16 * MiB),
    post("/api/branding/asset/{id}/delete", "deleteAssetHandler", 7),
    post("/api/branding/letterheads", "saveLetterheadHandler", 7),
    get("/api/system", "backupInfoHandler", 18),
    post("/api/radiology/machines", "addImagingDeviceHandler", 11),
    post("/api/radiology/machines/pacs", "setPACSHandler", 11),
    post("/api/radiology/machines/{id}/remove", "removeImagingDeviceHandler", 11),
    post("/api/radiology/machines/{id}/make-real", "makeImagingRealHandler", 11),
    get("/api/connect", "connectPageHandler", 10),
    post("/api/connect/codes", "connectCodeHandler", 10),
    post("/api/connect/agents/{id}/remove", "connectRemoveHandler", 10),
    post("/api/connect/assign", "connectAssignHandler", 10),
    get("/api/settings/pcpndt", "pcpndtHandler", 11),
    post("/api/settings/pcpndt", "setPcpndtHandler", 11),
};

// Set-up of analysers and controls needs clinic.lab, while the daily work on the same
// "/api/lab/analysers" paths needs lab.verify and stands with the runs. "setup" and "suggest" are
// fixed and win over "{id}". The controls constructor is used here with an {id} and among the
// daily rows without one.
constexpr Route labSetup[] = {
    post("/api/analysers", "saveAnalyserHandler", 10),
    get("/api/lab/analysers/setup", "analyserSetupHandler", 10),
    get("/api/lab/analysers/{id}/traffic", "analyserTrafficHandler", 10),
    get("/api/lab/analysers/{id}/messages.txt", "analyserMessagesHandler", 10),
    post("/api/lab/analysers/{id}/mock-run", "mockRunHandler", 10),
    post("/api/lab/analysers/{id}/mock-control", "mockControlHandler", 10),
    post("/api/lab/analysers/{id}/make-real", "makeRealHandler", 10),
    post("/api/lab/analysers/suggest", "suggestCodesHandler", 10),
    get("/api/lab/analysers/{id}/controls", "qcControlsHandler", 9),  // the analyser's controls
    post("/api/lab/qc/controls", "saveQCControlHandler", 9),
    get("/api/settings/lab", "labSettingsHandler", 9),
    post("/api/settings/lab", "setLabSettingsHandler", 9),
};

// Registered on a hosted server alone, as is the desk's ABHA section; elsewhere these paths have
// no route and fall to the not-found handler.
constexpr Route abdmSettings[] = {
    get("/api/settings/abdm", "abdmSettingsHandler", 17),
    post("/api/settings/abdm", "saveABDMSettingsHandler", 17),
    get("/api/settings/abdm/share-qr", "shareQRHandler", 17),
    post("/api/staff/{id}/hpr", "setHPRHandler", 17),
};

// Needs abdm.link, so the desk can link a patient without the key that opens the ABDM settings.
constexpr Route abhaDesk[] = {
    post("/api/abha/aadhaar/otp", "abhaAadhaarOTPHandler", 17),
    post("/api/abha/aadhaar/verify", "abhaEnrolHandler", 17),
    post("/api/abha/login/otp", "abhaLoginOTPHandler", 17),
    post("/api/abha/login/verify", "abhaLoginHandler", 17),
    post("/api/abha/card-qr", "abhaCardQRHandler", 17),
    get("/api/abha/card", "abhaCardHandler", 17),
    post("/api/patients/{id}/abha", "linkABHAHandler", 17),
    get("/api/abha/shares", "abhaSharesHandler", 17),
    post("/api/abha/shares/{id}/take", "takeShareHandler", 17),
};

// Admits a holder of care.ward or of patients.register to each row, discharging and cancelling an
// admission included; a row meant for one of the two needs a .only list.
constexpr Route wardBoard[] = {
    get("/api/ward", "wardHandler", 12),
    post("/api/ward/admit", "admitHandler", 12),
    get("/api/ward/stays/{id}/form", "admissionFormHandler", 12),
    get("/api/print/wristband/{id}.pdf", "wristbandHandler", 12),
    get("/api/print/against-advice/{id}.pdf", "againstAdviceHandler", 12),
    post("/api/ward/stays/{id}/move", "moveBedHandler", 12),
    post("/api/ward/stays/{id}/consultant", "changeConsultantHandler", 12),
    post("/api/ward/stays/{id}/police", "policeToldHandler", 12),
    post("/api/ward/stays/{id}/discharge", "dischargeHandler", 12),
    post("/api/ward/stays/{id}/cancel", "cancelAdmissionHandler", 12),
};

// Charges are entered and the running account read by the ward or the desk; the final bill and its
// settlement are in the desk's billing section, which care.ward alone does not open.
constexpr Route stayCharges[] = {
    post("/api/ward/stays/{id}/visit", "doctorVisitHandler", 13),
    post("/api/ward/stays/{id}/charges", "wardChargesHandler", 13),
    get("/api/ward/stays/{id}/deposits", "stayDepositsHandler", 13),
    get("/api/ward/stays/{id}/account", "stayAccountHandler", 13),
    get("/api/print/interim/{id}.pdf", "interimBillHandler", 13),
    post("/api/ward/stays/{id}/estimate", "stayEstimateHandler", 13),
};

// Needs staff.hr. The page of a credential is missing from these rows on purpose of access: a
// person may open their own, so it is with the routes for everyone signed in, where its handler
// makes the test.
constexpr Route staffRecords[] = {
    get("/api/staff/lapsing", "lapsingHandler", 15),
    get("/api/staff/{id}/record", "staffRecordHandler", 15),
    post("/api/staff/{id}/record", "saveStaffRecordHandler", 15),
    post("/api/staff/{id}/credentials", "addCredentialHandler", 15).cutAt(26 * MiB),
    post("/api/staff/{id}/credentials/{cid}/retire", "retireCredentialHandler", 15),
    get("/api/staff/{id}/leave", "staffLeaveHandler", 15),
    post("/api/staff/{id}/leave/adjust", "adjustLeaveHandler", 15),
    get("/api/settings/staff", "staffSettingsHandler", 15),
    post("/api/settings/staff", "saveStaffSettingsHandler", 15),
    post("/api/settings/staff/holidays", "addHolidayHandler", 15),
    post("/api/settings/staff/holidays/{id}/remove", "removeHolidayHandler", 15),
};

// Decides from where and with what attendance is taken. Asking for a phone to be accepted is open
// to everyone signed in; the decision on it is made here, under staff.hr.
constexpr Route attendanceSetup[] = {
    get("/api/attendance/where", "attendanceWhereHandler", 15),
    post("/api/attendance/where", "setAttendanceWhereHandler", 15),
    post("/api/attendance/points", "makePointHandler", 15),
    post("/api/attendance/points/{id}/remove", "removePointHandler", 15),
    post("/api/attendance/phones/{id}/decide", "decidePhoneHandler", 15),
    get("/api/attendance/devices", "attendanceDevicesHandler", 15),
    post("/api/attendance/devices", "addDeviceHandler", 15),
    post("/api/attendance/devices/{id}/remove", "removeDeviceHandler", 15),
    post("/api/attendance/devices/match", "matchDeviceUserHandler", 15),
};

// Needs staff.payroll, which staff.hr does not stand in for. People read their own payslips
// through the self-service rows. In the payslip's print path the {month} is a whole segment and
// the {id} loses its ".pdf".
constexpr Route pay[] = {
    get("/api/staff/{id}/pay", "payRecordHandler", 15),
    post("/api/staff/{id}/pay/salary", "setSalaryHandler", 15),
    post("/api/staff/{id}/pay/advances", "giveAdvanceHandler", 15),
    get("/api/salary/{month}", "salarySheetHandler", 15),
    post("/api/salary/{month}/work-out", "workOutSalaryHandler", 15),
    post("/api/salary/{month}/extras", "salaryExtraHandler", 15),
    post("/api/salary/{month}/lock", "lockSalaryHandler", 15),
    post("/api/salary/{month}/paid", "salaryPaidHandler", 15),
    get("/api/salary/{month}/sheet.csv", "salaryCSVHandler", 15),
    get("/api/print/payslip/{month}/{id}.pdf", "payslipHandler", 15),
};

// A section apart from the ward board, so that facility.housekeeping opens the cleaning of beds
// and nothing else of the ward.
constexpr Route housekeeping[] = {
    post("/api/ward/beds/{id}/clean", "markCleanHandler", 12),
    post("/api/ward/beds/{id}/start-cleaning", "startCleaningHandler", 12),
    get("/api/housekeeping", "housekeepingHandler", 12),
};

// Ordering and stopping medicines needs care.ward_orders. Reading the chart they lead to is the
// next section's, under other keys, so the GET and POST of "/medicines" and of "/rounds" are
// guarded differently.
constexpr Route wardOrders[] = {
    post("/api/ward/stays/{id}/medicines", "orderMedHandler", 14),
    post("/api/ward/stays/{id}/medicines/{oid}/stop", "stopMedHandler", 14),
    get("/api/ward/medicine-names", "medicineNamesHandler", 14),
    post("/api/ward/stays/{id}/rounds", "saveRoundHandler", 14),
};

// Read by ward staff and by doctors. Acknowledging an alert is the one change among these rows,
// and either key is enough for it.
constexpr Route wardClinical[] = {
    get("/api/ward/stays/{id}/medicines", "medChartHandler", 14),
    get("/api/ward/doses-due", "dosesDueHandler", 14),
    get("/api/ward/stays/{id}/rounds", "roundsHandler", 14),
    get("/api/ward/alerts", "alertsHandler", 14),
    post("/api/ward/alerts/{id}/acknowledge", "acknowledgeAlertHandler", 14),
};

// Needs care.ward alone: a holder of care.patients can read the chart, through the guarded
// self-service rows, but cannot write in it here.
constexpr Route nursingChart[] = {
    post("/api/ward/stays/{id}/chart/io", "addIOHandler", 14),
    post("/api/ward/stays/{id}/chart/io/{eid}/strike", "strikeIOHandler", 14),
    post("/api/ward/stays/{id}/chart/notes", "addNoteHandler", 14),
};

// Any one of three keys opens these rows, including asking for a bed and voiding a consent. The
// scan of a signed consent is above the JSON limit, so its sender's session and key are checked
// before the body is taken in.
constexpr Route stays[] = {
    post("/api/ward/requests", "requestBedHandler", 12),
    post("/api/ward/requests/{id}/cancel", "cancelBedRequestHandler", 12),
    get("/api/ward/stays/{id}", "stayHandler", 12),
    get("/api/ward/stays/{id}/summary", "summaryHandler", 14),
    get("/api/ward/stays/{id}/summary/doc", "summaryDocHandler", 14),
    get("/api/ward/stays/{id}/consents", "consentsHandler", 14),
    post("/api/ward/stays/{id}/consents", "newConsentHandler", 14),
    get("/api/ward/stays/{id}/consents/{cid}/doc", "consentDocHandler", 14),
    get("/api/ward/stays/{id}/consents/{cid}/page", "consentPageHandler", 14),
    post("/api/ward/stays/{id}/consents/{cid}/signed", "signedConsentHandler", 14).cutAt(26 * MiB),
    post("/api/ward/stays/{id}/consents/{cid}/void", "voidConsentHandler", 14),
};

// "order" and "register" are fixed texts beside the "{id}" of a ward. The register is offered on
// screen, as CSV and as PDF by three constructors, and the last two get {month} without its
// suffix.
constexpr Route wardSetup[] = {
    get("/api/wards", "buildingHandler", 12),
    post("/api/wards", "saveWardHandler", 12),
    post("/api/wards/order", "reorderWardsHandler", 12),
    post("/api/wards/{id}/close", "closeWardHandler", 12),
    post("/api/settings/wards", "wardSettingsHandler", 12),
    post("/api/settings/stay", "staySettingsHandler", 12),
    get("/api/wards/register", "admissionsRegisterHandler", 12),
    get("/api/wards/register/{month}.csv", "admissionsRegisterCSVHandler", 12),
    get("/api/print/register/admissions/{month}.pdf", "printAdmissionsRegisterHandler", 12),
};

// An account's month is its own segment after the {id}, so a statement, its receipt and its
// sending share the two parameters. The list uses the same constructor as the desk's choice of
// payers but asks for clinic.accounts.
constexpr Route payerAccounts[] = {
    get("/api/accounts", "payersHandler", 13),
    post("/api/accounts", "savePayerHandler", 13),
    get("/api/accounts/{id}", "payerHandler", 13),
    get("/api/accounts/{id}/{month}", "accountStatementHandler", 13),
    post("/api/accounts/{id}/{month}/receipt", "accountReceiptHandler", 13),
    post("/api/accounts/{id}/{month}/sent", "accountSentHandler", 13),
};

// Stock movements are listed here and not with the pharmacy, so reading them takes clinic.audit;
// the pharmacy's own keys do not open them.
constexpr Route audit[] = {
    get("/api/system/sign-ins", "signInAttemptsHandler", 18),
    get("/api/system/record-access", "recordAccessHandler", 18),
    get("/api/system/exemptions", "gateExemptionsHandler", 18),
    get("/api/pharmacy/movements", "stockMovementsHandler", 8),
};

// Changes to suppliers and medicines alone. Their lists are read under "/api/pharmacy", where the
// keys for dispensing and stock are enough as well.
constexpr Route medicineCatalogue[] = {
    post("/api/suppliers", "saveSupplierHandler", 8),
    post("/api/suppliers/{id}/retire", "retireSupplierHandler", 8),
    post("/api/medicines", "saveMedicineHandler", 8),
    post("/api/medicines/{id}/retire", "retireMedicineHandler", 8),
};

// Whoever holds clinic.staff can give roles, and through them other permissions, so this key
// reaches further than the rows suggest. "changes" and "changes.csv" are two fixed texts, not one
// path with a suffix parameter.
constexpr Route staffAndRoles[] = {
    get("/api/staff", "staffListHandler", 3),
    get("/api/roles", "rolesHandler", 3),
    post("/api/roles", "saveRoleHandler", 3),
    post("/api/roles/{id}/delete", "deleteRoleHandler", 3),
    post("/api/roles/{id}/give", "giveRoleHandler", 3),
    post("/api/roles/sidebar", "roleSidebarHandler", 3),
    get("/api/roles/changes", "roleChangesHandler", 3),
    get("/api/roles/changes.csv", "roleChangesCSVHandler", 3),
    get("/api/staff/{id}/roles", "personRolesHandler", 3),
    post("/api/staff/{id}/roles", "assignRolesHandler", 3),
    post("/api/staff", "saveStaffHandler", 3),
    get("/api/staff/{id}/timetable", "timetableHandler", 4),
    post("/api/staff/{id}/timetable", "saveTimetableHandler", 4),
    post("/api/staff/{id}/reset-pin", "resetPinHandler", 3),
    post("/api/staff/{id}/send-password-link", "sendPasswordLinkHandler", 3),
};

// Shows and pays the amounts of all consultants, so it asks for clinic.payouts:all. "tds" and
// "tds.csv" are fixed and are not taken for a payout's {id}.
constexpr Route payouts[] = {
    get("/api/staff/{id}/payout", "payoutRuleHandler", 16),
    post("/api/staff/{id}/payout", "savePayoutRuleHandler", 16),
    get("/api/payouts", "payoutsHandler", 16),
    post("/api/payouts/{id}/pay", "payPayoutHandler", 16),
    get("/api/payouts/{id}/bills", "payoutBillsHandler", 16),
    get("/api/payouts/tds", "tdsQuarterHandler", 16),
    get("/api/payouts/tds.csv", "tdsQuarterCSVHandler", 16),
    get("/api/print/payout/{id}.pdf", "printPayoutHandler", 16),
};

// The same path shape means different things by its ending: a POST to "/{id}" updates a case,
// "/open" opens it and "/close" closes it. For a charge, a POST to "/{itemId}" changes it and
// "/remove" below that takes it off.
constexpr Route casualty[] = {
    get("/api/casualty", "openCasesHandler", 6),
    get("/api/casualty/{id}", "getCaseHandler", 6),
    post("/api/casualty/{id}/open", "openCaseHandler", 6),
    post("/api/casualty/{id}", "updateCaseHandler", 6),
    post("/api/casualty/{id}/charges", "addCaseChargesHandler", 6),
    post("/api/casualty/{id}/charges/{itemId}/remove", "removeCaseChargeHandler", 6),
    post("/api/casualty/{id}/charges/{itemId}", "changeCaseChargeHandler", 6),
    get("/api/print/case-sheet/{id}.pdf", "caseSheetHandler", 6),
    post("/api/casualty/{id}/close", "closeCaseHandler", 6),
};

// The list of completed work shares its constructor with the laboratory and the nurses; "pharmacy"
// in .with picks this one's orders, and the section's guard is what keeps each list to its own
// staff.
constexpr Route dispensing[] = {
    get("/api/pharmacy/queue", "prescriptionQueueHandler", 8),
    get("/api/pharmacy/sales", "pharmacySalesHandler", 8),
    post("/api/pharmacy/dispense", "dispenseHandler", 8),
    post("/api/pharmacy/bills/{id}/hand-over", "handOverHandler", 8),
    post("/api/pharmacy/bills/{id}/collect", "collectHeldHandler", 8),
    get("/api/pharmacy/stays", "openStaysHandler", 8),
    get("/api/pharmacy/stays/{id}/issued", "stayIssuedHandler", 8),
    post("/api/pharmacy/stays/{id}/issue", "issueToStayHandler", 8),
    post("/api/pharmacy/stays/{id}/return", "wardReturnHandler", 8),
    get("/api/pharmacy/completed", "completedHandler", 6).with("pharmacy"),
};

// Any of the three pharmacy keys may look at stock. Changing it is in the next section, so that
// dispensing alone does not allow adjustments.
constexpr Route stockReading[] = {
    get("/api/pharmacy/stock", "stockHandler", 8),
    get("/api/pharmacy/suppliers", "suppliersHandler", 8),
    get("/api/pharmacy/catalogue", "catalogueHandler", 8),
};

// Needs pharmacy.stock: adjustments, returns and incoming purchases are kept from those who may
// merely dispense or edit the catalogue.
constexpr Route stockChanges[] = {
    post("/api/pharmacy/stock/adjust", "adjustStockHandler", 8),
    post("/api/pharmacy/stock/return", "returnStockHandler", 8),
    post("/api/pharmacy/purchases", "receiveStockHandler", 8),
};

// Attaching a report is a POST on the path whose GET is in the patient's record, so writing takes
// lab.queue and reading takes patients.read. Its limit has FormRoom added because the file arrives
// inside a form.
constexpr Route labQueue[] = {
    get("/api/lab/queue", "queueHandler", 6).with("lab"),
    get("/api/lab/orders/{id}", "labOrderHandler", 4),
    get("/api/lab/completed", "completedHandler", 6).with("lab"),
    post("/api/orders/{id}/report", "attachReportHandler", 9).upload(25 * MiB + FormRoom),
};

// Marking a home collection as collected is here, under lab.samples, while booking and cancelling
// one need desk.home: whoever takes the sample need not hold the desk's key.
constexpr Route samples[] = {
    get("/api/lab/samples", "toCollectHandler", 9),
    get("/api/lab/samples/find", "findSampleHandler", 9),
    post("/api/lab/samples/collect", "collectSamplesHandler", 9),
    post("/api/lab/samples/{id}/receive", "receiveSampleHandler", 9),
    post("/api/lab/samples/{id}/reject", "rejectSampleHandler", 9),
    post("/api/lab/samples/{id}/missing", "missingSampleHandler", 9),
    get("/api/lab/samples/labels.pdf", "sampleLabelsHandler", 9),
    post("/api/home-collections/{id}/collect", "collectHomeHandler", 9),
};

// Needs lab.verify, for runs and quality control alike. Releasing a held run has a path beside
// these but a section of its own, so lab.verify is not enough for it.
constexpr Route verifying[] = {
    get("/api/lab/verify", "runsHandler", 10),
    post("/api/lab/runs/{id}/values/{vid}", "editRunValueHandler", 10),
    post("/api/lab/runs/{id}/verify", "verifyRunHandler", 10),
    post("/api/lab/runs/{id}/rerun", "rerunHandler", 10),
    post("/api/lab/runs/{id}/match", "matchRunHandler", 10),
    get("/api/lab/analysers", "analysersHandler", 10),
    post("/api/lab/analysers/{id}/import", "importResultsHandler", 10).cutAt(2 * MiB),
    get("/api/lab/qc", "qcTodayHandler", 9),
    get("/api/lab/qc/controls", "qcControlsHandler", 9),  // all controls
    post("/api/lab/qc/runs", "enterQCRunHandler", 9),
    get("/api/lab/qc/runs/{id}", "qcRunHandler", 9),
    post("/api/lab/qc/runs/{id}/place", "placeQCRunHandler", 9),
    post("/api/lab/qc/runs/{id}/discard", "discardQCRunHandler", 9),
    post("/api/lab/qc/rejections/{id}/close", "closeRejectionHandler", 9),
};

// Wider than the daily control rows: those who sign or set up the laboratory may see the chart
// without lab.verify.
constexpr Route qcChart[] = {
    get("/api/lab/qc/chart", "qcChartHandler", 9),
    get("/api/lab/qc/month/doc", "qcMonthDocHandler", 9),
};

// One change split from the chart, since lab.verify lets a person see the chart but not replace
// the mean and SD it is judged against.
constexpr Route qcOwnMean[] = {
    post("/api/lab/qc/own", "useOwnHandler", 9),
};

// Takes lab.sign, not the lab.verify that the other actions on a run take.
constexpr Route releaseHeld[] = {
    post("/api/lab/runs/{id}/release-held", "releaseHeldHandler", 10),
};

// The GET lists what waits and the POST signs, on one path and under one key.
constexpr Route signOff[] = {
    get("/api/lab/sign", "toSignHandler", 9),
    post("/api/lab/sign", "signReportsHandler", 9),
};

// The desk's half of home collections; the collection itself is recorded under the samples.
constexpr Route homeCollections[] = {
    get("/api/home-collections", "homeCollectionsHandler", 9),
    post("/api/home-collections", "bookHomeHandler", 9),
    post("/api/home-collections/{id}/cancel", "cancelHomeHandler", 9),
};

// The constructors are those of the laboratory's lists, here given "procedure", which is what
// separates the two queues.
constexpr Route procedureQueue[] = {
    get("/api/nurse/queue", "queueHandler", 6).with("procedure"),
    get("/api/nurse/completed", "completedHandler", 6).with("procedure"),
};

// Needs care.vitals alone. Recording vitals also admits care.patients, so a doctor can enter them
// without having this list.
constexpr Route vitalsPending[] = {
    get("/api/nurse/vitals-pending", "vitalsPendingHandler", 6),
};

// Either key is enough, for reading the vaccination card as well as for writing to it.
constexpr Route vitalsAndDoses[] = {
    post("/api/visits/{id}/vitals", "recordVitalsHandler", 6),
    get("/api/patients/{id}/vaccinations", "vaccineCardHandler", 6),
    post("/api/patients/{id}/vaccinations", "recordDoseHandler", 6),
};

// The list admits any of three keys whatever the order's kind: the handler ties the key to the
// kind (a pharmacist may not complete a lab order).
constexpr Route orderWork[] = {
    post("/api/orders/{id}/start", "startOrderHandler", 6),
    post("/api/orders/{id}/complete", "completeOrderHandler", 6),
};

using enum Group;

// One row per section: its title, group, permission list and routes, then flags. A person needs
// any one key of the list. The first flag nests a section in the signed-in one before it, which
// holds for DICOM viewing under the patient's record; a section put between them would silently
// change that guard. The second keeps a section to the hosted server and the third to the clinic
// edition. An array that is missing here is not served.
constexpr Section sections[] = {
    {"the web app's manifest, icons and the clinic's certificate", Root, "", rootRoutes},
    {"attendance devices' pushes", Device, "", deviceRoutes},
    {"pairing a device agent", Pairing, "", pairingRoutes},
    {"the device agent", Agent, "", agentRoutes},
    {"health, sign-in, branding and first-run setup", Public, "", publicRoutes},
    {"the live feed", Websocket, "", websocketRoutes},
    {"everyone signed in: self-service, prints and a few guarded routes", SignedIn, "", everyoneSignedIn},
    {"reading a patient's record", SignedIn, "patients.read", patientRecord},
    {"DICOM viewing", SignedIn, imageReaders, dicomViewing, true},
    {"correcting a date of birth", SignedIn, "patients.register care.vitals care.patients", dateOfBirth},
    {"radiology", SignedIn, "rad.take rad.report rad.formf care.patients", radiology},
    {"the till shift and refunds", SignedIn, "money.reception money.pharmacy", till},
    {"printing a certificate", SignedIn, "care.certificates patients.register", certificatePrint},
    {"the registration desk", SignedIn, "patients.register", registration},
    {"billing at the desk", SignedIn, "money.reception", deskBilling},
    {"the day's registers", SignedIn, "money.registers", dayRegisters},
    {"report files", SignedIn, "money.registers clinic.analytics:all care.patients pharmacy.stock staff.hr", reportFiles},
    {"the appointment book", SignedIn, "desk.appointments", appointmentBook},
    {"doctors' timetables in use", SignedIn, "desk.timetables", timetables},
    {"patient messages", SignedIn, "desk.messages", patientMessages},
    {"the doctor's desk", SignedIn, "care.patients", doctorsDesk},
    {"a visit's certificates", SignedIn, "care.certificates", visitCertificates},
    {"a consultant's own payout", SignedIn, "clinic.payouts", ownPayout},
    {"a doctor's own performance", SignedIn, "clinic.analytics", ownPerformance},
    {"the owner's dashboard and analytics", SignedIn, "clinic.analytics:all", clinicAnalytics},
    {"GST", SignedIn, "clinic.tax", gst},
    {"the rate card and packages", SignedIn, "clinic.ratecard", rateCard},
    {"clinic settings", SignedIn, "clinic.settings", clinicSettings},
    {"the clinic edition's backups", SignedIn, "clinic.settings", clinicBackups, false, false, true},
    {"the clinic edition's updates", SignedIn, "clinic.settings", clinicUpdates, false, false, true},
    {"laboratory set-up", SignedIn, "clinic.lab", labSetup},
    {"ABDM settings", SignedIn, "clinic.abdm", abdmSettings, false, true},
    {"ABHA and Scan and Share", SignedIn, "abdm.link", abhaDesk, false, true},
    {"the ward board and a stay's actions", SignedIn, "care.ward patients.register", wardBoard},
    {"a stay's charges", SignedIn, "care.ward money.reception", stayCharges},
    {"staff records", SignedIn, "staff.hr", staffRecords},
    {"attendance set-up", SignedIn, "staff.hr", attendanceSetup},
    {"pay", SignedIn, "staff.payroll", pay},
    {"housekeeping of beds", SignedIn, "care.ward facility.housekeeping", housekeeping},
    {"doctors' ward orders", SignedIn, "care.ward_orders", wardOrders},
    {"the ward's clinical state", SignedIn, "care.ward care.patients", wardClinical},
    {"nursing chart entries", SignedIn, "care.ward", nursingChart},
    {"bed requests, stays, summaries and consents", SignedIn, "care.ward patients.register care.patients", stays},
    {"setting up wards", SignedIn, "clinic.wards", wardSetup},
    {"payer accounts", SignedIn, "clinic.accounts", payerAccounts},
    {"audit views", SignedIn, "clinic.audit", audit},
    {"the medicine catalogue and suppliers", SignedIn, "pharmacy.catalogue", medicineCatalogue},
    {"staff and roles", SignedIn, "clinic.staff", staffAndRoles},
    {"consultant payouts", SignedIn, "clinic.payouts:all", payouts},
    {"casualty", SignedIn, "care.casualty", casualty},
    {"dispensing", SignedIn, "pharmacy.dispense", dispensing},
    {"reading stock", SignedIn, "pharmacy.dispense pharmacy.stock pharmacy.catalogue", stockReading},
    {"changing stock", SignedIn, "pharmacy.stock", stockChanges},
    {"the laboratory queue", SignedIn, "lab.queue", labQueue},
    {"samples", SignedIn, "lab.samples", samples},
    {"verifying runs and daily quality control", SignedIn, "lab.verify", verifying},
    {"the quality-control chart", SignedIn, "lab.verify lab.sign clinic.lab", qcChart},
    {"the laboratory's own mean and SD", SignedIn, "lab.sign clinic.lab", qcOwnMean},
    {"releasing held runs", SignedIn, "lab.sign", releaseHeld},
    {"sign-off", SignedIn, "lab.sign", signOff},
    {"home collections", SignedIn, "desk.home", homeCollections},
    {"the nurses' procedure queue", SignedIn, "care.procedures", procedureQueue},
    {"visits waiting for vitals", SignedIn, "care.vitals", vitalsPending},
    {"vitals and immunisation doses", SignedIn, "care.vitals care.patients", vitalsAndDoses},
    {"starting and completing orders", SignedIn, "lab.queue care.procedures pharmacy.dispense", orderWork},
};

}  // namespace

// Views the constant table, so the span stays valid for the life of the program. It includes
// sections that buildRouter leaves out for this edition.
std::span<const Section> routeSections() { return sections; }

// Splits a permission list at blanks into texts of its own. "a  b" gives "a" and "b": after the
// first blank is removed the rest begins with a blank, which is found at 0 and adds no empty
// entry. An empty list gives no entries.
std::vector<std::string> permEntries(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    auto blank = list.find(' ');
    if (blank != 0) out.emplace_back(list.substr(0, blank));
    // Without another blank the entry just added was the last.
    if (blank == std::string_view::npos) break;
    list.remove_prefix(blank + 1);
  }
  return out;
}

// Meant to run once, before serving: a row that repeats a method and path, or breaks a pattern's
// rules, throws here and stops the start. make gives the handler for a row, and agentGuard the
// layer that knows the agents.
Router buildRouter(const Deps& given, const HandlerMaker& make, const GuardMaker& agentGuard) {
  // Every handler is made from this copy, so mail always has a sender: without one it goes to
  // the log.
  Deps deps = given;
  // deps is a local copy that ends with this call, so handlers and layers must keep copies of what
  // they need from it and not a reference.
  if (!deps.Mail) deps.Mail = mail::New(mail::Config{}, deps.Logger);

  Router root;
  // Built once and shared: each limiter gets a copy of client, and each copy holds this pointer.
  auto proxies = std::make_shared<const TrustedProxies>(deps.Config);
  auto client = [proxies](const Request& req) { return clientIP(*proxies, req); };

  // The first added is outermost, so recoverer surrounds the four layers after it as well as the
  // handlers. These wrap the not-found and 405 answers too. The root refuses further layers once a
  // route is registered, so they come before the table is walked.
  root.use(requestID());
  root.use(recoverer(deps.Logger));
  root.use(securityHeaders(deps.Config, deps.Logger));
  root.use(sameOrigin(deps.Config));
  root.use(requestConnection(deps));
  root.use(withClinic(deps));

  // Sets no time-out: an agent's uploads run up to 2048 MiB and could not be held to 30 s.
  auto agent = root.group();
  agent.use(agentGuard(deps));

  // The time-out is outside the limiter, so the 30 s include the limiter's own work.
  auto pub = root.group();
  pub.use(timeout(30s));
  pub.use(rateLimit(deps.Config, GeneralRate, client));

  // The sign-in is outermost: a request without a session is refused before the time-out starts,
  // and the 30 s cover the permission test and the handler.
  auto signedIn = root.group();
  signedIn.use(requireAuth(deps));
  signedIn.use(timeout(30s));

  // The sign-in of signedIn without its time-out.
  auto websocket = root.group();
  websocket.use(requireAuth(deps));

  // A signed-in route with a time-out of its own: the group's layers with that time-out in place
  // of the 30 s one.
  auto signedInFor = [&](std::chrono::seconds limit, std::initializer_list<std::string_view> guards) {
    // Starts again from the root, because a group made from signedIn would keep the 30 s layer and
    // be cut off by it whatever the longer limit. The guards have to be repeated for the same
    // reason; an empty one adds no layer. For the 600 s DICOM upload this gives sign-in, 600 s,
    // then the radiology list.
    auto g = root.group();
    g.use(requireAuth(deps));
    g.use(timeout(limit));
    for (auto guard : guards)
      if (!guard.empty()) g.use(requirePerm(deps, permEntries(guard)));
    return g;
  };

  // A signed-in upload is let in by its session and permissions before its body is read: without
  // them nobody makes the server hold or spool megabytes. The check is the route's own layers
  // around a handler that answers nothing.
  auto uploadCheck = [](const Section& s, const Route& r) -> Handler {
    // An empty handler means no check. A body up to MaxJSONBody is small enough to be read first,
    // and groups other than SignedIn have no session to test.
    if (s.group != Group::SignedIn || r.body.bytes <= MaxJSONBody) return {};
    return [](Request&, Response&) {};
  };

  // What a nested section builds on: the last signed-in section that was not nested itself, as a
  // router and as its list. The list is kept too because signedInFor cannot take it out of the
  // router.
  Router previous = signedIn;
  std::string_view previousGuard;
  for (auto& s : sections) {
    // A skipped section does not become previous, so a nested section must not follow one that an
    // edition leaves out: it would be nested in an earlier one.
    if (s.hostedOnly && !hosted(deps)) continue;
    if (s.offlineOnly && hosted(deps)) continue;
    Router in = [&] {
      switch (s.group) {
        case Group::Root:
        case Group::Device:
        // These three get the root layers and nothing more; a strict limiter may still be added
        // per row below.
        case Group::Pairing: return root.group();
        case Group::Agent: return agent;
        case Group::Public: return pub;
        case Group::Websocket: return websocket;
        case Group::SignedIn: break;
      }
      // Returned before nested is looked at, so a nested section needs a list of its own to take
      // the guard of the one before it.
      if (s.guard.empty()) return signedIn;
      // A new group, so that requirePerm is added to this section's list and not to that of
      // signedIn. Nested, the group already has the earlier section's test, and both must pass.
      auto g = (s.nested ? previous : signedIn).group();
      g.use(requirePerm(deps, permEntries(s.guard)));
      return g;
    }();
    // A nested section leaves these alone, so several in a row would all build on the same section
    // and not on each other.
    if (s.group == Group::SignedIn && !s.nested) {
      previous = in;
      previousGuard = s.guard;
    }
    // The branches below exclude one another and the first that fits decides. A strict row's .only
    // list is not applied, nor is the strict limiter of a row with a time limit; no row in the
    // table combines them, and one that needs both needs a branch of its own.
    for (auto& r : s.routes) {
      Handler h = make(r, deps);
      if (s.group == Group::Agent) {
        // No body of an agent's is read before its key is known.
        Route check = r;
        // The check is made like a handler, from a copy of the row that names the check and drops
        // the handler's argument, which was not meant for it. Where none is named, the empty
        // lambda still counts as a check, and so the agent guard around it runs before the body.
        check.handler = r.check;
        check.arg = {};
        in.handle(r.method, r.path, std::move(h), r.body,
                  r.check.empty() ? Handler([](Request&, Response&) {}) : make(check, deps));
      } else if (r.limit.count() && s.group == Group::SignedIn) {
        // Outer to inner: the list of the section this one is nested in, the section's own, then
        // the row's. Leaving one out would open the row wider than its neighbours that keep the 30
        // s.
        auto own = signedInFor(r.limit, {s.nested ? previousGuard : std::string_view(), s.guard, r.guard});
        own.handle(r.method, r.path, std::move(h), r.body, uploadCheck(s, r));
      } else if (r.limit.count() && s.group == Group::Public) {
        // Made from the root and not from pub, whose 30 s layer would end a 3600 s restore early.
        // The general limiter is therefore added again by hand.
        auto own = root.group();
        own.use(timeout(r.limit));
        own.use(rateLimit(deps.Config, GeneralRate, client));
        own.handle(r.method, r.path, std::move(h), r.body);
      } else if (r.strict) {
        // For a public row this comes inside the general limiter, so a request must pass both; for
        // pairing it is the one limiter.
        auto strict = in.group();
        strict.use(rateLimit(deps.Config, StrictRate, client));
        strict.handle(r.method, r.path, std::move(h), r.body);
      } else if (!r.guard.empty()) {
        // The row's test is added after the section's, so both must pass. It goes into a group of
        // its own and does not affect the rows that follow.
        auto guarded = in.group();
        guarded.use(requirePerm(deps, permEntries(r.guard)));
        guarded.handle(r.method, r.path, std::move(h), r.body, uploadCheck(s, r));
      } else {
        // The check is empty for small bodies and for groups other than SignedIn, which leaves the
        // route without one.
        in.handle(r.method, r.path, std::move(h), r.body, uploadCheck(s, r));
      }
    }
  }

  // A path that no route takes ends here, one under "/api" included. A known path with the wrong
  // method does not: the router answers it with 405.
  root.notFound(SPAHandler(webFiles(deps.Config, deps.Assets)));
  // The groups end with this call, but the tree they registered in is shared with root and lives
  // on.
  return root;
}

}  // namespace sv::http
