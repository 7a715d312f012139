// libFuzzer: an association request as a hostile peer may send it. Whatever is read must answer
// every one of its contexts.
#include <cstdlib>

#include "core/error.hpp"
#include "dicomnet/associate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sv::dicomnet;
  try {
    Association a = parseAssociate(std::string_view(reinterpret_cast<const char*>(data), size));
    if (parseAssociateAC(associateAC(a)).size() != a.contexts.size()) std::abort();
  } catch (const sv::Error&) {
  }
  return 0;
}
