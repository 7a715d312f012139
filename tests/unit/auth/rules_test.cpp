/*
 * Checks the rules on secrets and addresses that need no database: which PINs and passwords may be
 * hashed, which secrets match a stored bcrypt hash, how an email is normalised and how a token is
 * hashed. Length is the recurring theme, since characters, bytes and the 72 bytes bcrypt reads all
 * differ.
 */
#include <gtest/gtest.h>

#include "auth/auth.hpp"
#include "support/clinic_db.hpp"

namespace sv::auth {
namespace {

using test::thrown;

TEST(PIN, FourToEightASCIIDigits) {
  struct Case {
    std::string pin;
    bool valid;
  } cases[] = {
      {"0000", true},     {"12345678", true}, {"123", false},       {"123456789", false}, {"12a4", false},
      {"", false},        {" 1234", false},   {"١٢٣٤", false},  // Arabic-Indic digits
      {"१२३४", false},                                                  // Devanagari digits
      {std::string("12\0" "34", 5), false},
  };
  // Four Arabic-Indic digits are eight bytes in UTF-8, so a length check in bytes alone would let
  // them in. The literal with the zero byte is split so that \0 does not run on into an octal
  // escape.
  for (auto& c : cases) {
    EXPECT_EQ(validPIN(c.pin), c.valid) << c.pin;
    if (!c.valid) {
      EXPECT_TRUE(thrown([&] { HashPIN(c.pin); }, ErrPINFormat).first) << c.pin;
    }
  }
  auto h = HashPIN("0000");
  EXPECT_TRUE(h.starts_with("$2b$10$")) << h;
  EXPECT_TRUE(bcryptMatches(h, "0000"));
  EXPECT_FALSE(bcryptMatches(h, "00000"));
}

TEST(Password, AtLeastTenCharactersAndAtMost72Bytes) {
  // Nine Devanagari letters are 27 bytes, still nine characters.
  EXPECT_TRUE(thrown([] { HashPassword("कखगघङचछजझ"); }, ErrPasswordShort).first);
  EXPECT_EQ(std::string(ErrPasswordShort.text), fmt::format("a password must be at least {} characters", MinPasswordChars));
  // Ten two-byte characters.
  auto h = HashPassword("éééééééééé");
  EXPECT_TRUE(bcryptMatches(h, "éééééééééé"));
  // Too long is a failure of hashing, not ErrPasswordShort, so the two ends of the range can be
  // told apart.
  auto [kind, text] = thrown([] { HashPassword(std::string(73, 'a')); }, ErrPasswordShort);
  EXPECT_FALSE(kind);
  EXPECT_TRUE(text.starts_with("hashing password: ")) << text;
  EXPECT_TRUE(HashPassword(std::string(72, 'a')).starts_with("$2b$10$"));
}

TEST(Bcrypt, SecretsBeyondWhatItHashesNeverMatch) {
  // 4 is the lowest cost bcrypt allows, which keeps these tests quick.
  auto h = bcryptHash(std::string(72, 'a'), 4);
  EXPECT_TRUE(bcryptMatches(h, std::string(72, 'a')));
  // bcrypt itself would read only the first 72 bytes and say yes.
  EXPECT_FALSE(bcryptMatches(h, std::string(72, 'a') + "b"));
  auto nul = bcryptHash("12", 4);
  // A C string ends at its zero byte, so bcrypt would see "12" here and agree.
  EXPECT_FALSE(bcryptMatches(nul, std::string("12\0" "34", 5)));
}

TEST(Bcrypt, OlderPrefixesVerifyAndMalformedHashesNeverMatch) {
  auto h = bcryptHash("1234", 4);
  // Replaces the four characters of "$2b$" and keeps the cost, salt and digest.
  auto a = "$2a$" + h.substr(4);
  EXPECT_TRUE(bcryptMatches(a, "1234"));
  EXPECT_FALSE(bcryptMatches("", "1234"));
  EXPECT_FALSE(bcryptMatches("x", "1234"));
  // A whole bcrypt hash has 60 characters; this one lacks its last.
  EXPECT_FALSE(bcryptMatches(h.substr(0, 59), "1234"));
  // Another method of crypt(3) is not a stored PIN hash.
  EXPECT_FALSE(bcryptMatches("$1$abcdefgh$", "1234"));
}

TEST(Email, TrimmedAndLowerCased) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  Asha@Clinic.IN \n", "asha@clinic.in"},
      {"ravi@x.in", "ravi@x.in"},
      {"\u2003\u00a0ÀSHA@Klinik.DE\u3000", "àsha@klinik.de"},
      {"ÑANDU@MAIL.ES", "ñandu@mail.es"},
      {"", ""},
      {" \t ", ""},
  };
  // The third case needs Unicode-aware code: its blanks are an em space, a no-break space and an
  // ideographic space, and its first letter lies outside ASCII.
  for (auto& c : cases) EXPECT_EQ(NormaliseEmail(c.in), c.want) << c.in;
}

TEST(Token, StoredAsSHA256Hex) {
  EXPECT_EQ(TokenHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace sv::auth
