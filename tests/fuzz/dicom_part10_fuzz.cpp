// libFuzzer: a Part 10 file from a hostile sender. The data set must lie inside the file.
#include <cstdlib>

#include "dicomnet/send.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view file(reinterpret_cast<const char*>(data), size);
  try {
    auto f = sv::dicomnet::SplitPart10(file);
    if (f.dataSet.data() < file.data() || f.dataSet.data() + f.dataSet.size() != file.data() + file.size()) std::abort();
  } catch (const sv::Error&) {
  }
  return 0;
}
