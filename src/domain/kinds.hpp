#pragma once
// The string kinds of the shared records: a staff role, a rate-card or bill-line category, a
// visit's kind, a bill's status, the till and where a paid item's work goes.
//
// Each kind is its own small type deriving from std::string, so that
//  - a category cannot be passed or assigned where a role is wanted (no implicit conversion
//    between kinds, nor from a std::string: write Role{text} to say so);
//  - it still is a text everywhere else: it binds to SQL as a std::string, compares with
//    literals and constants, and goes to JSON and back as a plain string with no per-kind code.
// A kind holds any text, not only its listed values: a row written by a newer program must
// still read. Code that must refuse an unknown value asks (`Valid`) rather than the type.

#include <string>
#include <string_view>
#include <utility>

namespace boost::json {
class value;
}

namespace sv {

template <typename Kind>
struct TextKind : std::string {
  TextKind() = default;
  TextKind(const char* s) : std::string(s) {}
  TextKind(std::string_view s) : std::string(s) {}
  explicit TextKind(std::string s) : std::string(std::move(s)) {}
};

namespace detail {
// A JSON text into `out`; null leaves it as it was, anything else is refused.
void readText(const boost::json::value& j, std::string& out);
}  // namespace detail

template <typename Kind>
void readJson(const boost::json::value& j, TextKind<Kind>& v) {
  detail::readText(j, v);
}

struct Role : TextKind<Role> {
  using TextKind<Role>::TextKind;
  static constexpr std::string_view Owner{"owner"};
  static constexpr std::string_view Doctor{"doctor"};
  static constexpr std::string_view Nurse{"nurse"};
  static constexpr std::string_view Receptionist{"receptionist"};
  static constexpr std::string_view Lab{"lab"};
  static constexpr std::string_view Pharmacist{"pharmacist"};
  // One of the six roles above, matched exactly (letter case counts).
  bool Valid() const noexcept;
};

struct Category : TextKind<Category> {
  using TextKind<Category>::TextKind;
  // On the rate card (a bill line copies its item's category).
  static constexpr std::string_view Registration{"registration"};
  static constexpr std::string_view Consultation{"consultation"};
  static constexpr std::string_view Lab{"lab"};
  static constexpr std::string_view Procedure{"procedure"};
  static constexpr std::string_view Emergency{"emergency"};
  static constexpr std::string_view Consumable{"consumable"};
  static constexpr std::string_view Outside{"outside"};
  static constexpr std::string_view Bed{"bed"};
  // Only on bill lines: a pharmacy line, and a line that sells a package.
  static constexpr std::string_view Medicine{"medicine"};
  static constexpr std::string_view Package{"package"};
  // Goods whose price can contain GST: exactly "consumable" and "medicine" (letter case
  // counts). Billing decides the other categories itself.
  bool Taxable() const noexcept;
};

struct VisitKind : TextKind<VisitKind> {
  using TextKind<VisitKind>::TextKind;
  static constexpr std::string_view OP{"op"};  // outpatient
  static constexpr std::string_view Casualty{"casualty"};
  static constexpr std::string_view IP{"ip"};  // a stay in a bed
};

struct InvoiceStatus : TextKind<InvoiceStatus> {
  using TextKind<InvoiceStatus>::TextKind;
  static constexpr std::string_view PendingPayment{"pending_payment"};
  static constexpr std::string_view Paid{"paid"};
  static constexpr std::string_view Due{"due"};
  static constexpr std::string_view Cancelled{"cancelled"};
};

struct Till : TextKind<Till> {
  using TextKind<Till>::TextKind;
  static constexpr std::string_view Reception{"reception"};
  static constexpr std::string_view Pharmacy{"pharmacy"};
};

// Where a paid item's work goes.
struct Routing : TextKind<Routing> {
  using TextKind<Routing>::TextKind;
  static constexpr std::string_view None{"none"};  // billed, no work made
  static constexpr std::string_view Doctor{"doctor"};
  static constexpr std::string_view Lab{"lab"};
  static constexpr std::string_view Nurse{"nurse"};
  static constexpr std::string_view Stock{"stock"};
  // Advice the clinic does not perform: printed, never billed or queued.
  static constexpr std::string_view PrintsOnly{"prints_only"};
};

}  // namespace sv
