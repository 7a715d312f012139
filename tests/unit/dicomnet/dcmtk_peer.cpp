/*
 * Acts as a DCMTK client against a server on a local port. It opens one association and sends, in
 * order, a C-GET or C-MOVE, a C-ECHO and a C-STORE of the given file, noting the status each one
 * brings back. Because all share the association, the later two show whether it is still usable
 * after the retrieve. The first step that fails ends the run, with its name and DCMTK's text in
 * the error.
 */
#include "unit/dicomnet/dcmtk_peer.hpp"

#include <cstring>
#include <memory>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dimse.h>

namespace sv::dicomnet::test {

namespace {

// Presentation context ids must be odd.
constexpr T_ASC_PresentationContextID kEchoContext = 1, kCTContext = 3;

// Cleans up on every return path. The association is released and destroyed before the network it
// runs on is dropped.
struct Session {
  T_ASC_Network* net = nullptr;
  T_ASC_Association* assoc = nullptr;
  ~Session() {
    if (assoc) {
      ASC_releaseAssociation(assoc);
      ASC_destroyAssociation(&assoc);
    }
    if (net) ASC_dropNetwork(&net);
  }
};

}  // namespace

DcmtkRetrieve dcmtkRetrieve(int port, bool get, const std::string& file) {
  DcmtkRetrieve out;
  // Returns a copy of out, so statuses gathered by earlier steps are kept beside the error.
  auto failed = [&](const char* step, const OFCondition& c) {
    out.error = std::string(step) + ": " + c.text();
    return out;
  };
  Session s;
  OFCondition c = ASC_initializeNetwork(NET_REQUESTOR, 0, 10, &s.net);
  if (c.bad()) return failed("network", c);
  T_ASC_Parameters* params = nullptr;
  c = ASC_createAssociationParameters(&params, ASC_DEFAULTMAXPDU);
  if (c.bad()) return failed("parameters", c);
  ASC_setAPTitles(params, "XRAY1", "SORVANTILE", nullptr);
  std::string peer = "127.0.0.1:" + std::to_string(port);
  ASC_setPresentationAddresses(params, "localhost", peer.c_str());
  const char* implicitLE[] = {UID_LittleEndianImplicitTransferSyntax};
  const char* explicitLE[] = {UID_LittleEndianExplicitTransferSyntax};
  ASC_addPresentationContext(params, kEchoContext, UID_VerificationSOPClass, implicitLE, 1);
  // The retrieve and the store both travel on this context, so it has to be accepted for the run
  // to go on.
  ASC_addPresentationContext(params, kCTContext, UID_CTImageStorage, explicitLE, 1);
  c = ASC_requestAssociation(s.net, params, &s.assoc);
  if (c.bad()) {
    // Once an association exists it owns params and Session frees both; before that they are still
    // ours to free.
    if (!s.assoc) ASC_destroyAssociationParameters(&params);
    return failed("association", c);
  }
  if (ASC_findAcceptedPresentationContextID(s.assoc, UID_CTImageStorage) != kCTContext)
    return failed("context", EC_IllegalCall);

  DcmDataset identifier;
  identifier.putAndInsertString(DCM_QueryRetrieveLevel, "STUDY");
  identifier.putAndInsertString(DCM_StudyInstanceUID, "1.2.826.0.1.3680043.9.1");
  // Both retrieves have requests and responses of one shape, answered by the same steps.
  auto retrieve = [&](auto rq, auto rsp, auto user) {
    rq.MessageID = s.assoc->nextMsgID++;
    // The class named is CT image storage, the one negotiated on this context, rather than a
    // retrieve class.
    std::strcpy(rq.AffectedSOPClassUID, UID_CTImageStorage);
    rq.Priority = DIMSE_PRIORITY_MEDIUM;
    rq.DataSetType = DIMSE_DATASET_PRESENT;
    // DCMTK may allocate either of these and leaves them to the caller; deleting a null pointer
    // does nothing.
    DcmDataset *detail = nullptr, *ids = nullptr;
    OFCondition c = user(&rq, &rsp, &detail, &ids);
    delete detail;
    delete ids;
    out.status = rsp.DimseStatus;
    return c;
  };
  if (get) {
    c = retrieve(T_DIMSE_C_GetRQ{}, T_DIMSE_C_GetRSP{}, [&](auto* rq, auto* rsp, auto** detail, auto** ids) {
      return DIMSE_getUser(s.assoc, kCTContext, rq, &identifier, nullptr, nullptr, DIMSE_BLOCKING, 0, s.net, nullptr,
                           nullptr, rsp, detail, ids);
    });
    if (c.bad()) return failed("C-GET", c);
  } else {
    // The destination is our own calling title. A C-GET has no such field, so it is set outside
    // the shared steps.
    T_DIMSE_C_MoveRQ move{};
    std::strcpy(move.MoveDestination, "XRAY1");
    c = retrieve(move, T_DIMSE_C_MoveRSP{}, [&](auto* rq, auto* rsp, auto** detail, auto** ids) {
      return DIMSE_moveUser(s.assoc, kCTContext, rq, &identifier, nullptr, nullptr, DIMSE_BLOCKING, 0, s.net, nullptr,
                            nullptr, rsp, detail, ids);
    });
    if (c.bad()) return failed("C-MOVE", c);
  }

  // Starts at a value other than 0, which means success, so a status that was never filled in
  // can't pass for one.
  DIC_US echo = 0xFFFF;
  DcmDataset* detail = nullptr;
  c = DIMSE_echoUser(s.assoc, s.assoc->nextMsgID++, DIMSE_BLOCKING, 0, &echo, &detail);
  delete detail;
  if (c.bad()) return failed("C-ECHO", c);
  out.echoStatus = echo;

  DcmFileFormat object;
  c = object.loadFile(file.c_str());
  if (c.bad()) return failed("object", c);
  T_DIMSE_C_StoreRQ store{};
  store.MessageID = s.assoc->nextMsgID++;
  std::strcpy(store.AffectedSOPClassUID, UID_CTImageStorage);
  OFString inst;
  object.getDataset()->findAndGetOFString(DCM_SOPInstanceUID, inst);
  // store starts zeroed and at most size minus one characters are copied, so the UID stays
  // terminated.
  std::strncpy(store.AffectedSOPInstanceUID, inst.c_str(), sizeof store.AffectedSOPInstanceUID - 1);
  store.Priority = DIMSE_PRIORITY_MEDIUM;
  store.DataSetType = DIMSE_DATASET_PRESENT;
  T_DIMSE_C_StoreRSP stored{};
  // The old pointer was deleted after the echo and must not be deleted again if the store leaves
  // it untouched.
  detail = nullptr;
  c = DIMSE_storeUser(s.assoc, kCTContext, &store, nullptr, object.getDataset(), nullptr, nullptr, DIMSE_BLOCKING, 0,
                      &stored, &detail);
  delete detail;
  if (c.bad()) return failed("C-STORE", c);
  out.storeStatus = stored.DimseStatus;
  return out;
}

}  // namespace sv::dicomnet::test
