// libFuzzer: a worklist query's identifier from a peer, in both syntaxes.
#include "imaging/read.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view id(reinterpret_cast<const char*>(data), size);
  sv::imaging::QueryKeys(id, "1.2.840.10008.1.2");
  sv::imaging::QueryKeys(id, "1.2.840.10008.1.2.1");
  return 0;
}
