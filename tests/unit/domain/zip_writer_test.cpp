// The streaming ZIP writer, read back by the tools clinics open its archives with.
#include "domain/zip_writer.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <string>

#include "support/run_command.hpp"
#include "support/temp_dir.hpp"

namespace sv {
namespace {

std::string archive(bool zip64) {
  std::string out;
  ZipWriter zip([&](std::string_view b) { out.append(b); }, zip64);
  const std::pair<std::string, std::string> entries[] = {
      {"CHEST_PA/IM0001.dcm", "first object"}, {"CHEST_PA/IM0002.dcm", std::string(300000, 'x')},
      {"series/IM0003.dcm", ""}};
  for (const auto& [name, bytes] : entries) {
    zip.begin(name, bytes.size());
    // In pieces, as files are copied.
    for (std::size_t at = 0; at < bytes.size(); at += 70000) zip.write(std::string_view(bytes).substr(at, 70000));
    zip.end();
  }
  zip.finish();
  return out;
}

// Python's zipfile checks every CRC and size against the central directory as it reads; unzip
// checks the local headers and data descriptors too.
TEST(ZipWriter, WritesArchivesThatZipfileAndUnzipReadClassicOrZip64) {
  test::TempDir dir("sv-zip");
  for (bool zip64 : {false, true}) {
    const auto path = dir.file(zip64 ? "z64.zip" : "z.zip");
    std::ofstream(path, std::ios::binary) << archive(zip64);
    auto listed = test::runCommand(
        "python3 -c \"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); assert z.testzip() is None; "
        "[print(i.filename, i.file_size, len(z.read(i)), i.extra.hex()[:4]) for i in z.infolist()]\" " + path);
    EXPECT_EQ(listed.status, 0) << zip64;
    const char* extra = zip64 ? "0100" : "";
    EXPECT_EQ(listed.out, fmt::format("CHEST_PA/IM0001.dcm 12 12 {0}\nCHEST_PA/IM0002.dcm 300000 300000 {0}\n"
                                      "series/IM0003.dcm 0 0 {0}\n",
                                      extra))
        << zip64;
    auto tested = test::runCommand("unzip -t " + path + " 2>&1");
    EXPECT_EQ(tested.status, 0) << tested.out;
    EXPECT_NE(tested.out.find("No errors detected"), std::string::npos) << tested.out;
  }
}

}  // namespace
}  // namespace sv
