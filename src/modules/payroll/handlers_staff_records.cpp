// The staff record: a person's employment record and their credentials and documents with their
// pages, and the credentials lapsing soon. Every member reads their own record and pages.
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "auth/auth.hpp"
#include "core/viewstream.hpp"
#include "http/auth.hpp"
#include "http/multipart.hpp"
#include "http/registry.hpp"
#include "http/respond.hpp"
#include "modules/payroll/handlers.hpp"
#include "modules/payroll/staff_records.hpp"

namespace sv::http {

namespace {

constexpr std::string_view NoPerson = "That person could not be identified.";
constexpr std::string_view NoCredential = "That could not be identified.";
constexpr std::string_view NoPage = "No page is kept for that.";

struct whyBody {
  std::string why;
};
BOOST_DESCRIBE_STRUCT(whyBody, (), (why))

struct lapsingAnswer {
  std::vector<service::Lapsing> lapsing;
};
BOOST_DESCRIBE_STRUCT(lapsingAnswer, (), (lapsing))

// The record's own refusals with their full text (a wrong page type with its extension); every
// other error goes to respond.
void respondStaffRecord(Response& res, const std::exception& e, const Logger& log) {
  // Holds the kind by reference, so the table must name objects that live as long as the program,
  // as the service's error kinds do.
  struct Mapped {
    const ErrorKind& kind;
    int status;
  };
  static const Mapped mapped[] = {
      {service::ErrEmployeeCode, 409},   {service::ErrPutAside, 409},       {service::ErrEmploymentKind, 400},
      {service::ErrRecordDate, 400},     {service::ErrIFSC, 400},           {service::ErrPAN, 400},
      {service::ErrReportsToSelf, 400},  {service::ErrCredentialName, 400}, {service::ErrSayWhy, 400},
      {service::ErrReportType, 400},
  };
  // The first matching row wins and the exception's own text is sent, which is how a detail added
  // to the sentence reaches the screen.
  for (const auto& m : mapped)
    if (is(e, m.kind)) return writeError(res, m.status, e.what());
  respond(res, e, log);
}

// The member's own record, by the session's id. It takes the same service call as
// staffRecordHandler, which gets its id from the path.
Handler ownRecordHandler(const Deps& deps) {
  if (!deps.StaffRecords) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger, [&] { return deps.StaffRecords->Get(req.ctx, mustSession(req)->staff.id); },
           respondStaffRecord);
  };
}

Handler staffRecordHandler(const Deps& deps) {
  if (!deps.StaffRecords) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, NoPerson);
    answer(res, deps.Logger, [&] { return deps.StaffRecords->Get(req.ctx, *id); }, respondStaffRecord);
  };
}

Handler saveStaffRecordHandler(const Deps& deps) {
  if (!deps.StaffRecords) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, NoPerson);
    service::Employment body;
    if (!readBody(req, res, body, "That record could not be read.")) return;
    // The path decides whose record is saved. A body naming person 9, sent to the path of person
    // 7, saves person 7. This must stay after readBody, which fills the same field.
    body.staffId = *id;
    answer(res, deps.Logger, [&] { return deps.StaffRecords->Save(req.ctx, std::move(body), mustSession(req)->staff); },
           respondStaffRecord);
  };
}

// Takes a form instead of JSON because a page may come with the fields. The ids, the form and its
// fields are checked one after another, and each failure is answered before the service is
// touched.
Handler addCredentialHandler(const Deps& deps) {
  if (!deps.StaffRecords) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, NoPerson);
    auto form = readForm(req);
    if (!form) return writeError(res, 400, Unreadable);
    service::CredentialInput in;
    // A field that boundedField will not accept throws, and it does so outside answer, so it has
    // to be caught and answered here. isDocument is true only for the exact text "true"; "1",
    // "True" or a missing field make a credential that is not a document.
    try {
      in = {.isDocument = form->field("isDocument").value_or("") == "true",
            .name = boundedField(*form, "name"),
            .number = boundedField(*form, "number"),
            .validUntil = boundedField(*form, "validUntil"),
            .note = boundedField(*form, "note")};
    } catch (const Error& e) {
      return writeError(res, 400, e.what());
    }
    const FormPart* file = form->file("file");
    // The file is optional. The stream is built only when one came, and the service gets a null
    // pointer and an empty file name otherwise. Form and stream both have to stay alive until
    // AddCredential returns, so they are locals outside the callable.
    std::optional<ViewStream> content;
    if (file) content.emplace(file->body);
    answer(res, deps.Logger, [&] {
      return deps.StaffRecords->AddCredential(req.ctx, *id, file ? std::string_view(*file->fileName) : "",
                                              content ? &*content : nullptr, std::move(in), mustSession(req)->staff);
    }, respondStaffRecord);
  };
}

