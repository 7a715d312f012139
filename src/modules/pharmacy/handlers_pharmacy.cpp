// The pharmacy's master lists (the medicine catalogue and the suppliers) and its stock: the stock
// view, adjustments, the movements audit, goods receipts and returns to the supplier.
#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "auth/auth.hpp"
#include "http/auth.hpp"
#include "http/registry.hpp"
#include "http/respond.hpp"
#include "modules/billing/billing.hpp"
#include "modules/pharmacy/pharmacy.hpp"
#include "store/db.hpp"

namespace sv::http {

namespace {

// Serves the medicine and supplier lists and the stock screens over HTTP. Handlers for the two
// lists call free functions on the database handle, while stock handlers go through the Pharmacy
// object, and each constructor gives notBuilt when what it needs is absent. Reads return a
// described struct that becomes the JSON answer; writes decode a body or path id and leave the
// business checks to the service. Stock changes also pass the staff id from the session, so the
// member responsible comes from the login and not from the body.
struct catalogueAnswer {
  std::vector<service::CatalogueMedicine> medicines;
  bool gstRegistered = false;
};
BOOST_DESCRIBE_STRUCT(catalogueAnswer, (), (medicines, gstRegistered))

struct suppliersAnswer {
  std::vector<service::SupplierRow> suppliers;
};
BOOST_DESCRIBE_STRUCT(suppliersAnswer, (), (suppliers))

struct stockAnswer {
  std::vector<service::StockRow> stock;
  // Tells the screen whether tax columns apply, beside the rows that were read under the same
  // setting.
  bool gstRegistered = false;
};
BOOST_DESCRIBE_STRUCT(stockAnswer, (), (stock, gstRegistered))

struct createdAnswer {
  std::int64_t id = 0;
};
BOOST_DESCRIBE_STRUCT(createdAnswer, (), (id))

struct purchaseAnswer {
  // Has its own key, unlike the plain id given for a new medicine or supplier.
  std::int64_t purchaseId = 0;
};
BOOST_DESCRIBE_STRUCT(purchaseAnswer, (), (purchaseId))

struct adjustBody {
  std::int64_t medicineId = 0;
  std::int64_t batchId = 0;
  // Signed: -3 takes three units off the batch's count and 3 adds them. The supplier return below
  // takes a plain count of units instead.
  std::int64_t delta = 0;
  std::string reason;
};
BOOST_DESCRIBE_STRUCT(adjustBody, (), (medicineId, batchId, delta, reason))

struct stockReturnBody {
  std::int64_t medicineId = 0;
  std::int64_t batchId = 0;
  std::int64_t qty = 0;
  std::string reference;
};
BOOST_DESCRIBE_STRUCT(stockReturnBody, (), (medicineId, batchId, qty, reference))

constexpr std::int64_t kDefaultMovements = 200, kMostMovements = 500;

// {"id": new id} for a new row, {"ok": true} for an edit.
void answerSaved(Response& res, std::int64_t id) {
  // The save functions return the new id for an insert and 0 for an edit. An edit of an id that
  // does not exist also gives 0, so {"ok": true} does not prove that a row changed.
  if (id > 0) return writeJSON(res, 200, createdAnswer{id});
  writeJSON(res, 200, okAnswer{});
}

// How many movements to list: 1 to 500, else the default.
std::int64_t movementLimit(const Request& req) {
  // A missing parameter becomes empty text, which fails to parse below and so ends at the default
  // of 200.
  auto text = req.query("limit").value_or("");
  std::int64_t n = 0;
  // Reports a bad number through its error code and does not throw, so a malformed limit cannot
  // fail the request. It stops at the first character that is not part of the number, which is why
  // the end is compared as well.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Values outside the range fall back to the default and are not cut to the nearest bound: "50"
  // gives 50, while "50x", "0" and "501" each give 200. A number too large for 64 bits sets the
  // error code and gives 200 too.
  if (ec != std::errc() || end != text.data() + text.size() || n < 1 || n > kMostMovements) return kDefaultMovements;
  return n;
}

Handler catalogueHandler(const Deps& deps) {
  if (!deps.DB) return notBuilt;
  return [deps](Request& req, Response& res) {
    load(res, deps.Logger, "reading the medicine catalogue", "Could not load the medicines.", [&] {
      // Read once and used twice, to blank the tax fields in the rows and to set the flag. Two
      // separate reads could disagree if the setting changed in between.
      const bool registered = service::gstRegistered(req.ctx, *deps.DB);
      return catalogueAnswer{service::Catalogue(req.ctx, *deps.DB, registered), registered};
    });
  };
}

Handler suppliersHandler(const Deps& deps) {
  if (!deps.DB) return notBuilt;
  return [deps](Request& req, Response& res) {
    load(res, deps.Logger, "reading suppliers", "Could not load suppliers.",
         [&] { return suppliersAnswer{service::Suppliers(req.ctx, *deps.DB)}; });
  };
}

// One handler both creates and edits: an id of 0 or less in the body makes a new medicine. A name
// or barcode clash is refused inside SaveMedicine, before answerSaved is reached.
Handler saveMedicineHandler(const Deps& deps) {
  if (!deps.DB) return notBuilt;
  return [deps](Request& req, Response& res) {
    answerBody<service::MedicineSave>(req, res, deps.Logger, "That medicine could not be read.", [&](const auto& in) {
      answerSaved(res, service::SaveMedicine(req.ctx, *deps.DB, in));
    });
  };
}

// Retiring takes the medicine out of the active catalogue, and nothing brings it back. An id with
// no row is refused by the service as not found.
Handler retireMedicineHandler(const Deps& deps) {
  if (!deps.DB) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That medicine could not be identified.");
    answer(res, deps.Logger, [&] { service::RetireMedicine(req.ctx, *deps.DB, *id); });
  };
}

// Follows the medicine save, with an id of 0 or less making a new supplier and answerSaved
// choosing between the two answers.
Handler saveSupplierHandler(const Deps& deps) {
  if (!deps.DB) return notBuilt;
  return [deps](Request& req, Response& res) {
    answerBody<service::SupplierSave>(req, res, deps.Logger, "That supplier could not be read.", [&](const auto& in) {
      answerSaved(res, service::SaveSupplier(req.ctx, *deps.DB, in));
    });
  };
}

Handler retireSupplierHandler(const Deps& deps) {
  if (!deps.DB) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That supplier could not be identified.");
    answer(res, deps.Logger, [&] { service::RetireSupplier(req.ctx, *deps.DB, *id); });
  };
}

