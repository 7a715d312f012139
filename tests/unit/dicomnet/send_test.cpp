/*
 * Checks the store sender from both ends: how it splits Part 10 files, and what it sends and
 * reports over a real association. Most sending tests start a scripted Provider on loopback, call
 * Send with files held in memory, then wait for the provider's thread before reading what it
 * recorded. The last test replaces the Provider with DCMTK's receivers run as child processes, and
 * compares the files they write with the ones sent.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "dicomenc/dicomenc.hpp"
#include "dicomnet/send.hpp"
#include "support/hex.hpp"
#include "support/run_command.hpp"
#include "support/temp_dir.hpp"
#include "unit/dicomnet/peers.hpp"

// POSIX leaves this declaration to the program; Receiver hands it on so that the spawned tool gets
// the environment of the test.
extern char** environ;

namespace sv::dicomnet {
namespace {

using dicomenc::Elem;
using sv::test::hex;
using test::kCT;
using test::object;
using test::Provider;

// A second storage class, so that a batch of files needs more than one presentation context.
constexpr std::string_view kSC = "1.2.840.10008.5.1.4.1.1.7";

TEST(SplitPart10, ReadsTheMetaGroup) {
  std::string file = object(kCT, "1.2.3.4", "1.2.840.10008.1.2.1");
  Part10File f = SplitPart10(file);
  EXPECT_EQ(f.sopClass, kCT);
  EXPECT_EQ(f.sopInstance, "1.2.3.4");
  EXPECT_EQ(f.transferSyntax, "1.2.840.10008.1.2.1");  // written with its 0x00
  EXPECT_EQ(f.dataSet.substr(0, 4), hex("08 00 16 00"));
  // What comes off is the preamble, the magic and the group length element (128 + 4 + 12 = 144),
  // then six meta elements with their padding. The class, for example, is an 8-byte header and 25
  // characters padded to 26, which makes 34; the version element has a 12-byte header and 2 bytes
  // of value.
  EXPECT_EQ(f.dataSet.size(), file.size() - 144 - 14 - 34 - 16 - 28 - 52 - 18);

  // A meta group without a group length or class, ending at (0008,0005).
  std::string bare = std::string(128, '\0') + "DICM" + hex("02 00 10 00") + "UI" + hex("14 00") +
                     "1.2.840.10008.1.2.1" + hex("00") + hex("08 00 05 00") + "CS" + hex("0A 00") + "ISO_IR 192";
  f = SplitPart10(bare);
  EXPECT_EQ(f.sopClass, "");
  EXPECT_EQ(f.transferSyntax, "1.2.840.10008.1.2.1");
  EXPECT_EQ(f.dataSet, hex("08 00 05 00") + "CS" + hex("0A 00") + "ISO_IR 192");
}

TEST(SplitPart10, RefusesWhatIsNoFile) {
  std::string good = object(kCT, "1.2.3.4");
  std::string not_dicm = std::string(200, '\0');
  not_dicm.replace(128, 4, "DICN");
  struct Case {
    std::string file, error;
  };
  // The first case is one byte short of the 144 that precede the second meta element. The last two
  // have lengths the file cannot honour: a value of 0xFFFFFFFF bytes, and a group length of 16
  // with 10 bytes behind it.
  const std::vector<Case> cases = {
      {good.substr(0, 143), "not a DICOM file"},
      {not_dicm, "not a DICOM file"},
      {good.substr(0, 170), "a broken file header"},  // inside the class UID's value
      {std::string(128, '\0') + "DICM" + hex("02 00 01 00") + "OB" + hex("00 00 FF FF FF FF 00 01"),
       "a broken file header"},
      {std::string(128, '\0') + "DICM" + hex("02 00 00 00") + "UL" + hex("04 00 10 00 00 00") + hex("02 00 01 00") + "OB" +
           hex("00 00 02 00"),
       "a broken file header"},
  };
  for (const auto& c : cases) EXPECT_EQ(test::thrown([&] { SplitPart10(c.file); }), c.error);
  // Mutated headers are split or refused, never read past the file.
  std::mt19937 rng(55);
  // The seed is fixed, so a failing round comes back on the next run. Lengths run from 144 to 403
  // while the meta group ends at 306, so cuts fall both inside it and in the data set.
  for (int round = 0; round < 20000; ++round) {
    std::string f = good.substr(0, 144 + rng() % 260);
    // Changes start at offset 132 to leave the DICM mark whole; otherwise most rounds would end at
    // the first check.
    for (int e = 0; e < 4; ++e) f[132 + rng() % (f.size() - 132)] = static_cast<char>(rng());
    try {
      Part10File p = SplitPart10(f);
      EXPECT_LE(p.dataSet.size(), f.size() - 132);
    } catch (const Error&) {
    }
  }
}

std::string errorOf(const Sent& s) { return s.error ? s.error->message() : ""; }

TEST(Send, SendsOnOneContextPerClassAndSyntax) {
  Provider p({});
  std::vector<std::string> files = {object(kCT, "1.2.3.1"), object(kCT, "1.2.3.2"), object(kSC, "1.2.3.3"),
                                    object(kCT, "1.2.3.4", "1.2.840.10008.1.2")};
  Sent s = Send(p.address(), "MOCK_CT", "SORVANTILE", files);
  // The provider's thread fills request, stores and released, so they may be read only after it
  // has been joined.
  p.wait();
  EXPECT_EQ(errorOf(s), "");
  EXPECT_EQ(s.stored, 4);
  EXPECT_TRUE(p.released);
  Association a = parseAssociate(p.request);
  EXPECT_EQ(a.calledAE, "SORVANTILE");
  EXPECT_EQ(a.callingAE, "MOCK_CT");
  // Four files need three contexts: the second file shares the first one's class and syntax, and
  // the fourth has the same class in another syntax. Identifiers are odd and follow first use,
  // giving 1, 1, 3 and 5 for the files.
  ASSERT_EQ(a.contexts.size(), 3u);
  EXPECT_EQ(a.contexts.at(1).abstract, kCT);
  EXPECT_EQ(a.contexts.at(1).ts, "1.2.840.10008.1.2.1");
  EXPECT_EQ(a.contexts.at(3).abstract, kSC);
  EXPECT_EQ(a.contexts.at(5).ts, "1.2.840.10008.1.2");
  EXPECT_NE(p.request.find(userInfo()), std::string::npos);
  ASSERT_EQ(p.stores.size(), 4u);
  const std::uint8_t ctx[] = {1, 1, 3, 5};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(p.stores[i].ctx, ctx[i]);
    EXPECT_EQ(p.stores[i].messageId, i + 1);
    EXPECT_EQ(p.stores[i].dataSet, SplitPart10(files[i]).dataSet);
  }
  // The command set, byte for byte.
  std::string cls = std::string(kCT) + '\0';
  std::string rest = hex("00 00 02 00 1A 00 00 00") + cls + hex("00 00 00 01 02 00 00 00 01 00") +
                     hex("00 00 10 01 02 00 00 00 02 00") + hex("00 00 00 07 02 00 00 00 00 00") +
                     hex("00 00 00 08 02 00 00 00 00 00") + hex("00 00 00 10 08 00 00 00") + "1.2.3.2" + hex("00");
  std::string length;
  putBE32(length, static_cast<std::uint32_t>(rest.size()));
  // The group length counts the bytes after its own element, 90 here, and is little endian, so the
  // four bytes from putBE32 go in reversed.
  EXPECT_EQ(p.stores[1].command,
            (hex("00 00 00 00 04 00 00 00") + std::string{length[3], length[2], length[1], length[0]} + rest));
}

TEST(Send, CutsFragmentsOf16372WhateverTheProviderOffers) {
  Provider p({.offeredMax = 65536});
  // The size of everything but the pixel bytes, measured with no pixels, so that the object below
  // has a data set of exactly 40000 bytes.
  const std::size_t around = SplitPart10(object(kCT, "1.2.3.1", "1.2.840.10008.1.2.1", 0)).dataSet.size();
  Sent s = Send(p.address(), "MOCK_CT", "SORVANTILE",
                std::vector{object(kCT, "1.2.3.1", "1.2.840.10008.1.2.1", 40000 - around)});
  p.wait();
  EXPECT_EQ(errorOf(s), "");
  ASSERT_EQ(p.stores.size(), 1u);
  ASSERT_EQ(p.stores[0].dataSet.size(), 40000u);
  EXPECT_EQ(p.stores[0].fragments, (std::vector<std::size_t>{16372, 16372, 7256}));
}

TEST(Send, CountsOnlyWhatWasStored) {
  {
    // Result 3 for context 1 refuses the first file's class. That file is passed over without an
    // error, and the second one goes out on context 3.
    Provider p({.refuse = {{1, 3}}});
    Sent s = Send(p.address(), "MOCK", "SORVANTILE", std::vector{object(kCT, "1.1"), object(kSC, "1.2")});
    p.wait();
    EXPECT_EQ(errorOf(s), "");
    EXPECT_EQ(s.stored, 1);
    ASSERT_EQ(p.stores.size(), 1u);
    EXPECT_EQ(p.stores[0].ctx, 3);
    EXPECT_EQ(p.stores[0].messageId, 2);  // a skipped file keeps its number
  }
  {
    // A warning (0xB000) and a failure (0xA700) both leave the count alone, and neither stops the
    // files after it; 0x0000 is what counts.
    Provider p({.statuses = {0xB000, 0xA700, 0x0000}});
    Sent s = Send(p.address(), "MOCK", "SORVANTILE", std::vector{object(kCT, "1.1"), object(kCT, "1.2"), object(kCT, "1.3")});
    p.wait();
    EXPECT_EQ(errorOf(s), "");
    EXPECT_EQ(s.stored, 1);
  }
  {
    Provider p({});
    // With no files the association is still made, with no contexts in it, and released in order.
    Sent s = Send(p.address(), "MOCK", "SORVANTILE", std::vector<std::string>{});
    p.wait();
    EXPECT_EQ(errorOf(s), "");
    EXPECT_EQ(s.stored, 0);
    EXPECT_TRUE(p.released);
    EXPECT_TRUE(parseAssociate(p.request).contexts.empty());
  }
}

TEST(Send, ReportsRefusalsInItsOwnWords) {
  struct Case {
    Provider::Script script;
    std::string error;
  };
  // Reasons 7 and 3 have a text of their own. Another reason, or a body too short to hold one,
  // leaves the sentence without an ending, and an abort is reported by its PDU type, 7.
  const std::vector<Case> cases = {
      {{.answer = Provider::Answer::Reject, .rejectBody = rejectBody(1, 1, 7)},
       "the association was refused: the called AE title is not theirs"},
      {{.answer = Provider::Answer::Reject, .rejectBody = rejectBody(1, 1, 3)},
       "the association was refused: this machine is not set up there (its AE title)"},
      {{.answer = Provider::Answer::Reject, .rejectBody = rejectBody(1, 1, 2)}, "the association was refused: "},
      {{.answer = Provider::Answer::Reject, .rejectBody = hex("00 01")}, "the association was refused: "},
      {{.answer = Provider::Answer::Abort}, "unexpected answer 7"},
  };
  for (const auto& c : cases) {
    Provider p(c.script);
    Sent s = Send(p.address(), "MOCK", "SORVANTILE", std::vector{object(kCT, "1.1")});
    EXPECT_EQ(errorOf(s), c.error);
    EXPECT_EQ(s.stored, 0);
  }
  // The error is that of the unreadable file, not of a connection to port 9, where the test starts
  // no provider.
  Sent bad = Send("127.0.0.1:9", "MOCK", "SORVANTILE", std::vector{std::string(200, 'x')});
  EXPECT_EQ(errorOf(bad), "not a DICOM file");
  auto gone = sv::test::listenOn("127.0.0.1");
  ::close(gone.fd);
  // The listener was closed just before, so its port is one on which nothing accepts.
  Sent closed = Send(fmt::format("127.0.0.1:{}", gone.port), "MOCK", "SORVANTILE", std::vector{object(kCT, "1.1")});
  EXPECT_NE(errorOf(closed).find("connecting to 127.0.0.1:"), std::string::npos) << errorOf(closed);
}

// A DCMTK receiver on loopback, ended with the test.
class Receiver {
 public:
  // A listener is opened to learn a free port and closed again so that the tool can bind it. The
  // constructor then returns once the port takes a connection, or after 200 tries 20 ms apart.
  Receiver(const std::string& tool, const std::string& dir) {
    auto l = sv::test::listenOn("127.0.0.1");
    port_ = l.port;
    ::close(l.fd);
    std::vector<std::string> args = {tool, "-od", dir, std::to_string(port_)};
    if (tool == "storescp") args.insert(args.begin() + 1, {"-aet", "ARCHIVE"});
    if (tool == "dcmrecv")
      args.insert(args.begin() + 1, {"-aet", "ARCHIVE", "-xf", "/etc/dcmtk/storescp.cfg", "Default", "-fe", ".dcm"});
    // These pointers reach into the strings of args, which must stay unchanged and alive until the
    // spawn returns.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, tool.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    for (int i = 0; i < 200 && pid_ > 0; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(port_));
      ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
      bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (up) break;
      ::usleep(20000);
    }
  }
  ~Receiver() {
    // With pid_ at -1, kill would signal every process it may reach, so a failed spawn must skip
    // this. Waiting after the signal reaps the child and ensures it has stopped writing.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Tells that the process was spawned, not that its port ever answered.
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST(Send, StoresOnDCMTKsReceivers) {
  for (std::string tool : {"storescp", "dcmrecv"}) {
    sv::test::TempDir dir("sv-dicomnet");
    std::vector<std::string> files = {object(kSC, "1.2.826.0.1.3680043.9.55.1"),
                                      object(kSC, "1.2.826.0.1.3680043.9.55.2", "1.2.840.10008.1.2")};
    Sent s;
    {
      Receiver r(tool, dir.path().string());
      ASSERT_TRUE(r.started()) << tool;
      s = Send(r.address(), "MOCK_CT", "ARCHIVE", files);
      // Both files are on disk before the receiver is ended (it may write after answering).
      for (int i = 0; i < 250 && std::distance(std::filesystem::directory_iterator(dir.path()), {}) < 2; ++i)
        ::usleep(20000);
    }
    EXPECT_EQ(errorOf(s), "") << tool;
    EXPECT_EQ(s.stored, 2) << tool;
    std::vector<std::string> stored;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) stored.push_back(e.path().string());
    // Directory order is unspecified; sorting by name puts the instance ending in 1 first, to
    // match files[i].
    std::sort(stored.begin(), stored.end());
    ASSERT_EQ(stored.size(), 2u) << tool;
    for (std::size_t i = 0; i < 2; ++i) {
      std::ifstream in(stored[i], std::ios::binary);
      std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      Part10File theirs = SplitPart10(got), ours = SplitPart10(files[i]);
      EXPECT_EQ(theirs.sopInstance, ours.sopInstance) << tool;
      EXPECT_EQ(theirs.transferSyntax, ours.transferSyntax) << tool;
      EXPECT_TRUE(theirs.dataSet == ours.dataSet) << tool << " " << stored[i];
      // DCMTK's own parser reads the file too, so the check does not rest on SplitPart10 alone.
      auto dump = sv::test::runCommand("dcmdump '" + stored[i] + "' 2>&1");
      EXPECT_EQ(dump.status, 0) << dump.out;
      EXPECT_NE(dump.out.find("(0010,0010) PN [Rao^Asha]"), std::string::npos) << dump.out;
    }
  }
}

}  // namespace
}  // namespace sv::dicomnet
