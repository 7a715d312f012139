#pragma once
// A service user built on DCMTK's own network library, for requests its command-line tools never
// send to us: DCMTK's retrieve tools offer only query/retrieve contexts, which the provider
// refuses, so they give up before any command. This peer asks for contexts the provider accepts
// and sends a C-MOVE or C-GET on one of them, then an echo and a store on the same association.

#include <string>

namespace sv::dicomnet::test {

struct DcmtkRetrieve {
  std::string error;  // DCMTK's text for the first step that failed; empty when all went through
  unsigned status = 0;  // the retrieve's final status; DCMTK refuses a response of another command
  unsigned echoStatus = 0xFFFF, storeStatus = 0xFFFF;
};

// `get` sends C-GET, else C-MOVE, with an identifier naming the study, on a CT storage context;
// then C-ECHO and a C-STORE of `file` (a Part 10 CT object) on the same association.
DcmtkRetrieve dcmtkRetrieve(int port, bool get, const std::string& file);

}  // namespace sv::dicomnet::test
