#pragma once
// The PDF tests' peers: poppler's programs run on a written document.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>

#include "pdf/sheet.hpp"
#include "support/temp_dir.hpp"

namespace sv::pdf::test {

// What a program of poppler's (pdftotext, pdfinfo, pdffonts) prints for the written document:
// `command` is run with the file's path after it and then `after`. A run that fails fails the test.
inline std::string peer(const Doc& doc, const std::string& command, const std::string& after = "") {
  sv::test::TempDir dir("sv-pdf");
  const std::string path = dir.file("doc.pdf");
  std::ofstream(path, std::ios::binary) << doc.Body;
  const std::string line = command + " '" + path + "' " + after;
  std::string out;
  FILE* p = ::popen(line.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "cannot run " << line;
    return out;
  }
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << line;
  return out;
}

// The text of the page (every page for 0) as pdftotext -layout lays it out.
inline std::string pageText(const Doc& doc, int page = 0) {
  const std::string pages = page > 0 ? fmt::format(" -f {} -l {}", page, page) : "";
  return peer(doc, "pdftotext -enc UTF-8 -layout" + pages, "-");
}

// The number of pages pdfinfo counts, and the size it gives the first, in points.
struct Info {
  int pages = 0;
  double width = 0, height = 0;
};
inline Info pdfInfo(const Doc& doc) {
  const std::string out = peer(doc, "pdfinfo");
  Info info;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Pages:\s+(\d+))"))) info.pages = std::stoi(m[1]);
  if (std::regex_search(out, m, std::regex(R"(Page size:\s+([\d.]+) x ([\d.]+) pts)")))
    info.width = std::stod(m[1]), info.height = std::stod(m[2]);
  return info;
}

}  // namespace sv::pdf::test
