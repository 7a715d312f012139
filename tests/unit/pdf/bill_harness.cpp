// Draws the money documents that test_bill_files.py reads back with poppler's tools and zbarimg.
//   bill_harness slip OUT          a paid slip with token T-007 and a UPI payment code
//   bill_harness slip-plain OUT    the same slip one line shorter, without the code
//   bill_harness bill OUT [NAME]   an A4 bill with a patient code, for the patient named
//   bill_harness long OUT          an A4 bill of 70 lines
// Prints the document's file name, and for "slip" the UPI link its code was made from.
#include <fstream>
#include <iostream>
#include <string>

#include "pdf/bill.hpp"
#include "unit/pdf/support.hpp"
#include "upi/upi.hpp"

using namespace sv;
using namespace sv::pdf;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: bill_harness KIND OUT [NAME]\n";
    return 2;
  }
  const std::string kind = argv[1];
  try {
    Receipt r = argc > 3 ? test::bill(argv[3]) : test::bill();
    Doc doc;
    if (kind == "slip" || kind == "slip-plain") {
      r.Number = "";
      r.Token = "T-007";
      r.Doctor = "Dr Rao";
      r.Room = "3";
      if (kind == "slip") {
        const std::string link = upi::Link("asha@okhdfc", "Asha Clinic", r.Total, "Bill B-0042");
        r.PayQR = upi::Modules(link);
        r.PayNote = "Pay " + money(r.Total) + " by UPI";
        std::cout << link << "\n";
      } else {
        r.Lines.pop_back();
      }
      doc = TokenSlip(r);
    } else if (kind == "bill") {
      doc = A4Bill(r);
    } else if (kind == "long") {
      r.Lines.assign(70, {.Description = "Dressing", .Qty = 1, .UnitPrice = Paise(1000), .Amount = Paise(1000)});
      doc = A4Bill(r);
    } else {
      std::cerr << "unknown kind " << kind << "\n";
      return 2;
    }
    std::ofstream(argv[2], std::ios::binary) << doc.Body;
    std::cout << doc.Filename << "\n";
  } catch (const sv::Error& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
