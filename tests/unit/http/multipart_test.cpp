/*
 * Checks the parsing of multipart forms, both from a body in memory and from one spooled to a
 * file. A Form is built from the request's Content-Type and body, throws when either is unusable,
 * and then gives out fields and file parts by name. The spooled tests send comparable bodies
 * through a file, where the parser reads in steps and leaves file contents on disk. Several of
 * them place sizes right at a limit or at the edge of a step.
 */
#include "http/multipart.hpp"

#include <gtest/gtest.h>

#include <iterator>

#include "core/error.hpp"
#include "http/spool.hpp"
#include "unit/store/support.hpp"

namespace sv::http {
namespace {

// The default boundary is the one used in the bodies below, so a test passes a type only to vary
// the header itself.
Request formRequest(std::string body, std::string type = "multipart/form-data; boundary=XyZ") {
  Request req;
  req.headers.set("Content-Type", type);
  req.body = std::move(body);
  return req;
}

// The same body as the server leaves a spooled route's: in a body file, `body` empty.
Request spooledRequest(const std::filesystem::path& dir, std::string_view body,
                       std::string type = "multipart/form-data; boundary=XyZ") {
  Request req;
  req.headers.set("Content-Type", type);
  auto file = BodyFile::create(dir);
  // An EXPECT and not an ASSERT, because gtest's ASSERT macros return without a value and cannot
  // be used in a function that returns one.
  EXPECT_TRUE(file->append(body));
  req.bodyFile = file;
  return req;
}

// Goes through open() because the body member of a spooled file part stays empty.
std::string bytesOf(const FormPart& part) {
  auto in = part.open();
  return {std::istreambuf_iterator<char>(*in), std::istreambuf_iterator<char>()};
}

// The body holds what a parser has to tolerate: text before the first and after the last boundary,
// spaces behind a boundary, a lower-case header name and escaped quotes in a file name. The file's
// content also has a line that starts like the boundary but is not one.
TEST(Form, FieldsAndFilesByName) {
  auto req = formRequest(
      "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"kind\"\r\n\r\nlogo\r\n"
      "--XyZ  \r\ncontent-disposition: form-data; name=\"file\"; filename=\"a \\\"b\\\".png\"\r\n"
      "Content-Type: image/png\r\n\r\n\x89PNG\r\n--X not the end\r\n--XyZ--\r\nepilogue");
  Form form(req);
  EXPECT_EQ(form.field("kind"), "logo");
  EXPECT_FALSE(form.field("file")) << "a file is not a field";
  ASSERT_TRUE(form.file("file"));
  EXPECT_EQ(*form.file("file")->fileName, "a \"b\".png");
  EXPECT_EQ(form.file("file")->body, "\x89PNG\r\n--X not the end");
  EXPECT_FALSE(form.file("kind"));
}

TEST(Form, WhatIsNotAWellFormedFormIsRefused) {
  std::string many;
  // Each of the 65 parts is well formed and the form is closed properly, so their number alone is
  // what gets it refused.
  for (int i = 0; i < 65; ++i) many += "--XyZ\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nx\r\n";
  many += "--XyZ--\r\n";
  // Each pair is a body and the Content-Type sent with it. The first two bodies fail through the
  // type: one is not a form, the other names no boundary.
  const std::pair<std::string, std::string> cases[] = {
      {"--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n--XyZ--", "application/json"},
      {"--XyZ--", "multipart/form-data"},
      {"--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nnever closed", "multipart/form-data; boundary=XyZ"},
      {"--XyZ\r\nContent-Disposition: form-data; name=\"a\"", "multipart/form-data; boundary=XyZ"},
      {"--XyZ\r\nContent-Type: text/plain\r\n\r\nx\r\n--XyZ--", "multipart/form-data; boundary=XyZ"},
      {"no boundary here", "multipart/form-data; boundary=XyZ"},
      {"--XyZ\r\nContent-Disposition: form-data; name=\"a\r\n\r\nx\r\n--XyZ--", "multipart/form-data; boundary=XyZ"},
      {many, "multipart/form-data; boundary=XyZ"},
  };
  for (const auto& [body, type] : cases) {
    auto req = formRequest(body, type);
    EXPECT_THROW(Form{req}, sv::Error) << body.substr(0, 60);
  }
}

TEST(Form, ASpooledBodyIsReadFromItsFileAsOneInMemory) {
  store::testing::TempDir dir;
  const std::string body =
      "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"kind\"\r\n\r\nlogo\r\n"
      "--XyZ  \r\ncontent-disposition: form-data; name=\"file\"; filename=\"a.dcm\"\r\n\r\n\x89PNG\r\n--X not the end"
      "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"b.dcm\"\r\n\r\n\r\n--XyZ--\r\n";
  auto req = spooledRequest(dir.path(), body);
  Form form(req);
  EXPECT_EQ(form.field("kind"), "logo");
  // Two parts share the name, and both come back in the order they were sent. The second has no
  // bytes between its headers and the boundary, and it still counts as a file.
  auto files = form.files("file");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(*files[0]->fileName, "a.dcm");
  EXPECT_EQ(bytesOf(*files[0]), "\x89PNG\r\n--X not the end");
  EXPECT_TRUE(files[0]->body.empty()) << "a spooled file part is never held in memory";
  EXPECT_EQ(bytesOf(*files[1]), "");
}

// The file is searched in steps of 1 MiB: a delimiter across a step's end is found all the same,
// and one at the very start of the next step is not found twice.
TEST(Form, ASpooledBodyFindsDelimitersAcrossItsReadingSteps) {
  store::testing::TempDir dir;
  const std::string head = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x\"\r\n\r\n";
  const std::string delimiter = "\r\n--XyZ";
  // The delimiter is 7 bytes long, so back runs from 0 to 8. At 0 it starts exactly on the step's
  // end, from 1 to 6 it lies across it, at 7 it ends on it, and at 8 it ends one byte before.
  for (std::size_t back = 0; back <= delimiter.size() + 1; ++back) {
    // Head and part together are 1 MiB less back bytes, which puts the delimiter's first byte
    // exactly that far before the step's end.
    const std::size_t partSize = (1u << 20) - head.size() - back;
    std::string part(partSize, 'a');
    // Scattered carriage returns look like the start of a delimiter and must remain part of the
    // content.
    for (std::size_t i = 0; i < part.size(); i += 4099) part[i] = '\r';
    auto req = spooledRequest(dir.path(), head + part + delimiter + "--\r\n");
    Form form(req);
    auto files = form.files("file");
    ASSERT_EQ(files.size(), 1u) << back;
    EXPECT_EQ(files[0]->size, partSize) << back;
    EXPECT_EQ(bytesOf(*files[0]), part) << back;
  }
}

TEST(Form, ASpooledBodyThatIsNoWellFormedFormIsRefused) {
  store::testing::TempDir dir;
  // One byte over 64 KiB. The part has no file name, so it is a field, and the far larger file
  // parts above show that this limit is not for files.
  const std::string longField = "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n" +
                                std::string(64 * 1024 + 1, 'x') + "\r\n--XyZ--";
  // Closed properly like the long field, so only the length of its header line can get it refused.
  const std::string longHeader =
      "--XyZ\r\nContent-Disposition: form-data; name=\"a\"; x=\"" + std::string(20000, 'x') + "\"\r\n\r\nx\r\n--XyZ--";
  const std::string cases[] = {
      "--XyZ\r\nContent-Disposition: form-data; name=\"a\"; filename=\"a\"\r\n\r\nnever closed",
      "--XyZ\r\nContent-Disposition: form-data; name=\"a\"",
      "--XyZ\r\nContent-Type: text/plain\r\n\r\nx\r\n--XyZ--",
      "no boundary here",
      "",
      longField,
      longHeader,
  };
  for (const auto& body : cases) {
    auto req = spooledRequest(dir.path(), body);
    EXPECT_THROW(Form{req}, sv::Error) << body.substr(0, 60);
  }
}

}  // namespace
}  // namespace sv::http
