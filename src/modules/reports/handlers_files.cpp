// The report shelf over HTTP: the list of reports a person may read for a period, each report as
// JSON, CSV, a workbook or a PDF register sheet, and the day file of every report they may read.
// Every file is made whole in memory before its first byte goes out, and every report opened,
// exported or printed is logged.
#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "auth/auth.hpp"
#include "http/auth.hpp"
#include "http/respond.hpp"
#include "modules/reports/handlers.hpp"
#include "modules/reports/reports.hpp"

namespace sv::http {

namespace {

// What one person may read of the shelf, worked out afresh on each request.
struct reportReader {
  bool money = false;
  std::int64_t ownDoctor = 0;  // a doctor without money reads their own patients only
  bool stock = false;
  bool allAnalytics = false;
  bool dayOnly = false;  // the desk reads one day at a time
  bool staffHR = false;

  // A key not named here falls to the money readers, so a new report stays closed to everyone
  // without money until it gets a line of its own. For op and follow-ups a doctor's own id is
  // enough, and reportFilter then narrows the report to that doctor.
  bool may(std::string_view key) const {
    if (key == "op" || key == "follow-ups") return money || ownDoctor != 0;
    if (key == "stock" || key == "pharmacy") return stock;
    if (key == "revenue") return allAnalytics;
    if (key == "muster") return staffHR;
    return money;
  }

