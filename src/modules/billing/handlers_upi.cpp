// UPI at the counter and the receipt settings: the clinic's UPI ID and payee, what each till
// prints, and a bill's UPI payment link with its QR code.
#include <cstdint>
#include <optional>
#include <string>

#include <boost/describe.hpp>

#include "http/registry.hpp"
#include "http/respond.hpp"
#include "modules/billing/billing.hpp"
#include "upi/upi.hpp"

namespace sv::http {

namespace {

struct upiBody {
  std::string id;
  std::string payee;
};
BOOST_DESCRIBE_STRUCT(upiBody, (), (id, payee))

struct upiAnswer {
  bool available = false;
  Optional<service::UPIPayment> payment;
  Omit<std::string> reason;
};
BOOST_DESCRIBE_STRUCT(upiAnswer, (), (available, payment, reason))

Handler upiSettingsHandler(const Deps& deps) {
  if (!deps.Billing) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger, [&] { return deps.Billing->UPISettings(req.ctx); });
  };
}

Handler setUPISettingsHandler(const Deps& deps) {
  if (!deps.Billing) return notBuilt;
  return [deps](Request& req, Response& res) {
    answerBody<upiBody>(req, res, deps.Logger, "Those settings could not be read.",
                        [&](const auto& body) { deps.Billing->SetUPISettings(req.ctx, body.id, body.payee); });
  };
}

Handler setReceiptFormatsHandler(const Deps& deps) {
  if (!deps.Billing) return notBuilt;
  return [deps](Request& req, Response& res) {
    answerBody<service::ReceiptFormats>(req, res, deps.Logger, "Those settings could not be read.",
                                        [&](const auto& body) {
                                          deps.Billing->SetReceiptFormats(req.ctx, body.reception, body.pharmacy);
                                        });
  };
}

// No UPI ID and nothing owed are answers here, not failures: the desk shows the sentence.
Handler invoiceUPIHandler(const Deps& deps) {
  if (!deps.Billing) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That bill could not be identified.");
    answer(res, deps.Logger, [&] {
      upiAnswer out;
      try {
        out.payment = deps.Billing->UPIFor(req.ctx, *id);
        out.available = true;
      } catch (const Error& e) {
        if (!is(e, service::ErrNoUPIID) && !is(e, service::ErrNothingOwed)) throw;
        out.reason = e.what();
      }
      return out;
    });
  };
}

// ?amount= asks for part of what is owed, as when one payment is split between UPI and cash.
Handler invoiceUPIQRHandler(const Deps& deps) {
  if (!deps.Billing) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That bill could not be identified.");
    answer(res, deps.Logger, [&] {
      const auto pay = deps.Billing->UPIFor(req.ctx, *id);
      std::string link = pay.link;
      if (auto part = readPositive(req.query("amount").value_or("")); part && Paise(*part) < pay.amountPaise)
        link = upi::Link(pay.id, pay.payee, Paise(*part), pay.number);
      writeSVG(res, upi::SVG(link));
    });
  };
}

}  // namespace

void addUPIHandlers(Registry& r) {
  r.emplace("upiSettingsHandler", upiSettingsHandler);
  r.emplace("setUPISettingsHandler", setUPISettingsHandler);
  r.emplace("setReceiptFormatsHandler", setReceiptFormatsHandler);
  r.emplace("invoiceUPIHandler", invoiceUPIHandler);
  r.emplace("invoiceUPIQRHandler", invoiceUPIQRHandler);
}

}  // namespace sv::http