Handler stockHandler(const Deps& deps) {
  // Needs both: the registration setting is read from the database, the rows come from the
  // Pharmacy.
  if (!deps.Pharmacy || !deps.DB) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger, [&] {
      const bool registered = service::gstRegistered(req.ctx, *deps.DB);
      return stockAnswer{deps.Pharmacy->Stock(req.ctx, registered), registered};
    });
  };
}

// The batch is named together with its medicine, so an id pair that does not match is refused and
// the units are not filed under another medicine. A blank reason is refused by AdjustStock before
// any work.
Handler adjustStockHandler(const Deps& deps) {
  if (!deps.Pharmacy) return notBuilt;
  return [deps](Request& req, Response& res) {
    answerBody<adjustBody>(req, res, deps.Logger, "That adjustment could not be read.", [&](const adjustBody& in) {
      deps.Pharmacy->AdjustStock(req.ctx, in.medicineId, in.batchId, in.delta, in.reason, mustSession(req)->staff.id);
    });
  };
}

Handler stockMovementsHandler(const Deps& deps) {
  if (!deps.Pharmacy) return notBuilt;
  return [deps](Request& req, Response& res) {
    load(res, deps.Logger, "reading stock movements", "Could not load the stock movements.", [&] {
      // An absent reason is passed as empty text, which lists movements of all kinds. The limit
      // has already been brought into 1 to 500.
      return deps.Pharmacy->Movements(req.ctx, movementLimit(req), req.query("reason").value_or(""));
    });
  };
}

// A receipt with short-dated lines takes two requests: the first, without confirm, comes back with
// warnings and saves nothing, and the second repeats the body with confirm set. Once saved, the
// answer carries the purchase's id.
Handler receiveStockHandler(const Deps& deps) {
  if (!deps.Pharmacy) return notBuilt;
  return [deps](Request& req, Response& res) {
    answerBody<service::PurchaseRequest>(req, res, deps.Logger, "That goods receipt could not be read.",
                                         [&](const service::PurchaseRequest& in) {
                                           return purchaseAnswer{
                                               deps.Pharmacy->ReceiveStock(req.ctx, mustSession(req)->staff.id, in)};
                                         });
  };
}

// Sends units of one batch back to the supplier, with the credit or debit note as the reference.
// This is not the ward return, which puts units back into stock.
Handler returnStockHandler(const Deps& deps) {
  if (!deps.Pharmacy) return notBuilt;
  return [deps](Request& req, Response& res) {
    answerBody<stockReturnBody>(req, res, deps.Logger, "That return could not be read.", [&](const stockReturnBody& in) {
      deps.Pharmacy->ReturnToSupplier(req.ctx, in.medicineId, in.batchId, in.qty, in.reference,
                                      mustSession(req)->staff.id);
    });
  };
}

}  // namespace

// Stores the constructors for the registry to call with the dependencies later. A new handler in
// this file stays unreachable by name until it has a line here.
void addPharmacyHandlers(Registry& r) {
  r.emplace("catalogueHandler", catalogueHandler);
  r.emplace("suppliersHandler", suppliersHandler);
  r.emplace("saveMedicineHandler", saveMedicineHandler);
  r.emplace("retireMedicineHandler", retireMedicineHandler);
  r.emplace("saveSupplierHandler", saveSupplierHandler);
  r.emplace("retireSupplierHandler", retireSupplierHandler);
  r.emplace("stockHandler", stockHandler);
  r.emplace("adjustStockHandler", adjustStockHandler);
  r.emplace("stockMovementsHandler", stockMovementsHandler);
  r.emplace("receiveStockHandler", receiveStockHandler);
  r.emplace("returnStockHandler", returnStockHandler);
}

}  // namespace sv::http