  // The shelf's keys this reader may read.
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    // Keeps the order of Reports::Keys(), which the list and the day file are then asked for.
    for (auto k : service::Reports::Keys())
      if (may(k)) out.emplace_back(k);
    return out;
  }
};

// One of the listed rights is enough. Staff with money.registers but not clinic.analytics:all get
// money and dayOnly; clinic.analytics:all gives money without the day limit. ownDoctor is set only
// when money is not, so it never meets dayOnly.
reportReader readerOf(const auth::Session& s) {
  reportReader r;
  r.money = may(s, {"money.registers", "clinic.analytics:all"});
  if (!r.money && may(s, {"care.patients"})) r.ownDoctor = s.staff.id;
  r.stock = may(s, {"pharmacy.stock", "clinic.analytics:all"});
  r.allAnalytics = may(s, {"clinic.analytics:all"});
  r.dayOnly = r.money && !r.allAnalytics;
  r.staffHR = may(s, {"staff.hr"});
  return r;
}

constexpr std::string_view OneDay = "The desk's reports are one day at a time: choose today, yesterday or a day.";

// The request's scope, or the sentence of a 400 answer.
struct Filter {
  service::ReportScope scope;
  // Empty when the scope may be used. Callers test it first, since a refusal carries a default
  // scope that belongs to no request.
  std::string message;
};

// The order matters: the one-day limit first, then a doctor's own id, and only then the doctor
// named in the query, which just a reader with money gets to choose.
Filter reportFilter(const Deps& deps, const Request& req, const reportReader& r) {
  Filter f{.scope = {.period = periodFrom(req, SystemClock().now()), .showMoney = r.money}};
  auto& p = f.scope.period;
  if (r.dayOnly) {
    // The end of a period is exclusive, so a single day ends at the next midnight. From 3 March to
    // 4 March, one day back from the end is 3 March, which is not after the start, and passes; an
    // end of 5 March steps back to 4 March and is refused.
    const bool oneDay = p.name == "today" || p.name == "yesterday" ||
                        (p.name == "custom" && addDate(p.to, 0, 0, -1) <= p.from);
    if (!oneDay) return {.message = std::string(OneDay)};
  }
  const auto* s = mustSession(req);
  // Returns before the query's doctor is looked at, so a doctor who asks for another's id still
  // gets their own patients.
  if (r.ownDoctor != 0) {
    p.doctorId = r.ownDoctor;
    f.scope.doctorName = s->staff.name;
    return f;
  }
  // Readers of only stock or staff reports choose no doctor; one named in their query is ignored.
  if (!r.money) return f;
  const auto id = queryNumber(req, "doctor");  // unreadable: no doctor
  if (id == 0) return f;
  std::vector<service::ReportDoctor> doctors;
  try {
    doctors = deps.Reports->Doctors(req.ctx);
  } catch (const std::exception& e) {
    deps.Logger.error("reading the doctors", {{"error", e}});
    return {.message = "The doctors could not be read."};
  }
  // The id must be on the clinic's list, which also gives the name the report carries. An unknown
  // id is refused rather than widened to every doctor.
  const auto d = std::find_if(doctors.begin(), doctors.end(), [&](const auto& d) { return d.id == id; });
  if (d == doctors.end()) return {.message = "That doctor could not be found."};
  p.doctorId = d->id;
  f.scope.doctorName = d->name;
  return f;
}

struct reportAnswer {
  service::TableView report;
  service::Period period;
  bool byDoctor = false;
  // Null for a reader who may not choose a doctor, which is different from an empty list.
  std::optional<std::vector<service::ReportDoctor>> doctors;
  std::int64_t doctorId = 0;
  bool ownOnly = false;
  bool dayOnly = false;
};
BOOST_DESCRIBE_STRUCT(reportAnswer, (), (report, period, byDoctor, doctors, doctorId, ownOnly, dayOnly))

struct shelfAnswer {
  service::Period period;
  std::string name;
  std::vector<service::ReportLine> reports;
  std::optional<std::vector<service::ReportDoctor>> doctors;
  std::int64_t doctorId = 0;
  bool ownOnly = false;
  bool dayOnly = false;
};
BOOST_DESCRIBE_STRUCT(shelfAnswer, (), (period, name, reports, doctors, doctorId, ownOnly, dayOnly))

// The doctors to choose from: only a reader with money chooses.
std::optional<std::vector<service::ReportDoctor>> choices(const Deps& deps, const Request& req,
                                                           const reportReader& r) {
  if (r.ownDoctor != 0 || !r.money) return std::nullopt;
  return deps.Reports->Doctors(req.ctx);
}

void writeDownload(Response& res, std::string_view name, std::string_view format, std::string bytes) {
  // The format itself is the key to the content type, so a new format needs its entry in
  // downloadTypes() before it can be sent.
  writeAttachment(res, name, downloadTypes().at(std::string(format)), std::move(bytes));
}

void writeReportPDF(Response& res, const Request& req, const pdf::Doc& doc) {
  if (req.query("download") == "1") return writeDownload(res, doc.Filename, "pdf", doc.Body);
  writePDF(res, doc);
}

constexpr std::string_view DayFileTitle = "The day's file";

void dayFile(const Deps& deps, Response& res, const Request& req, const reportReader& r, std::string_view format) {
  const auto f = reportFilter(deps, req, r);
  if (!f.message.empty()) return writeError(res, 400, f.message);
  // The reader's rights enter the day file here: reports they may not read are left out instead of
  // refusing the whole file.
  const auto keys = r.keys();
  // A workbook without a sheet is one spreadsheet programs refuse; nothing to read is no file.
  if (keys.empty()) return writeError(res, 404, "That record no longer exists.");
  const auto* s = mustSession(req);
  try {
    // Only xlsx and pdf arrive, as reportFileHandler lets no other format through, so whatever is
    // not xlsx is the PDF below.
    if (format == "xlsx") {
      const auto now = SystemClock().now();
      auto bytes = service::WriteXLSX(deps.Reports->Tables(req.ctx, keys, f.scope), f.scope, now);
      // Logged once the workbook is made and before it is sent: a build that throws leaves no line
      // in the log, and an error can still be answered.
      logReport(deps, req, DayFileTitle, "export", f.scope);
      return writeDownload(res, service::ReportFileName({.key = "day-file"}, "xlsx", f.scope, now), format,
                           std::move(bytes));
    }
    auto doc = deps.Reports->DayFile(req.ctx, keys, s->staff.name, f.scope);
    logReport(deps, req, DayFileTitle, "print", f.scope);
    writeReportPDF(res, req, doc);
  } catch (const std::exception& e) {
    respond(res, e, deps.Logger);
  }
}

Handler reportFileHandler(const Deps& deps, std::string_view format) {
  if (!deps.Reports) return notBuilt;
  // The format is copied into a string because the view may point at text that is gone by the time
  // a request comes.
  return [deps, format = std::string(format)](Request& req, Response& res) {
    const auto r = readerOf(*mustSession(req));
    const std::string key(req.param("key"));
    // Must come before may(), which would take "day" for a money report and turn away a doctor or
    // a stock reader. As JSON or CSV the key gets no such exception and is judged like the rest.
    if (key == "day" && (format == "pdf" || format == "xlsx")) return dayFile(deps, res, req, r, format);
    if (!r.may(key)) return writeError(res, 403, notYourWork(deps, req));
    const auto f = reportFilter(deps, req, r);
    if (!f.message.empty()) return writeError(res, 400, f.message);
    try {
      const auto t = deps.Reports->Table(req.ctx, key, f.scope);
      // Read once, so that the report and its file name carry the same moment.
      const auto now = SystemClock().now();
      if (format == "json") {
        // Reading the doctors' list can fail too, so the whole answer is built before the view is
        // logged.
        reportAnswer a{.report = service::View(t, f.scope, now),
                       .period = f.scope.period,
                       .byDoctor = service::ByDoctor(key),
                       .doctors = choices(deps, req, r),
                       .doctorId = f.scope.period.doctorId.value_or(0),
                       .ownOnly = r.ownDoctor != 0,
                       .dayOnly = r.dayOnly};
        logReport(deps, req, t.title, "view", f.scope);
        return writeJSON(res, 200, a);
      }
      if (format == "pdf") {
        auto doc = deps.Reports->PDF(req.ctx, t, mustSession(req)->staff.name, f.scope);
        // Replaces the name the document came with, so a report's PDF is named by the same rule as
        // its CSV and workbook.
        doc.Filename = service::ReportFileName(t, "pdf", f.scope, now);
        logReport(deps, req, t.title, "print", f.scope);
        return writeReportPDF(res, req, doc);
      }
      std::string bytes;
      if (format == "csv") {
        std::ostringstream out;
        service::WriteCSV(out, t, f.scope, now);
        bytes = std::move(out).str();
      } else {
        bytes = service::WriteXLSX({t}, f.scope, now);
      }
      logReport(deps, req, t.title, "export", f.scope);
      writeDownload(res, service::ReportFileName(t, format, f.scope, now), format, std::move(bytes));
    } catch (const std::exception& e) {
      respond(res, e, deps.Logger);
    }
  };
}

Handler reportListHandler(const Deps& deps) {
  if (!deps.Reports) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto r = readerOf(*mustSession(req));
    const auto f = reportFilter(deps, req, r);
    if (!f.message.empty()) return writeError(res, 400, f.message);
    try {
      // Only keys the reader may open get a line, so nothing is refused here one by one. Showing
      // the list opens no report and is not logged.
      shelfAnswer a{.period = f.scope.period,
                    .name = service::PeriodName(f.scope.period),
                    .reports = deps.Reports->Lines(req.ctx, r.keys(), f.scope),
                    .doctorId = f.scope.period.doctorId.value_or(0),
                    .ownOnly = r.ownDoctor != 0,
                    .dayOnly = r.dayOnly};
      a.doctors = choices(deps, req, r);
      writeJSON(res, 200, a);
    } catch (const std::exception& e) {
      respond(res, e, deps.Logger);
    }
  };
}

}  // namespace

void addReportFileHandlers(Registry& r) {
  r.emplace("reportListHandler", reportListHandler);
  r.emplace("reportFileHandler", reportFileHandler);
}

}  // namespace sv::http
