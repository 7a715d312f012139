/*
 * Builds roles by hand and compares the sidebars made from them, so no database is involved. A
 * role with a key must give the fixed list of that key, while a role without one gets its entries
 * from its grants, in an order set by rules and not by the order of the grants. Merging several
 * roles keeps the first role's list and appends the pages that later roles add, renaming pages
 * that would share a label. The last step drops the ward page for a clinic without wards. Most
 * comparisons look at paths alone; whole entries are compared where label and icon matter.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "permission/catalogue.hpp"
#include "permission/navigation.hpp"

namespace sv::permission {
namespace {

using Hrefs = std::vector<std::string>;

// Keeps the order and any duplicates, so comparing two results checks which pages appear, where,
// and how often. Labels are left out, which lets a merged list be compared with the single lists
// even where merging has renamed an entry.
Hrefs hrefs(const std::vector<NavItem>& items) {
  Hrefs out;
  for (const auto& i : items) out.push_back(i.href);
  return out;
}

// The key is what makes the role ready-made: name and grants are both looked up from it, and
// roleId keeps its default.
Held readyMade(const std::string& key, const std::string& opensOn = "") {
  Held h;
  h.key = key;
  h.base = key;
  h.name = std::string(readyMadeName(key));
  h.opensOn = opensOn;
  h.grants = ReadyMade(key);
  return h;
}

// The key stays empty, so the sidebar has to come from the grants. The base is "nurse" whatever
// the grants are, and the expected lists show that it adds nothing: a role holding just
// clinic.payouts gets /payouts and no nurse page.
Held own(std::initializer_list<std::string_view> entries, const std::string& opensOn = "", std::string name = "Own") {
  Held h;
  h.roleId = 9;
  h.base = "nurse";
  h.name = std::move(name);
  h.opensOn = opensOn;
  h.grants = grants(entries);
  return h;
}

// These entries read the same in several of the lists below. Pages that carry another label
// elsewhere are spelled out there instead, such as /lab/reports, which is plain "Reports" in the
// lab's own list.
const NavItem ward{"Ward", "/ward", "ward"}, reports{"Reports", "/reports", "reports"},
    attendance{"Attendance", "/attendance", "calendar"}, salary{"Salary", "/salary", "payouts"};

TEST(Navigation, ReadyMadeSidebars) {
  struct Case {
    std::string key;
    std::vector<NavItem> want;
  };
  // Whole entries are compared here, so a changed label, icon or position fails the test as surely
  // as a page lost.
  const Case cases[] = {
      {"owner",
       {{"At a glance", "/dashboard", "dashboard"},
        {"Desk", "/desk", "desk"},
        ward,
        attendance,
        {"Appointments", "/appointments", "calendar"},
        {"Bills", "/billing/all", "billing"},
        {"Revenue", "/revenue", "revenue"},
        reports,
        {"Payouts", "/payouts", "payouts"},
        salary,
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
        ward,
        {"Casualty", "/casualty", "vitals"},
        {"Patients", "/patients", "patients"},
        {"Lab results", "/results", "lab"},
        {"Prescriptions", "/prescriptions", "prescription"},
        reports}},
      {"nurse",
       {ward,
        {"Procedures", "/procedures", "procedures"},
        {"Casualty", "/casualty", "vitals"},
        {"Vitals", "/vitals", "vitals"},
        {"Completed", "/procedures/done", "done"}}},
      {"receptionist",
       {{"Desk", "/desk", "desk"},
        {"Appointments", "/appointments", "calendar"},
        ward,
        {"Patients", "/patients", "patients"},
        {"Billing", "/billing", "billing"},
        {"Home collection", "/home-collection", "home"},
        reports}},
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
        reports}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readyMadeNav(c.key), c.want) << c.key;
    EXPECT_EQ(roleNav(readyMade(c.key)), c.want) << c.key;
    // Its landing screen and its grants play no part.
    auto landed = readyMade(c.key, "/settings");
    // For the owner /settings is the last entry and must stay last instead of moving to the front;
    // for the nurse it is not in the list and must not be added by the swapped grants.
    landed.grants = grants({"clinic.settings"});
    EXPECT_EQ(roleNav(landed), c.want) << c.key;
  }
  // A key that names no ready-made role gives an empty list and not an error, and so does the
  // empty key.
  EXPECT_TRUE(readyMadeNav("admin").empty());
  EXPECT_TRUE(readyMadeNav("").empty());
}

TEST(Navigation, CustomRoles) {
  struct Case {
    const char* what;
    Held role;
    Hrefs want;
  };
  // The wanted order is that of the rules: lab.sign is granted before lab.verify, yet
  // /lab/analysers comes before /lab/sign. A landing screen moves its entry to the front and
  // leaves the others as they were, so /lab goes from sixth place to first. Some entries depend on
  // a second key: lab.samples alone gives /lab/samples, but with lab.queue that page gives way to
  // /lab. A grant limited to "mine" opens neither the analytics pages nor the payouts page.
  const Case cases[] = {
      {"landing entry first",
       own({"care.patients", "lab.queue"}, "/lab"),
       {"/lab", "/queue", "/patients", "/results", "/prescriptions", "/reports", "/lab/done", "/lab/reports"}},
      {"a landing screen not in the list keeps the rule order",
       own({"care.patients", "lab.queue"}, "/settings"),
       {"/queue", "/patients", "/results", "/prescriptions", "/reports", "/lab", "/lab/done", "/lab/reports"}},
      {"analytics for their own figures only", own({"clinic.analytics:mine"}), {}},
      {"analytics for everyone, Reports once",
       own({"clinic.analytics", "money.reception", "staff.hr"}),
       {"/attendance", "/reports", "/dashboard", "/billing", "/billing/all", "/revenue"}},
      {"payouts for their own statements only", own({"clinic.payouts:mine"}), {}},
      {"payouts for everyone", own({"clinic.payouts"}), {"/payouts"}},
      {"housekeeping beside the ward", own({"facility.housekeeping", "care.ward"}), {"/ward"}},
      {"housekeeping alone", own({"facility.housekeeping"}), {"/housekeeping"}},
      {"samples alone", own({"lab.samples"}), {"/lab/samples"}},
      {"samples with the queue", own({"lab.samples", "lab.queue"}), {"/lab", "/lab/done", "/lab/reports"}},
      {"three radiology keys, one entry", own({"rad.take", "rad.report", "rad.formf"}), {"/radiology"}},
      {"approving leave without the staff record", own({"staff.approve"}), {"/attendance"}},
      {"approving leave with the staff record", own({"staff.approve", "staff.hr"}), {"/attendance", "/reports"}},
      {"reading patients as a doctor", own({"patients.read", "care.patients"}),
       {"/queue", "/patients", "/results", "/prescriptions", "/reports"}},
      {"reading patients in care", own({"patients.read:care"}), {"/patients"}},
      {"the desk", own({"patients.register", "desk.appointments", "desk.home"}),
       {"/desk", "/ward", "/appointments", "/home-collection"}},
      {"nursing", own({"care.procedures", "care.casualty", "care.vitals"}),
       {"/procedures", "/casualty", "/vitals", "/procedures/done"}},
      {"pharmacy", own({"pharmacy.dispense", "pharmacy.stock", "pharmacy.catalogue", "money.pharmacy"}),
       {"/pharmacy", "/reports", "/pharmacy/stock", "/pharmacy/purchases", "/pharmacy/medicines", "/pharmacy/done"}},
      {"sign-off and analysers", own({"lab.sign", "lab.verify"}), {"/lab/analysers", "/lab/sign"}},
      {"running the clinic",
       own({"clinic.accounts", "clinic.tax", "clinic.ratecard", "clinic.audit", "clinic.staff", "clinic.settings",
            "clinic.wards", "staff.payroll", "money.registers"}),
       {"/salary", "/reports", "/accounts", "/tax", "/rate-card", "/pharmacy/movements", "/staff", "/settings"}},
      {"wards without settings", own({"clinic.wards"}), {"/settings/wards"}},
      {"keys with no entry of their own", own({"clinic.lab", "money.refund", "abdm.link"}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(hrefs(roleNav(c.role)), c.want) << c.what;
}

// care.ward is granted last and its entry still comes first, which shows again that grant order
// plays no part.
TEST(Navigation, EntriesKeepTheirFirstLabelAndIcon) {
  auto items = roleNav(own({"care.casualty", "lab.queue", "patients.register", "care.ward"}));
  // An assertion that stops the test, because the lines after it index into the list.
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(items[0], (NavItem{"Ward", "/ward", "ward"}));
  EXPECT_EQ(items[2], (NavItem{"Casualty", "/casualty", "vitals"}));
  EXPECT_EQ(items[4], (NavItem{"Completed", "/lab/done", "done"}));
  // The text is compared as a whole, so the order of the fields in the JSON counts too.
  EXPECT_EQ(json::encode(items[1]), R"({"label":"Desk","href":"/desk","icon":"desk"})");
}

TEST(Navigation, MergedSidebars) {
  auto owner = readyMade("owner"), doctor = readyMade("doctor");
  // The doctor's /ward and /reports are already in the owner's list, so of the doctor's seven
  // pages five are appended, in the doctor's order.
  auto both = hrefs(sidebarOf({owner, doctor}));
  Hrefs want = hrefs(readyMadeNav("owner"));
  for (const char* h : {"/queue", "/casualty", "/patients", "/results", "/prescriptions"}) want.push_back(h);
  EXPECT_EQ(both, want);

  // A doctor never given roles who reports radiology: the doctor's list, then Radiology.
  Held radiologist = own({"patients.read", "rad.report"}, "", "Radiologist");
  // A roleId of 0 with a base but no key is the shape of a role worked out from the staff columns,
  // not read from a stored holding.
  radiologist.roleId = 0;
  radiologist.base = "doctor";
  Hrefs doctorThenRadiology = hrefs(readyMadeNav("doctor"));
  doctorThenRadiology.push_back("/radiology");
  EXPECT_EQ(hrefs(sidebarOf({doctor, radiologist})), doctorThenRadiology);

  // The first role's landing entry leads the merged list.
  EXPECT_EQ(hrefs(sidebarOf({own({"care.vitals", "lab.queue"}, "/lab"), readyMade("nurse")})),
            (Hrefs{"/lab", "/vitals", "/lab/done", "/lab/reports", "/ward", "/procedures", "/casualty",
                   "/procedures/done"}));

  EXPECT_TRUE(sidebarOf({}).empty());
  EXPECT_TRUE(roleNames({}).empty());
  // The names follow the order in which the roles are passed, not the order of the ready-made
  // list: Owner comes last here.
  EXPECT_EQ(roleNames({doctor, radiologist, owner}), (std::vector<std::string>{"Doctor", "Radiologist", "Owner"}));
}

// Renaming depends on the merged list as a whole. The clinic's page keeps "Reports" while the
// lab's becomes "Lab reports", and paths and icons stay as they were.
TEST(Navigation, PagesUnderOneLabelAreToldApart) {
  auto labels = [](const std::vector<NavItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.label);
    return out;
  };
  auto has = [](const std::vector<NavItem>& items, const NavItem& want) {
    return std::find(items.begin(), items.end(), want) != items.end();
  };
  // The clinic's reports and the lab's: both pages, each under a name of its own.
  auto doctorAndLab = sidebarOf({readyMade("doctor"), readyMade("lab")});
  auto names = labels(doctorAndLab);
  EXPECT_EQ(std::count(names.begin(), names.end(), "Reports"), 1);
  EXPECT_TRUE(has(doctorAndLab, {"Reports", "/reports", "reports"}));
  EXPECT_TRUE(has(doctorAndLab, {"Lab reports", "/lab/reports", "reports"}));
  EXPECT_EQ(hrefs(doctorAndLab).size(), names.size());

  // Each of these three roles has a page labelled "Completed" in its own list, so all three labels
  // have to change.
  auto three = sidebarOf({readyMade("nurse"), readyMade("lab"), readyMade("pharmacist")});
  for (const NavItem& done : {NavItem{"Procedures completed", "/procedures/done", "done"},
                              NavItem{"Lab completed", "/lab/done", "done"},
                              NavItem{"Pharmacy completed", "/pharmacy/done", "done"}})
    EXPECT_TRUE(has(three, done)) << done.href;
  names = labels(three);
  // adjacent_find compares neighbours only, so the labels are sorted first to bring equal ones
  // together.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());

  // A list without two pages of one name is as the role gives it.
  EXPECT_EQ(sidebarOf({readyMade("owner")}), readyMadeNav("owner"));
  // The lab's pages keep the short labels "Completed" and "Reports" when nothing else in the list
  // claims them.
  EXPECT_EQ(sidebarOf({readyMade("lab")}), readyMadeNav("lab"));
}

// Only the /ward entry goes, and the others keep their order. /settings/wards stays even without
// wards, and an empty list is accepted.
TEST(Navigation, WithoutWards) {
  // This role has no /ward entry at all, so the filter must hand its list back unchanged.
  auto housekeeping = roleNav(own({"facility.housekeeping", "clinic.wards"}));
  auto receptionist = readyMadeNav("receptionist");
  struct Case {
    std::vector<NavItem> items;
    bool hasWards;
    Hrefs want;
  };
  const Case cases[] = {
      {receptionist, true, hrefs(receptionist)},
      {receptionist, false, {"/desk", "/appointments", "/patients", "/billing", "/home-collection", "/reports"}},
      {readyMadeNav("nurse"), false, {"/procedures", "/casualty", "/vitals", "/procedures/done"}},
      {housekeeping, false, {"/housekeeping", "/settings/wards"}},
      {{}, false, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(hrefs(withWards(c.items, c.hasWards)), c.want);
}

}  // namespace
}  // namespace sv::permission
