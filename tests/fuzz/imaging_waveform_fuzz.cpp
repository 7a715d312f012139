// libFuzzer: the waveform of an object, parsed from arbitrary bytes as a file would be.
#include <unistd.h>

#include <fstream>
#include <string>

#include <dcmtk/dcmdata/dcfilefo.h>

#include "imaging/read.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = "/tmp/sv-fuzz-waveform-" + std::to_string(::getpid()) + ".dcm";
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), size);
  DcmFileFormat file;
  if (file.loadFile(path.c_str()).good()) sv::imaging::readWaveform(*file.getDataset());
  return 0;
}
