#pragma once
// Deps: everything a handler may use. Filled once at start, the frame's part by the application
// and each service by its module's assembly step, then handed by value to the router and every
// handler constructor; it holds the configuration, pointers to the one object of each service,
// and small values, so copies are cheap and all see the same services. A service whose subsystem
// is not built yet stays null.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "core/log.hpp"
#include "core/version.hpp"

namespace sv {
namespace store {
class DB;
}
namespace realtime {
class Hub;
}
namespace auth {
class Service;
class Access;
}
namespace mail {
class Sender;
}
namespace http {
class FileTree;
class ProfileSources;
}
namespace service {
class Reception;
class Appointments;
class Messages;
class Templates;
class Certificates;
class Vaccinations;
class Payouts;
class Radiology;
class Viewer;
class Packages;
class Accounts;
class Deposits;
class StayAccounts;
class Settlements;
class InpatientDesk;
class Samples;
class Analysers;
class LabQC;
class Alerts;
class Performance;
class Roles;
class StaffDirectory;
class Wards;
class Admissions;
class DischargeSummaries;
class Consents;
class Charts;
class MedCharts;
class Rounds;
class StaffRecords;
class StaffSettingsService;
class Attendance;
class StaffLeave;
class Salary;
class Connect;
class Billing;
class Clinical;
class Pharmacy;
class Dispensary;
class Casualty;
class Analytics;
class Tax;
class Branding;
class Reads;
class Printing;
class PatientSummary;
class StayDeposits;
class Reports;
class LabReports;
class RxCopies;
class Setup;
class Backups;
class Checkins;
class ABDM;
class ABHADesk;
class ScanShare;
class Updates;
}  // namespace service
namespace printer {
struct Print;
}

namespace http {

struct Deps {
  config::Config Config;
  store::DB* DB = nullptr;
  auth::Service* Auth = nullptr;
  realtime::Hub* Hub = nullptr;
  service::Reception* Reception = nullptr;
  service::Appointments* Appointments = nullptr;
  service::Messages* Messages = nullptr;
  service::Templates* Templates = nullptr;
  service::Certificates* Certificates = nullptr;
  service::Vaccinations* Vaccinations = nullptr;
  service::Payouts* Payouts = nullptr;
  service::Radiology* Radiology = nullptr;
  service::Viewer* Viewer = nullptr;
  service::Packages* Packages = nullptr;
  service::Accounts* Accounts = nullptr;
  service::Deposits* Deposits = nullptr;
  service::StayAccounts* StayAccounts = nullptr;
  service::Settlements* Settlements = nullptr;
  service::InpatientDesk* InpatientDesk = nullptr;
  service::Samples* Samples = nullptr;
  service::Analysers* Analysers = nullptr;
  service::LabQC* LabQC = nullptr;
  service::Alerts* Alerts = nullptr;
  service::Performance* Performance = nullptr;
  service::Roles* Roles = nullptr;
  service::StaffDirectory* Staff = nullptr;
  service::Wards* Wards = nullptr;
  service::Admissions* Admissions = nullptr;
  service::DischargeSummaries* Summaries = nullptr;
  service::Consents* Consents = nullptr;
  service::Charts* Charts = nullptr;
  service::MedCharts* MedCharts = nullptr;
  service::Rounds* Rounds = nullptr;
  service::StaffRecords* StaffRecords = nullptr;
  service::StaffSettingsService* StaffSettings = nullptr;
  service::Attendance* Attendance = nullptr;
  service::StaffLeave* StaffLeave = nullptr;
  service::Salary* Salary = nullptr;
  service::Connect* Connect = nullptr;
  service::Billing* Billing = nullptr;
  service::Clinical* Clinical = nullptr;
  service::Pharmacy* Pharmacy = nullptr;
  service::Dispensary* Dispensary = nullptr;
  service::Casualty* Casualty = nullptr;
  service::Analytics* Analytics = nullptr;
  service::Tax* Tax = nullptr;
  service::Branding* Branding = nullptr;
  service::Reads* Reads = nullptr;
  service::Printing* Printing = nullptr;
  service::PatientSummary* PatientSummary = nullptr;
  // Stay billing's deposits; none until it is built, and their receipts are not printed till then.
  const service::StayDeposits* StayDeposits = nullptr;
  service::Reports* Reports = nullptr;
  service::LabReports* LabReports = nullptr;
  service::RxCopies* RxCopies = nullptr;
  auth::Access* Access = nullptr;
  service::Setup* Setup = nullptr;
  service::Backups* Backups = nullptr;
  service::Checkins* Checkins = nullptr;
  service::ABDM* ABDM = nullptr;
  service::ABHADesk* ABHA = nullptr;
  service::ScanShare* ScanShare = nullptr;
  printer::Print* Print = nullptr;
  // The printer test page of a kind of page, for the clinic and the printer named: the PDF's
  // bytes; throws the refusal for a kind that is not a page kind. Empty while the PDF writer is
  // not built, and the test route answers that it is not.
  std::function<std::string(std::string_view kind, std::string_view clinic, std::string_view printer)> TestPage;
  service::Updates* Updates = nullptr;
  std::shared_ptr<mail::Sender> Mail;
  std::shared_ptr<const FileTree> Assets;
  // The signed-in profile's view of subsystems not all built yet; empty gives their defaults.
  std::shared_ptr<const ProfileSources> Profile;
  sv::Logger Logger;
  std::string Version{ProgramVersion};
  // The port the plain listener was given when Addr asks the system for any (port 0); set once
  // serving has begun.
  std::shared_ptr<std::atomic<int>> BoundPort;
};

// Whether this is the hosted edition, which signs in by address and password.
inline bool hosted(const Deps& deps) { return deps.Config.Edition == config::Edition::SaaS; }

// Whether this server prints on the clinic's own printers: the hosted edition hands out PDFs.
inline bool printsHere(const Deps& deps) { return deps.Print && !hosted(deps); }

// The port of Addr as text (the one the system gave when Addr names port 0); empty when Addr
// names none.
std::string listenPort(const Deps& deps);

// The server's own address on loopback, where the headless browser loads a screen: the port of
// Addr (the one the system gave when Addr names port 0), 8080 when Addr names none.
std::string selfURL(const Deps& deps);

}  // namespace http
}  // namespace sv
