// libFuzzer: an A-ASSOCIATE-AC as a hostile provider may send it.
#include "core/error.hpp"
#include "dicomnet/associate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    sv::dicomnet::parseAssociateAC(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const sv::Error&) {
  }
  return 0;
}
