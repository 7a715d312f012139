#include "pdf/stay_bill.hpp"

namespace sv::pdf {
namespace {

// The closing figures given, or those of the four amounts: what was charged, paid when anything
// was, the deposits held, and last, in bold, what is left to pay or the deposit to give back.
std::vector<BillTotal> closing(const StayBill& b) {
  if (!b.Totals.empty()) return b.Totals;
  std::vector<BillTotal> out{{"Charged so far", b.Charged, false}};
  if (b.Paid > Paise()) out.push_back({"Paid", b.Paid, false});
  out.push_back({"Deposits held", b.Held, false});
  if (b.Balance < Paise())
    out.push_back({"Deposit unused, to give back", -b.Balance, true});
  else
    out.push_back({"Balance to pay", b.Balance, true});
  return out;
}

}  // namespace

std::unique_ptr<Sheet> drawStayBill(const StayBill& b) {
  auto s = newSheet(b.Number, b.Paper);
  Document& d = *s->doc;
  s->header(b.Title, b.Number, b.Printed);
  if (b.Provisional)
    banner(*s, "PROVISIONAL — charges so far, subject to change. The final bill is drawn at discharge.");
  who(*s, b);
  if (!b.Heads.empty()) {
    lines(*s, "HEAD", {BillDay{"", "", b.Heads, Paise()}}, false);
    down(*s, 3);
    totals(*s, closing(b));
    note(*s, b.Note);
    // The day-wise breakup always begins a page of its own, and nothing follows it.
    d.addPage();
    d.setXY(d.leftMargin(), 16);
    d.setFont(s->body, true, 10);
    d.setTextColour(inkColour);
    d.cell(s->w, 6, "Day-wise breakup · " + b.Admission, false, Next::NewLine);
    down(*s, 2);
    lines(*s, "WHAT", b.Days, true);
  } else {
    lines(*s, "WHAT", b.Days, true);
    down(*s, 3);
    totals(*s, closing(b));
    note(*s, b.Note);
  }
  return s;
}

Doc StayBillSheet(const StayBill& b) {
  auto s = drawStayBill(b);
  return output(*s->doc, safe(b.Title + "-" + b.Number) + ".pdf");
}

}  // namespace sv::pdf
