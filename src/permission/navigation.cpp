/*
 * Turns the roles a person holds into the list of pages the sidebar shows. sidebarOf calls roleNav
 * for each role, which either copies a fixed list or walks the rule table, testing each row with
 * matches and collecting entries with appendNew. The lists are then merged through appendNew, and
 * distinctLabels renames clashing labels last, on the finished list. Both tables are constants
 * built on first use and handed out by reference, so callers work on copies. withWards and
 * roleNames stand apart: the first trims a finished list, the second reads only the roles.
 */
#include "permission/navigation.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>

namespace sv::permission {

namespace {

// The entries several lists share. Functions, not globals, so that the lists built on first use
// never see them unconstructed.
NavItem ward() { return {"Ward", "/ward", "ward"}; }
NavItem reports() { return {"Reports", "/reports", "reports"}; }
NavItem attendance() { return {"Attendance", "/attendance", "calendar"}; }
NavItem salary() { return {"Salary", "/salary", "payouts"}; }

struct ReadyMadeList {
  std::string_view key;
  std::vector<NavItem> items;
};

// Built once, on the first call, and kept until the program ends, so the reference stays valid.
// The order of the items is the order on screen.
const std::vector<ReadyMadeList>& readyMadeLists() {
  static const std::vector<ReadyMadeList> lists = {
      {"owner",
       {{"At a glance", "/dashboard", "dashboard"},
        {"Desk", "/desk", "desk"},
        ward(),
        attendance(),
        {"Appointments", "/appointments", "calendar"},
        {"Bills", "/billing/all", "billing"},
        {"Revenue", "/revenue", "revenue"},
        reports(),
        {"Payouts", "/payouts", "payouts"},
        salary(),
        {"Accounts", "/accounts", "accounts"},
        {"Tax", "/tax", "tax"},
        {"Rate card", "/rate-card", "ratecard"},
        {"Stock", "/pharmacy/stock", "stock"},
        {"Purchases", "/pharmacy/purchases", "purchases"},
        {"Medicines", "/pharmacy/medicines", "pharmacy"},
        {"Movements", "/pharmacy/movements", "movements"},
        {"Staff", "/staff", "staff"},
        {"Settings", "/settings", "settings"}}},
      {"doctor",
       {{"My queue", "/queue", "queue"},
        ward(),
        {"Casualty", "/casualty", "vitals"},
        {"Patients", "/patients", "patients"},
        {"Lab results", "/results", "lab"},
        {"Prescriptions", "/prescriptions", "prescription"},
        reports()}},
      {"nurse",
       {ward(),
        {"Procedures", "/procedures", "procedures"},
        {"Casualty", "/casualty", "vitals"},
        {"Vitals", "/vitals", "vitals"},
        {"Completed", "/procedures/done", "done"}}},
      {"receptionist",
       {{"Desk", "/desk", "desk"},
        {"Appointments", "/appointments", "calendar"},
        ward(),
        {"Patients", "/patients", "patients"},
        {"Billing", "/billing", "billing"},
        {"Home collection", "/home-collection", "home"},
        reports()}},
      {"lab",
       {{"Queue", "/lab", "lab"},
        {"Home collection", "/home-collection", "home"},
        {"Analyser", "/lab/analysers", "analyser"},
        {"Completed", "/lab/done", "done"},
        {"Reports", "/lab/reports", "reports"},
        {"Radiology", "/radiology", "radiology"}}},
      {"pharmacist",
       {{"Dispense", "/pharmacy", "pharmacy"},
        {"Stock", "/pharmacy/stock", "stock"},
        {"Purchases", "/pharmacy/purchases", "purchases"},
        {"Completed", "/pharmacy/done", "done"},
        reports()}},
  };
  return lists;
}

// A rule for a role of the clinic's own: when the grants hold `permission` (with `scope`, or any
// scope when it is empty) and do not hold `unless` at all, the entries are added.
struct Rule {
  std::string_view permission;
  std::string_view scope;
  // Keeps a narrower permission from adding its entry beside a broader one. With both
  // patients.read and care.patients held, the patients.read row is skipped, since the
  // care.patients row has brought "/patients" in already.
  std::string_view unless;
  std::vector<NavItem> items;
};

// Row order is sidebar order: the first matching row to bring an href fixes its place. That is why
// some permissions have two rows. The second care.procedures row puts "Completed" after "Casualty"
// and "Vitals", which one joint row could not do. The three rad rows name the same page, so a role
// holding all three still gets one "Radiology" entry.
const std::vector<Rule>& sidebarRules() {
  static const std::vector<Rule> rules = {
      {"care.patients", "", "",
       {{"My queue", "/queue", "queue"},
        {"Patients", "/patients", "patients"},
        {"Lab results", "/results", "lab"},
        {"Prescriptions", "/prescriptions", "prescription"},
        reports()}},
      {"care.ward", "", "", {ward()}},
      {"facility.housekeeping", "", "care.ward", {{"Beds", "/housekeeping", "ward"}}},
      {"staff.hr", "", "", {attendance(), reports()}},
      {"staff.approve", "", "staff.hr", {attendance()}},
      {"staff.payroll", "", "", {salary()}},
      {"clinic.analytics", "all", "", {{"At a glance", "/dashboard", "dashboard"}}},
      {"patients.register", "", "", {{"Desk", "/desk", "desk"}, ward()}},
      {"desk.appointments", "", "", {{"Appointments", "/appointments", "calendar"}}},
      {"patients.read", "", "care.patients", {{"Patients", "/patients", "patients"}}},
      {"money.reception", "", "", {{"Billing", "/billing", "billing"}, reports()}},
      {"money.registers", "", "", {reports()}},
      {"desk.home", "", "", {{"Home collection", "/home-collection", "home"}}},
      {"care.procedures", "", "", {{"Procedures", "/procedures", "procedures"}}},
      {"care.casualty", "", "", {{"Casualty", "/casualty", "vitals"}}},
      {"care.vitals", "", "", {{"Vitals", "/vitals", "vitals"}}},
      {"care.procedures", "", "", {{"Completed", "/procedures/done", "done"}}},
      {"lab.queue", "", "", {{"Queue", "/lab", "lab"}}},
      {"lab.samples", "", "lab.queue", {{"Samples", "/lab/samples", "lab"}}},
      {"lab.verify", "", "", {{"Analyser", "/lab/analysers", "analyser"}}},
      {"lab.queue", "", "", {{"Completed", "/lab/done", "done"}, {"Reports", "/lab/reports", "reports"}}},
      {"rad.take", "", "", {{"Radiology", "/radiology", "radiology"}}},
      {"rad.report", "", "", {{"Radiology", "/radiology", "radiology"}}},
      {"rad.formf", "", "", {{"Radiology", "/radiology", "radiology"}}},
      {"lab.sign", "", "", {{"Sign reports", "/lab/sign", "done"}}},
      {"pharmacy.dispense", "", "", {{"Dispense", "/pharmacy", "pharmacy"}}},
      {"money.pharmacy", "", "", {reports()}},
      {"pharmacy.stock", "", "",
       {{"Stock", "/pharmacy/stock", "stock"}, {"Purchases", "/pharmacy/purchases", "purchases"}, reports()}},
      {"pharmacy.catalogue", "", "", {{"Medicines", "/pharmacy/medicines", "pharmacy"}}},
      {"pharmacy.dispense", "", "", {{"Completed", "/pharmacy/done", "done"}}},
      {"clinic.analytics", "all", "",
       {{"Bills", "/billing/all", "billing"}, {"Revenue", "/revenue", "revenue"}, reports()}},
      {"clinic.payouts", "all", "", {{"Payouts", "/payouts", "payouts"}}},
      {"clinic.accounts", "", "", {{"Accounts", "/accounts", "accounts"}}},
      {"clinic.tax", "", "", {{"Tax", "/tax", "tax"}}},
      {"clinic.ratecard", "", "", {{"Rate card", "/rate-card", "ratecard"}}},
      {"clinic.audit", "", "", {{"Movements", "/pharmacy/movements", "movements"}}},
      {"clinic.staff", "", "", {{"Staff", "/staff", "staff"}}},
      {"clinic.settings", "", "", {{"Settings", "/settings", "settings"}}},
      {"clinic.wards", "", "clinic.settings", {{"Wards and beds", "/settings/wards", "settings"}}},
  };
  return rules;
}

bool hasHref(const std::vector<NavItem>& items, std::string_view href) {
  return std::any_of(items.begin(), items.end(), [&](const NavItem& i) { return i.href == href; });
}

// An entry already in the list keeps its place, label and icon; a later one with the same href is
// dropped whole. The check runs against the growing list, so a repeat inside `items` is dropped
// too.
void appendNew(std::vector<NavItem>& out, const std::vector<NavItem>& items) {
  for (const auto& i : items)
    if (!hasHref(out, i.href)) out.push_back(i);
}

bool matches(const Rule& r, const Grants& g) {
  // Allows with an empty scope asks only whether the key is held.
  return g.Allows(r.permission, r.scope) && (r.unless.empty() || !g.Has(r.unless));
}

}  // namespace

std::vector<NavItem> readyMadeNav(std::string_view key) {
  for (const auto& l : readyMadeLists())
    if (l.key == key) return l.items;
  // An unknown key gives an empty sidebar, not an error.
  return {};
}

std::vector<NavItem> roleNav(const Held& role) {
  // Any key that is not empty ends here, even one without a list: such a role gets no entries and
  // does not fall back to the rule table.
  if (!role.key.empty()) return readyMadeNav(role.key);
  std::vector<NavItem> out;
  for (const auto& r : sidebarRules())
    if (matches(r, role.grants)) appendNew(out, r.items);
  if (!role.opensOn.empty()) {
    // The opening page is looked up among the entries the grants have earned, so naming a page
    // here never adds one the role has no permission for; an href that is not found leaves the
    // order as it was.
    auto it = std::find_if(out.begin(), out.end(), [&](const NavItem& i) { return i.href == role.opensOn; });
    // Moves one entry and keeps the rest in order: with A, B, C, D and C as the opening page, the
    // result is C, A, B, D.
    if (it != out.end()) std::rotate(out.begin(), it, it + 1);
  }
  return out;
}

namespace {

// Pages of different sections that share a label ("Reports" of the clinic and of the lab) would
// read as one entry shown twice: each that lies in a section is named with it ("Lab reports").
void distinctLabels(std::vector<NavItem>& items) {
  // The clashes are gathered before any label changes. Renaming during the count would make
  // "/procedures/done" into "Procedures completed" first, and "/pharmacy/done" would then look
  // unique and stay plain "Completed".
  std::vector<std::size_t> shared;
  for (std::size_t i = 0; i < items.size(); ++i)
    if (std::count_if(items.begin(), items.end(), [&](const NavItem& n) { return n.label == items[i].label; }) > 1)
      shared.push_back(i);
  for (auto i : shared) {
    auto& item = items[i];
    // Without this check an empty href would make substr throw, as position 1 lies past its end.
    if (item.href.size() < 2) continue;
    const std::string_view path = std::string_view(item.href).substr(1);
    const auto slash = path.find('/');
    // "/reports" has no second slash, so it keeps "Reports" while "/lab/reports" beside it is
    // renamed. The test for an empty label protects the access to its first letter below.
    if (slash == std::string_view::npos || item.label.empty()) continue;  // a page of its own
    // For "/lab/reports" the section is "lab", which becomes "Lab"; the label "Reports" becomes
    // "reports", and the two join as "Lab reports". The section is a copy, so the href, by which
    // entries are matched, stays untouched.
    std::string section(path.substr(0, slash));
    // toupper and tolower are undefined for negative values, which a plain char may hold; hence
    // the cast.
    section[0] = char(std::toupper(static_cast<unsigned char>(section[0])));
    item.label[0] = char(std::tolower(static_cast<unsigned char>(item.label[0])));
    item.label = section + " " + item.label;
  }
}

}  // namespace

std::vector<NavItem> sidebarOf(const std::vector<Held>& roles) {
  std::vector<NavItem> out;
  // A single role has nothing to merge with, so its list is taken as it is. With no roles the loop
  // below does nothing and the sidebar is empty.
  if (roles.size() == 1) {
    out = roleNav(roles.front());
  } else {
    // The first role's opening page heads the merged list; a later role's opening page comes after
    // all entries of the roles before it.
    for (const auto& r : roles) appendNew(out, roleNav(r));
  }
  // Must follow the merge, because a clash may arise only between roles: a nurse's list and a
  // pharmacist's each have a single "Completed", but together they have two.
  distinctLabels(out);
  return out;
}

std::vector<NavItem> withWards(std::vector<NavItem> items, bool hasWards) {
  // Compares the whole href, so "/housekeeping" and "/settings/wards" stay even when no ward is
  // open.
  if (!hasWards) std::erase_if(items, [](const NavItem& i) { return i.href == "/ward"; });
  return items;
}

std::vector<std::string> roleNames(const std::vector<Held>& roles) {
  std::vector<std::string> out;
  out.reserve(roles.size());
  // One name for each role, repeats included, so positions match those in `roles`.
  for (const auto& r : roles) out.push_back(r.name);
  return out;
}

}  // namespace sv::permission
