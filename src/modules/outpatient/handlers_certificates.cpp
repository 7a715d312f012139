// Certificates: the clinic's wordings, a visit's certificates (the list, a preview, issuing one)
// and cancelling one. A visit's certificates are the patient's record: the signed-in person must
// be one who may read that patient.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "auth/auth.hpp"
#include "core/none.hpp"
#include "http/auth.hpp"
#include "http/registry.hpp"
#include "http/respond.hpp"
#include "modules/outpatient/certificates.hpp"
#include "modules/desk/reception.hpp"

namespace sv::http {

namespace {

struct wordingAnswer {
  service::TextMap wording;
  service::TextMap defaults;
};
BOOST_DESCRIBE_STRUCT(wordingAnswer, (), (wording, defaults))

struct wordingBody {
  std::string kind;
  std::string wording;
};
BOOST_DESCRIBE_STRUCT(wordingBody, (), (kind, wording))

struct certificatesAnswer {
  std::vector<service::Certificate> certificates;
};
BOOST_DESCRIBE_STRUCT(certificatesAnswer, (), (certificates))

struct certificateAnswer {
  service::Certificate certificate;
};
BOOST_DESCRIBE_STRUCT(certificateAnswer, (), (certificate))

struct previewAnswer {
  std::string body;
};
BOOST_DESCRIBE_STRUCT(previewAnswer, (), (body))

struct cancelBody {
  std::string reason;
};
BOOST_DESCRIBE_STRUCT(cancelBody, (), (reason))

bool built(const Deps& deps) { return deps.Certificates && deps.Reception; }

// The visit of the path when the signed-in person may read its patient; else the answer is written.
std::optional<std::int64_t> readableVisit(const Deps& deps, const Request& req, Response& res) {
  auto visit = pathID(req, "id");
  if (!visit) {
    writeError(res, 400, "That visit could not be identified.");
    return std::nullopt;
  }
  if (!mayReadVisit(deps, req, res, *visit)) return std::nullopt;
  return visit;
}

Handler certificateWordingHandler(const Deps& deps) {
  if (!deps.Certificates) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger, [&] {
      return wordingAnswer{deps.Certificates->Wording(req.ctx), service::tables().certificateWordings};
    });
  };
}

Handler setCertificateWordingHandler(const Deps& deps) {
  if (!deps.Certificates) return notBuilt;
  return [deps](Request& req, Response& res) {
    answerBody<wordingBody>(req, res, deps.Logger, "That wording could not be read.", [&](const wordingBody& in) {
      deps.Certificates->SetWording(req.ctx, in.kind, in.wording);
    });
  };
}

Handler visitCertificatesHandler(const Deps& deps) {
  if (!built(deps)) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto visit = readableVisit(deps, req, res);
    if (!visit) return;
    answer(res, deps.Logger, [&] { return certificatesAnswer{deps.Certificates->ForVisit(req.ctx, *visit)}; });
  };
}

// The care check on the visit, then `call` with the visit and the doctor's request.
template <typename F>
void withRequest(const Deps& deps, Request& req, Response& res, F&& call) {
  auto visit = readableVisit(deps, req, res);
  if (!visit) return;
  answerBody<service::IssueRequest>(req, res, deps.Logger, "That certificate could not be read.",
                                    [&](const service::IssueRequest& in) { return call(*visit, in); });
}

Handler issueCertificateHandler(const Deps& deps) {
  if (!built(deps)) return notBuilt;
  return [deps](Request& req, Response& res) {
    withRequest(deps, req, res, [&](std::int64_t visit, const service::IssueRequest& in) {
      return certificateAnswer{deps.Certificates->Issue(req.ctx, visit, mustSession(req)->staff, in)};
    });
  };
}

Handler previewCertificateHandler(const Deps& deps) {
  if (!built(deps)) return notBuilt;
  return [deps](Request& req, Response& res) {
    withRequest(deps, req, res, [&](std::int64_t visit, const service::IssueRequest& in) {
      return previewAnswer{deps.Certificates->Preview(req.ctx, visit, in)};
    });
  };
}

Handler cancelCertificateHandler(const Deps& deps) {
  if (!deps.Certificates) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That certificate could not be identified.");
    // Only a certificate of a patient the person may read; one that is not there is Cancel's to
    // refuse, after the reason it needs.
    std::optional<service::Certificate> issued;
    try {
      issued = orNone(req.ctx, deps.Logger, "finding the certificate to cancel", {ErrNotFound},
                      [&] { return deps.Certificates->Get(req.ctx, *id); });
    } catch (const std::exception& e) {
      return respond(res, e, deps.Logger);
    }
    if (issued && !mayRead(deps, req, res, issued->patientId)) return;
    answerBody<cancelBody>(req, res, deps.Logger, "That could not be read.", [&](const cancelBody& in) {
      deps.Certificates->Cancel(req.ctx, *id, in.reason, mustSession(req)->staff);
    });
  };
}

// The page of a certificate, for the web client to print: only for someone who may read its
// patient, and the print is logged.
Handler certificateDocHandler(const Deps& deps) {
  if (!deps.Certificates) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That certificate could not be identified.");
    service::Certificate issued;
    try {
      issued = deps.Certificates->Get(req.ctx, *id);
    } catch (const std::exception& e) {
      return respond(res, e, deps.Logger);
    }
    if (!mayRead(deps, req, res, issued.patientId)) return;
    answer(res, deps.Logger, [&] {
      auto doc = deps.Certificates->Doc(req.ctx, *id, queryNumber(req, "letterhead"));
      logAccess(deps, req, issued.patientId, "print", "Certificate " + issued.number);
      return doc;
    });
  };
}

}  // namespace

void addCertificatesHandlers(Registry& r) {
  r.emplace("certificateDocHandler", certificateDocHandler);
  r.emplace("certificateWordingHandler", certificateWordingHandler);
  r.emplace("setCertificateWordingHandler", setCertificateWordingHandler);
  r.emplace("visitCertificatesHandler", visitCertificatesHandler);
  r.emplace("issueCertificateHandler", issueCertificateHandler);
  r.emplace("previewCertificateHandler", previewCertificateHandler);
  r.emplace("cancelCertificateHandler", cancelCertificateHandler);
}

}  // namespace sv::http
