/*
 * Turns permission keys and scopes into grant maps, and merges the maps of several roles into one.
 * The catalogue is the base: lookups by key scan it and the owner's grants are filled from it.
 * Grants hold their map through a shared pointer, so handing out a ready-made role or merging into
 * empty grants copies only a pointer; a change goes through `own`, which splits off a private map
 * when others hold the same one. Empty scopes become "all" as they enter a map, in the constructor
 * and in `Set`, so tests and merges compare stored scopes directly.
 */
#include "permission/catalogue.hpp"

#include <algorithm>
#include <utility>

#include "core/json.hpp"

namespace sv::permission {

namespace {

constexpr std::string_view kAll = "all";

std::string_view orAll(std::string_view scope) noexcept { return scope.empty() ? kAll : scope; }

// Arguments are positional, so a row with a flag but no note passes {} for the note:
// "money.refund" gives {} and then "money", which lands in `flag`. With the scopes left out,
// `ScopeAllowed` accepts "all" alone.
Permission row(std::string key, std::string group, std::string label, std::string note = {}, std::string flag = {},
               std::vector<std::string> scopes = {}, bool hosted = false) {
  Permission p;
  p.key = std::move(key);
  p.group = std::move(group);
  p.label = std::move(label);
  p.note = std::move(note);
  p.flag = std::move(flag);
  p.scopes = std::move(scopes);
  p.hosted = hosted;
  return p;
}

// Keys must be unique, since `Find` stops at the first match. The role and template lists below
// spell keys as plain text and nothing checks them against these rows, so a renamed key must be
// changed there too.
std::vector<Permission> buildCatalogue() {
  const std::string desk = "Patients and the desk", care = "Care", lab = "Lab", rad = "Radiology", money = "Money",
                    pharmacy = "Pharmacy", running = "Running the clinic", staff = "Staff";
  return {
      row("patients.read", desk, "Find and read patient records", {}, {}, {"all", "care"}),
      row("patients.register", desk, "Register patients and issue tokens"),
      row("desk.appointments", desk, "Appointments, the day book, follow-ups"),
      row("desk.timetables", desk, "Doctors' leave and running late"),
      row("desk.messages", desk, "The WhatsApp outbox and reminders"),
      row("desk.home", desk, "Home collections"),
      row("abdm.link", desk, "ABHA \u2014 create, verify and link a patient's ABHA", {}, {}, {}, true),
      row("care.patients", care, "See patients \u2014 consult, prescribe, order", "listed as a doctor"),
      row("care.certificates", care, "Issue certificates"),
      row("care.certificates_any", care, "Cancel any certificate, not only my own"),
      row("care.vitals", care, "Record vitals"),
      row("care.procedures", care, "Nurse procedures"),
      row("care.casualty", care, "Casualty"),
      row("care.ward", care, "The ward \u2014 admit, beds, notes, rounds"),
      row("care.ward_orders", care, "A stay's orders \u2014 its medicines, rounds and the discharge summary", "doctors"),
      row("facility.housekeeping", care, "Make the beds \u2014 the beds and their state, nothing clinical",
          "housekeeping"),
      row("lab.queue", lab, "Lab queue and results"),
      row("lab.samples", lab, "Draw, receive and reject samples \u00b7 collect at home"),
      row("lab.verify", lab, "Verify analyser results"),
      row("lab.sign", lab, "Sign lab reports", "pathologist"),
      row("rad.take", rad, "Take X-rays"),
      row("rad.report", rad, "Report X-rays and scans", "pregnancy scans also need the PCPNDT listing"),
      row("rad.formf", rad, "Fill Form F and keep its register"),
      row("money.reception", money, "Collect payments at reception"),
      row("money.pharmacy", money, "Collect payments at the pharmacy"),
      row("money.discount", money, "Give discounts", "up to the person's own cap"),
      row("money.refund", money, "Give refunds", {}, "money"),
      row("money.approve", money, "Approve for someone above their cap", "on the spot, within the approver's own cap",
          "money"),
      row("money.account", money, "Settle bills on a company account"),
      row("money.registers", money, "Print day registers"),
      row("pharmacy.dispense", pharmacy, "Dispense and sell"),
      row("pharmacy.stock", pharmacy, "Receive stock, returns and adjustments", {}, "stock"),
      row("pharmacy.catalogue", pharmacy, "Medicine catalogue and suppliers"),
      row("clinic.analytics", running, "At a glance, revenue and analytics", {}, {}, {"all", "mine"}),
      row("clinic.payouts", running, "Payouts \u2014 terms and statements", {}, {}, {"all", "mine"}),
      row("clinic.accounts", running, "Company accounts and statements"),
      row("clinic.tax", running, "Tax and exports"),
      row("clinic.ratecard", running, "Rate card and packages"),
      row("clinic.lab", running, "Analysers and lab settings"),
      row("clinic.wards", running, "Wards, beds and the admissions register"),
      row("clinic.staff", running, "Staff, roles and timetables", {}, "access"),
      row("clinic.settings", running, "Settings, branding, backups, updates"),
      row("clinic.audit", running, "Record-access log, stock movements and changes"),
      row("staff.hr", staff, "The staff record \u2014 employment, credentials, documents, leaving"),
      row("staff.payroll", staff, "Pay \u2014 salaries, the salary sheet, payslips", {}, "money"),
      row("staff.approve", staff, "Approve leave and attendance put right"),
      // Listed last although it belongs to "Running the clinic": the display order is fixed.
      row("clinic.abdm", running, "ABDM \u2014 the facility's registry ID, the doctors' IDs, the connection", {}, {},
          {}, true),
  };
}

// `ReadyMade` uses a role's index in `roles` to read `grants`, so a role added to one list needs
// its entry at the same place in the other.
struct ReadyMadeData {
  std::vector<ReadyMadeRole> roles;
  std::vector<Grants> grants;  // in the order of `roles`
};

// Building this calls `permissionCatalogue`, so building the catalogue must not ask for ready-made
// roles in turn: a static that needs itself while being initialised is undefined behaviour.
const ReadyMadeData& readyMadeData() {
  static const ReadyMadeData data = [] {
    Grants owner;
    // Walking the whole catalogue gives the owner each new key, hosted-only ones included, with
    // scope "all" and no edit here.
    for (const auto& p : permissionCatalogue()) owner.Set(p.key);
    return ReadyMadeData{
        {{"owner", "Owner"},
         {"doctor", "Doctor"},
         {"nurse", "Nurse"},
         {"receptionist", "Receptionist"},
         {"lab", "Lab technician"},
         {"pharmacist", "Pharmacist"}},
        {
            owner,
            grants({"patients.read", "care.patients", "care.certificates", "care.vitals", "care.casualty", "care.ward",
                    "care.ward_orders", "clinic.analytics:mine", "clinic.payouts:mine"}),
            grants({"patients.read", "care.vitals", "care.procedures", "care.casualty", "care.ward"}),
            grants({"patients.read", "patients.register", "desk.appointments", "desk.timetables", "desk.messages",
                    "desk.home", "abdm.link", "money.reception", "money.discount", "money.refund", "money.approve",
                    "money.account", "money.registers", "rad.formf"}),
            grants({"patients.read", "lab.queue", "lab.samples", "lab.verify", "rad.take", "desk.home"}),
            grants({"patients.read", "pharmacy.dispense", "pharmacy.stock", "money.pharmacy", "money.discount",
                    "money.refund", "money.approve"}),
        }};
  }();
  return data;
}

}  // namespace

// ---- Grants

Grants::Grants(Map m) : map_(std::make_shared<Map>(std::move(m))) {
  // The map was just made and has no other holder, so it can be changed in place without `own`.
  for (auto& [k, s] : *map_)
    if (s.empty()) s = kAll;
}

// Grants without a map read as one static empty map, so readers need no null check.
const Grants::Map& Grants::map() const noexcept {
  static const Map none;
  return map_ ? *map_ : none;
}

// Copy on write: a count above one means other copies read the same map, so this object moves to
// its own before changing anything. Iterators taken earlier may then belong to the map left
// behind.
Grants::Map& Grants::own() {
  if (!map_)
    map_ = std::make_shared<Map>();
  else if (map_.use_count() > 1)
    map_ = std::make_shared<Map>(*map_);
  return *map_;
}

Grants::Map Grants::take() && {
  // Moving the pointer out first leaves these grants empty on each path. The local is then one of
  // the holders: a count of 1 lets the contents be moved, a higher one forces a copy because
  // others still read them.
  auto shared = std::move(map_);
  if (!shared) return {};
  if (shared.use_count() > 1) return *shared;
  return std::move(*shared);
}

bool Grants::Has(std::string_view key) const { return map().contains(key); }

// With "care" held, asking "care" or an empty scope succeeds, while asking "all" fails.
bool Grants::Allows(std::string_view key, std::string_view scope) const {
  const auto& m = map();
  auto it = m.find(key);
  if (it == m.end()) return false;
  return scope.empty() || it->second == kAll || it->second == scope;
}

void Grants::Merge(const Grants& other) {
  if (other.map_ == map_ || other.empty()) return;  // a map merged into itself stays as it is
  if (empty()) {
    map_ = other.map_;
    return;
  }
  // The maps are different objects here, so inserting into this one cannot disturb the loop. `own`
  // is called only when a key is added or widened, so a merge that brings nothing new goes on
  // sharing its map.
  for (const auto& [k, s] : *other.map_) {
    // `it` may point into a shared map, so a wider scope is written by a fresh lookup through
    // `own()`, not through `it`. With "care" held, "all" replaces it (2 > 1) but "mine" does not
    // (1 > 1 fails).
    auto it = map_->find(k);
    if (it == map_->end())
      own().emplace(k, s);
    else if (rank(s) > rank(it->second))
      own()[k] = s;
  }
}

void Grants::Set(std::string_view key, std::string_view scope) {
  // `own` comes before the search so that `it` belongs to the map being changed.
  auto& m = own();
  auto it = m.find(key);
  if (it == m.end())
    m.emplace(std::string(key), std::string(orAll(scope)));
  else
    it->second = orAll(scope);
}

// The view points into the held map, so it must not be kept past a change to these grants or their
// end.
std::string_view Grants::Scope(std::string_view key) const {
  const auto& m = map();
  auto it = m.find(key);
  return it == m.end() ? std::string_view{} : std::string_view(it->second);
}

void writeJson(json::Writer& w, const Grants& g) { json::write(w, g.map()); }

void readJson(const boost::json::value& j, Grants& g) {
  if (j.is_null()) return;  // as for any member: null leaves it as it was
  // Reading into a separate map leaves `g` untouched if the read throws; the constructor then
  // fills in empty scopes.
  Grants::Map m;
  json::read(j, m);
  g = Grants(std::move(m));
}

int rank(std::string_view scope) noexcept { return scope == kAll ? 2 : 1; }

namespace {
// "clinic.analytics:mine" splits at index 16 into "clinic.analytics" and "mine". A key listed
// twice keeps its last scope, because `Set` replaces where `Merge` would keep the wider one.
void addEntry(Grants& g, std::string_view entry) {
  auto colon = entry.find(':');
  if (colon == std::string_view::npos)
    g.Set(entry);
  else
    g.Set(entry.substr(0, colon), entry.substr(colon + 1));
}
}  // namespace

Grants grants(std::initializer_list<std::string_view> entries) {
  Grants g;
  for (auto e : entries) addEntry(g, e);
  return g;
}

Grants grants(const std::vector<std::string>& entries) {
  Grants g;
  for (const auto& e : entries) addEntry(g, e);
  return g;
}

// ---- The catalogue

const std::vector<Permission>& permissionCatalogue() {
  // Initialised once even when threads arrive together, and const afterwards, so the pointers
  // `Find` returns stay valid while the program runs.
  static const std::vector<Permission> catalogue = buildCatalogue();
  return catalogue;
}

std::vector<Permission> ForEdition(bool hosted) {
  std::vector<Permission> out;
  out.reserve(permissionCatalogue().size());
  for (const auto& p : permissionCatalogue())
    if (hosted || !p.hosted) out.push_back(p);
  return out;
}

const Permission* Find(std::string_view key) noexcept {
  // 47 short keys: a scan is as fast as any index and needs no second structure.
  for (const auto& p : permissionCatalogue())
    if (p.key == key) return &p;
  return nullptr;
}

bool Known(std::string_view key) noexcept { return Find(key) != nullptr; }

// An empty scope is refused here, unlike in `Allows`, so turn it into "all" before asking. For
// "patients.read", "care" passes and "mine" does not.
bool ScopeAllowed(std::string_view key, std::string_view scope) noexcept {
  const Permission* p = Find(key);
  if (!p) return false;
  if (p->scopes.empty()) return scope == kAll;
  return std::find(p->scopes.begin(), p->scopes.end(), scope) != p->scopes.end();
}

// ---- Ready-made roles and templates

const std::vector<ReadyMadeRole>& readyMadeRoles() { return readyMadeData().roles; }

std::string_view readyMadeName(std::string_view key) noexcept {
  for (const auto& r : readyMadeData().roles)
    if (r.key == key) return r.name;
  return {};
}

Grants ReadyMade(std::string_view key) {
  const auto& d = readyMadeData();
  for (std::size_t i = 0; i < d.roles.size(); ++i)
    if (d.roles[i].key == key) return d.grants[i];
  return {};
}

// Keys written without a scope are held whole: the accountant gets "clinic.analytics" with "all",
// where the ready-made doctor has "mine".
const std::vector<Template>& roleTemplates() {
  static const std::vector<Template> templates = {
      {"Housekeeping", "nurse", "makes the beds; sees no patient", grants({"facility.housekeeping"})},
      {"Accountant", "receptionist", "the money and the books; no patient records",
       grants({"money.registers", "clinic.accounts", "clinic.tax", "clinic.payouts", "clinic.analytics"})},
      {"Administrator", "receptionist", "staff, settings, wards and the rate card; no patient records",
       grants({"clinic.staff", "clinic.settings", "clinic.wards", "clinic.ratecard", "clinic.audit"})},
  };
  return templates;
}

Grants Effective(const std::vector<Held>& roles) {
  if (roles.empty()) return {};
  // Merging into nothing shares the first role's map: one role, the common case, copies nothing.
  Grants g = roles.front().grants;
  // A doctor who also holds the accountant's grants goes from "mine" to "all" on
  // "clinic.analytics". The first change makes `g` a map of its own, so the doctor role's shared
  // grants stay as they were.
  for (auto it = roles.begin() + 1; it != roles.end(); ++it) g.Merge(it->grants);
  return g;
}

}  // namespace sv::permission
