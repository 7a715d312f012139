#include "http/multipart.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"

namespace sv::http {
namespace {

Request formRequest(std::string body, std::string type = "multipart/form-data; boundary=XyZ") {
  Request req;
  req.headers.set("Content-Type", type);
  req.body = std::move(body);
  return req;
}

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
  for (int i = 0; i < 65; ++i) many += "--XyZ\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nx\r\n";
  many += "--XyZ--\r\n";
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

}  // namespace
}  // namespace sv::http
