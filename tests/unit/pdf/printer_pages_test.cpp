// The test page's and the card sheet's refusals, and the card formats a sheet takes.
#include <gtest/gtest.h>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include "pdf/printer_pages.hpp"
#include "support.hpp"

namespace sv::pdf {
namespace {

template <typename F>
Error failure(F f) {
  try {
    f();
  } catch (const Error& e) {
    return e;
  }
  ADD_FAILURE() << "no error";
  return Error("no error");
}

std::string jpeg(int w, int h) {
  // Three bytes a pixel, all 120, make a flat grey picture; 20 by 10 takes 600 bytes.
  std::string out, rgb(std::size_t(w * h * 3), char(120));
  // The writer may call back several times for one picture, so each piece is appended.
  stbi_write_jpg_to_func([](void* o, void* d, int n) { static_cast<std::string*>(o)->append(static_cast<char*>(d), n); },
                         &out, w, h, 3, rgb.data(), 90);
  return out;
}

TEST(TestPage, UnknownKindIsRefusedNamingItInQuotes) {
  struct Case {
    std::string kind, message;
  } cases[] = {
      {"a3", R"(no such kind of page: "a3")"},
      {"A4", R"(no such kind of page: "A4")"},
      {"", R"(no such kind of page: "")"},
      {"slip\"\n", R"(no such kind of page: "slip\"\n")"},
  };
  // Kinds are matched with their case, so "A4" is refused. The quote and line break in the last
  // case must come out escaped in the message.
  for (auto& c : cases) {
    auto e = failure([&] { TestPage(c.kind, "Asha Clinic", "Desk"); });
    EXPECT_EQ(e.message(), c.message);
    EXPECT_TRUE(e.isRefusal()) << c.kind;
  }
  // Every kind on offer must be accepted, and its key goes into the file name.
  for (auto& k : pageKinds()) EXPECT_EQ(TestPage(k.key, "Asha Clinic", "Desk").Filename, "test-page-" + std::string(k.key) + ".pdf");
}

TEST(CardSheet, TakesPngAndBothJpegNamesAndRefusesOtherTypes) {
  EXPECT_EQ(CardSheet(test::png(20, 10), "image/png", "abha-card.pdf").Filename, "abha-card.pdf");
  for (auto type : {"image/jpeg", "image/jpg"}) {
    auto doc = CardSheet(jpeg(20, 10), type, "card.pdf");
    EXPECT_TRUE(doc.Body.starts_with("%PDF-")) << type;
  }
  // The bytes are a good PNG, so it is the named type alone that causes the refusal.
  auto e = failure([] { CardSheet(test::png(20, 10), "image/gif", "card.pdf"); });
  EXPECT_EQ(e.message(), R"(a card as "image/gif" cannot go on a page)");
  EXPECT_TRUE(e.isRefusal());
}

TEST(CardSheet, BytesNotOfTheNamedFormatFailWithTheReadersCause) {
  // Two real pictures under each other's type, then bytes that are no picture at all.
  for (auto [bytes, type] : {std::pair{test::png(20, 10), "image/jpeg"}, std::pair{jpeg(20, 10), "image/png"},
                             std::pair{std::string("not an image"), "image/png"}}) {
    auto e = failure([&] { CardSheet(bytes, type, "card.pdf"); });
    // Must stop the test here, since the next lines dereference the cause.
    ASSERT_TRUE(e.cause()) << type;
    EXPECT_EQ(e.message(), "reading the card: " + e.cause()->message());
    EXPECT_FALSE(e.cause()->message().empty());
    EXPECT_EQ(e.cause()->message().find("registering"), std::string::npos) << e.message();
  }
}

}  // namespace
}  // namespace sv::pdf