Handler retireCredentialHandler(const Deps& deps) {
  if (!deps.StaffRecords) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, NoPerson);
    // Both ids are needed: the service is told whose credential it is as well as which. The two
    // messages tell a wrong person from a wrong credential.
    const auto cid = pathID(req, "cid");
    if (!cid) return writeError(res, 400, NoCredential);
    whyBody body;
    if (!readBody(req, res, body, Unreadable)) return;
    answer(res, deps.Logger, [&] { deps.StaffRecords->RetireCredential(req.ctx, *id, *cid, body.why); },
           respondStaffRecord);
  };
}

// Open to every member for their own pages; another person's needs staff.hr.
Handler credentialPageHandler(const Deps& deps) {
  if (!deps.StaffRecords) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, NoPerson);
    const auto* session = mustSession(req);
    // Asked before the credential's id is looked at or anything is opened, so a person without the
    // right gets the same 403 whether or not that credential exists.
    if (*id != session->staff.id && !may(*session, {"staff.hr"}))
      return writeError(res, 403, "That is not yours to see.");
    const auto cid = pathID(req, "cid");
    if (!cid) return writeError(res, 400, NoCredential);
    // Declared outside the try because they are sent only after it, once reading has succeeded.
    std::string bytes, mime;
    try {
      auto opened = deps.StaffRecords->CredentialPage(req.ctx, *id, *cid);
      mime = opened.mime;
      bytes.assign(std::istreambuf_iterator<char>(opened.file), std::istreambuf_iterator<char>());
      // Counts the bytes as well as asking the stream, since a file that simply ends early does
      // not set bad(). If 2000 bytes were expected and 1500 read, the page is logged and answered
      // as missing, not sent cut short.
      if (opened.file.bad() || bytes.size() != opened.size) {
        deps.Logger.warn("serving a credential's page", {{"staff", *id}, {"error", "the file could not be read whole"}});
        return writeError(res, 404, NoPage);
      }
    } catch (const std::exception& e) {
      // A missing page is the page route's own answer; a fault of the database is not.
      if (!is(e, ErrNotFound)) return respond(res, e, deps.Logger);
      return writeError(res, 404, NoPage);
    }
    // Nothing has been written to the response before this point, so the failures above could
    // still choose their own status. The headers are set before writeHeader. "inline" asks the
    // browser to show the page instead of saving it.
    res.headers.set("Content-Type", mime);
    res.headers.set("Content-Disposition", "inline");
    res.writeHeader(200);
    res.setBody(std::move(bytes));
  };
}

Handler lapsingHandler(const Deps& deps) {
  if (!deps.StaffRecords) return notBuilt;
  return [deps](Request& req, Response& res) {
    // No refusal function is given here, so errors take answer's default way and not
    // respondStaffRecord.
    answer(res, deps.Logger, [&] { return lapsingAnswer{deps.StaffRecords->LapsingSoon(req.ctx)}; });
  };
}

}  // namespace

// Ties the names to the factories; the Deps come later, when a factory is called.
void addStaffRecordsHandlers(Registry& r) {
  r.emplace("ownRecordHandler", ownRecordHandler);
  r.emplace("staffRecordHandler", staffRecordHandler);
  r.emplace("saveStaffRecordHandler", saveStaffRecordHandler);
  r.emplace("addCredentialHandler", addCredentialHandler);
  r.emplace("retireCredentialHandler", retireCredentialHandler);
  r.emplace("credentialPageHandler", credentialPageHandler);
  r.emplace("lapsingHandler", lapsingHandler);
}

}  // namespace sv::http
