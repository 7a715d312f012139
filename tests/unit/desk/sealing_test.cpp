// Sealed secrets: a value opens only under its key and for its owner, and the server's key comes
// from the environment or from a private key file that is made once and then kept.
#include "modules/desk/sealing.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/error.hpp"

namespace sv::service {
namespace {

class KeyDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sv-seal-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(tmpl.data()));
    dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path file() const { return dir / SecretKeyFile; }
  std::filesystem::path dir;
};

TEST(Sealer, OpensOnlyUnderItsKeyForItsOwner) {
  Sealer a(std::string(32, 'a')), b(std::string(32, 'b'));
  auto sealed = a.seal("EAAG-token", "clinic 1 messages.token");
  EXPECT_EQ(sealed.find("EAAG-token"), std::string::npos);
  EXPECT_EQ(a.open(sealed, "clinic 1 messages.token"), "EAAG-token");
  EXPECT_NE(a.seal("EAAG-token", "clinic 1 messages.token"), sealed);  // a fresh nonce each time
  EXPECT_FALSE(b.open(sealed, "clinic 1 messages.token"));
  EXPECT_FALSE(a.open(sealed, "clinic 2 messages.token"));
  std::string altered = sealed;
  altered.back() = altered.back() == '0' ? '1' : '0';
  EXPECT_FALSE(a.open(altered, "clinic 1 messages.token"));
  for (const char* junk : {"", "EAAG-token", "v1:", "v1:zz", "v1:00"}) EXPECT_FALSE(a.open(junk, "x")) << junk;
}

TEST_F(KeyDir, TheKeyFileIsMadeOnceAndPrivate) {
  auto sealed = Sealer::FromKey("", dir.string()).seal("secret", "owner");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A later start reads the same key, and tightens a file restored with wider rights.
  ::chmod(file().c_str(), 0644);
  EXPECT_EQ(Sealer::FromKey("", dir.string()).open(sealed, "owner"), "secret");
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(KeyDir, TheEnvironmentKeyWinsAndMustBeAWholeKey) {
  std::string key(64, 'c');
  auto sealed = Sealer::FromKey(key, dir.string()).seal("secret", "owner");
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(Sealer(std::string(32, '\xcc')).open(sealed, "owner"), "secret");
  for (std::string bad : {std::string(63, 'c'), std::string(64, 'g'), std::string("not a key")})
    EXPECT_THROW(Sealer::FromKey(bad, dir.string()), Error) << bad;

  std::ofstream(file()) << "damaged\n";
  EXPECT_THROW(Sealer::FromKey("", dir.string()), Error);
}

}  // namespace
}  // namespace sv::service
