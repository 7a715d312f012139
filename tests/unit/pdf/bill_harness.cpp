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
#include "upi/upi.hpp"

using namespace sv;
using namespace sv::pdf;

namespace {

Receipt base(std::string name) {
  Receipt r;
  r.ClinicName = "Asha Clinic";
  r.Subtitle = "12 MG Road, Pune";
  r.Phone = "020 555 0101";
  r.Registration = "MH-1234";
  r.CreditLine = "Powered by Sorvantile";
  r.Kind = "Bill";
  r.Number = "B-0042";
  r.IssuedAt = *ParseSQLTime("2026-03-05 10:00:00");
  r.PatientName = std::move(name);
  r.PatientCode = "P-000123";
  r.Age = 41, r.Sex = "female";
  r.Lines = {{.Description = "Consultation", .Qty = 1, .UnitPrice = Paise(50000), .Amount = Paise(50000)},
             {.Description = "Dressing", .Qty = 2, .UnitPrice = Paise(7500), .Amount = Paise(15000)}};
  r.Subtotal = r.Total = Paise(65000);
  r.Mode = "upi";
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: bill_harness KIND OUT [NAME]\n";
    return 2;
  }
  const std::string kind = argv[1];
  try {
    Receipt r = base(argc > 3 ? argv[3] : "Sunita Devi");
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
