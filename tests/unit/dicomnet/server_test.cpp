/*
 * Drives the provider over loopback and checks both its answers on the wire and what its callbacks
 * were given. Each test sets up a DicomServer, starts it, and then talks to it through DCMTK's
 * tools or through Peer, a raw socket client that can also send broken or unfinished PDUs. Small
 * helpers build command sets and PDV items, and commandUS picks fields out of the answers. The
 * later tests measure limits: memory, temporary files, object size and the number of associations.
 * Callbacks and limits are set before start, and the server runs inside the test process, so
 * memory read from /proc includes what it holds.
 */
#include "dicomnet/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "dicomenc/dicomenc.hpp"
#include "dicomnet/command.hpp"
#include "dicomnet/send.hpp"
#include "support/dicom_server.hpp"
#include "support/hex.hpp"
#include "support/run_command.hpp"
#include "unit/dicomnet/dcmtk_peer.hpp"
#include "unit/dicomnet/peers.hpp"

// Freed buffers are returned at once, so that resident memory shows what the provider holds.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=8"; }

namespace sv::dicomnet {
namespace {

using dicomenc::Elem;
using sv::test::DicomServer;
using sv::test::hex;
using sv::test::runCommand;
using test::commandUS;
using test::kCT;
using test::object;

// Field is the command: 0x0001 stores, 0x0020 finds, 0x0030 echoes. A dataSetType of 0x0101 says
// that no data set follows, and the tests use 0x0000 to announce one. Elements must be in
// ascending tag order, which is why the optional instance is appended last.
std::string simpleCommand(std::string_view cls, std::uint16_t field, std::uint16_t id, std::uint16_t dataSetType,
                          std::string_view inst = "") {
  std::vector<Elem> e = {Elem(0x00000002, "UI", std::string(cls)), Elem(0x00000100, "US", field),
                         Elem(0x00000110, "US", id), Elem(0x00000800, "US", dataSetType)};
  if (!inst.empty()) e.emplace_back(0x00001000, "UI", std::string(inst));
  return commandSet(e);
}

// One PDV item: length, context, control header, fragment.
std::string pdv(std::uint8_t ctx, std::uint8_t control, std::string_view frag) {
  std::string out;
  // The length covers the context and control bytes but not itself, so a fragment of 10 bytes
  // declares 12.
  putBE32(out, static_cast<std::uint32_t>(frag.size() + 2));
  out.push_back(static_cast<char>(ctx));
  // Bit 1 marks a command and bit 2 the last fragment: 3 is a whole command, 1 a command that goes
  // on, 0 a data set that goes on and 2 its end.
  out.push_back(static_cast<char>(control));
  out += frag;
  return out;
}

// A peer over a raw socket: it writes what the test says and reads what comes back.
class Peer {
 public:
  explicit Peer(int port) : conn_(connectTo(port)), in(conn_) {}
  // Sends the request and returns the answer PDU.
  PDU associate(std::span<const std::pair<std::string, std::string>> contexts, std::string_view called = "SORVANTILE") {
    // The calling title is fixed to XRAY1; tests about other callers use echoscu instead.
    writePDU(conn_, AssociateRQ, associateRQ(called, "XRAY1", contexts));
    return readPDU(in);
  }
  void send(std::uint8_t type, std::string_view body) { writePDU(conn_, type, body); }
  // Writes bytes without a PDU header, so a test can declare lengths that do not fit what follows.
  void raw(std::string_view bytes) { conn_.write(bytes); }
  PDU next() { return readPDU(in); }
  // Whether the provider closed the connection without writing anything more.
  bool closedQuietly() {
    char c;
    try {
      in.read(&c, 1);
    } catch (const Error& e) {
      // A wait that runs out throws ErrDeadline, whose text differs, so a provider that merely
      // stays silent does not pass for one that closed.
      return e.message() == Error(ErrClosed).message();
    }
    return false;
  }
  // The next answer's command set (one PDV) and, for a data set answer, nothing else.
  std::string answer() {
    // Drops six bytes, the PDV's length, context and control. Any other PDU comes back as text
    // such as "type 7", too short for commandUS to find an element in, so a status check reads
    // 0xFFFF and fails.
    PDU p = next();
    if (p.type != PData || p.body.size() < 6) return "type " + std::to_string(p.type);
    return p.body.substr(6);
  }

 private:
  // Static because it runs in the initializer list, before conn_ exists to own the descriptor.
  static int connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    return fd;
  }
  test::FdConn conn_;

 public:
  // Must stay declared after conn_: members are built in the order of declaration, and this reader
  // is made from the connection.
  Reader in;
};

using Pairs = std::vector<std::pair<std::string, std::string>>;
const Pairs kEcho = {{std::string(VerificationClass), std::string(ImplicitLittle)}};

// Folds standard error into the output, where the DCMTK tools write the messages that the tests
// look for. Callers may still append arguments after it.
std::string tool(const DicomServer& s, const std::string& line) {
  return line + " 127.0.0.1 " + std::to_string(s.port()) + " 2>&1";
}

TEST(Echo, AnswersEchoscuAndTellsHeard) {
  DicomServer s;
  s.start();
  auto r = runCommand(tool(s, "echoscu -aet XRAY1 -aec SORVANTILE"));
  EXPECT_EQ(r.status, 0) << r.out;
  // Titles are compared without regard to case, so the lower-case form of the called title is
  // accepted too.
  auto lower = runCommand(tool(s, "echoscu -aet XRAY1 -aec sorvantile"));
  EXPECT_EQ(lower.status, 0) << lower.out;
  auto other = runCommand(tool(s, "echoscu -aet XRAY1 -aec OTHER"));
  EXPECT_NE(other.status, 0);
  EXPECT_NE(other.out.find("Called AE Title Not Recognized"), std::string::npos) << other.out;

  auto heard = s.heardOf();
  ASSERT_EQ(heard.size(), 4u);  // the association and the echo, twice
  for (const auto& h : heard) {
    EXPECT_EQ(h.callingAE, "XRAY1");
    EXPECT_TRUE(h.peer.starts_with("127.0.0.1:")) << h.peer;
    EXPECT_GT(std::stoi(h.peer.substr(10)), 0);
  }
}

TEST(Echo, AnswersWithTheRequestsClassAndMessageIDAndReleases) {
  DicomServer s;
  s.start();
  Peer p(s.port());
  ASSERT_EQ(p.associate(kEcho).type, AssociateAC);
  p.send(PData, pdv(1, 3, simpleCommand(VerificationClass, 0x0030, 7, 0x0101)));
  std::string a = p.answer();
  // An answer's command field is the request's with the top bit set, 0x0030 giving 0x8030.
  EXPECT_EQ(commandUS(a, 0x00000100), 0x8030);
  EXPECT_EQ(commandUS(a, 0x00000900), 0x0000);
  EXPECT_EQ(commandUS(a, 0x00000120), 7);
  EXPECT_EQ(commandUS(a, 0x00000800), 0x0101);
  EXPECT_EQ(parseCommand(a).sopClass, VerificationClass);
  p.send(ReleaseRQ, releaseBody());
  PDU rp = p.next();
  EXPECT_EQ(rp.type, ReleaseRP);
  EXPECT_EQ(rp.body, hex("00 00 00 00"));
  // After the release answer the provider closes the connection itself, without an abort or any
  // further byte.
  EXPECT_TRUE(p.closedQuietly());
}

TEST(Echo, RejectsAStrangerAndAWrongCalledTitle) {
  DicomServer s;
  std::vector<std::string> asked;
  s.server.Known = [&](const std::string& ae, const std::string& peer) {
    // The port changes with each connection, so the address is cut after its ten-character prefix
    // to make the list comparable.
    asked.push_back(ae + " " + peer.substr(0, 10));
    return ae != "XRAY1";
  };
  s.start();
  {
    Peer p(s.port());
    PDU rj = p.associate(kEcho);
    EXPECT_EQ(rj.type, AssociateRJ);
    EXPECT_EQ(rj.body, rejectBody(1, 1, 3));
    EXPECT_TRUE(p.closedQuietly());
  }
  {
    Peer p(s.port());
    PDU rj = p.associate(kEcho, "OTHER");
    EXPECT_EQ(rj.type, AssociateRJ);
    EXPECT_EQ(rj.body, rejectBody(1, 1, 7));
  }
  auto r = runCommand(tool(s, "echoscu -aet XRAY2 -aec SORVANTILE"));
  EXPECT_EQ(r.status, 0) << r.out;
  auto refused = runCommand(tool(s, "echoscu -aet XRAY1 -aec SORVANTILE"));
  EXPECT_NE(refused.out.find("Calling AE Title Not Recognized"), std::string::npos) << refused.out;
  // Four associations were tried but the callback was asked three times: the wrong called title
  // was turned away before the question who is calling.
  EXPECT_EQ(asked, (std::vector<std::string>{"XRAY1 127.0.0.1:", "XRAY2 127.0.0.1:", "XRAY1 127.0.0.1:"}));
  // An accepted association and its echo count as one each, and rejected ones leave no trace.
  EXPECT_EQ(s.heardOf().size(), 2u);  // XRAY2 only
}

std::string storeCommand(std::string_view cls, std::string_view inst, std::uint16_t id) {
  return simpleCommand(cls, 0x0001, id, 0x0000, inst);
}

// Sends a C-STORE of the file's data set on the context and returns the answer's command set.
std::string store(Peer& p, std::uint8_t ctx, std::uint16_t id, const std::string& file) {
  // The command and the data set go out as two PDUs before anything is read, so this also works
  // where the provider refuses: it has to take in the data set either way. Contexts and syntax are
  // not checked here; the caller picks a context that suits the file.
  Part10File f = SplitPart10(file);
  p.send(PData, pdv(ctx, 3, storeCommand(f.sopClass, f.sopInstance, id)));
  p.send(PData, pdv(ctx, 2, f.dataSet));
  return p.answer();
}

std::string writeFile(const std::filesystem::path& path, const std::string& bytes) {
  // The unnamed stream closes at the end of this statement, so the bytes are on disk before the
  // path goes into a command line.
  std::ofstream(path, std::ios::binary) << bytes;
  return path.string();
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Store, FilesWhatStorescuAndSendSendAsTheyWereSent) {
  DicomServer s;
  s.start();
  sv::test::TempDir dir("sv-dicom-sent");
  std::string file = object(kCT, "1.2.826.0.1.3680043.9.56.1");
  auto r = runCommand("storescu -aet XRAY1 -aec SORVANTILE 127.0.0.1 " + std::to_string(s.port()) + " " +
                 writeFile(dir.path() / "one.dcm", file) + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  auto filed = s.filed();
  ASSERT_EQ(filed.size(), 1u);
  const Received& got = filed[0].r;
  EXPECT_EQ(got.File.substr(0, 132), std::string(128, '\0') + "DICM");
  EXPECT_EQ(got.CallingAE, "XRAY1");
  EXPECT_EQ(got.CalledAE, "SORVANTILE");
  EXPECT_EQ(got.SOPClass, kCT);
  EXPECT_EQ(got.SOPInstance, "1.2.826.0.1.3680043.9.56.1");
  EXPECT_EQ(got.TransferSyntax, ExplicitLittle);
  EXPECT_EQ(SplitPart10(got.File).transferSyntax, ExplicitLittle);
  // The meta group is written anew by the provider, so files are compared by their data sets,
  // which must be the sender's bytes unchanged.
  EXPECT_EQ(SplitPart10(got.File).dataSet, SplitPart10(file).dataSet);

  // Big endian, offered alone by the store sender, is filed in big endian.
  auto conv = runCommand("dcmconv +tb " + (dir.path() / "one.dcm").string() + " " + (dir.path() / "big.dcm").string() + " 2>&1");
  ASSERT_EQ(conv.status, 0) << conv.out;
  std::string big = readFile(dir.path() / "big.dcm");
  // Send offers just the syntax of the file, so the provider has to accept big endian for this
  // store to succeed.
  Sent sent = Send(s.address(), "XRAY1", "SORVANTILE", std::vector{big});
  EXPECT_EQ(sent.stored, 1);
  EXPECT_FALSE(sent.error);
  filed = s.filed();
  ASSERT_EQ(filed.size(), 2u);
  EXPECT_EQ(filed[1].r.TransferSyntax, ExplicitBig);
  EXPECT_EQ(SplitPart10(filed[1].r.File).transferSyntax, ExplicitBig);
  EXPECT_EQ(SplitPart10(filed[1].r.File).dataSet, SplitPart10(big).dataSet);

  // A folder of three.
  std::filesystem::create_directory(dir.path() / "three");
  for (int i = 1; i <= 3; ++i) {
    writeFile(dir.path() / "three" / (std::to_string(i) + ".dcm"), object(kCT, "1.2.826.0.1.3680043.9.56.2." + std::to_string(i)));
  }
  auto folder = runCommand("dcmsend -aet XRAY1 -aec SORVANTILE 127.0.0.1 " + std::to_string(s.port()) +
                           " --scan-directories " + (dir.path() / "three").string() + " 2>&1");
  EXPECT_EQ(folder.status, 0) << folder.out;
  // One from storescu, one from Send and three from the folder.
  EXPECT_EQ(s.filed().size(), 5u);
}

TEST(Store, RefusesARefusedContextAndReportsFailuresAndGoesOn) {
  DicomServer s;
  // One entry is used up by each call of the callback: 1 makes it return an error, 2 makes it
  // throw, 0 lets it succeed.
  s.storeFails = {1, 2, 0};
  s.start();
  Peer p(s.port());
  // Context identifiers are 1 and 3. The first offers a single syntax that the provider does not
  // take, so it is refused while the second is accepted for the same class.
  Pairs contexts = {{std::string(kCT), "1.2.840.10008.1.2.4.100"}, {std::string(kCT), std::string(ExplicitLittle)}};
  ASSERT_EQ(p.associate(contexts).type, AssociateAC);
  std::string one = object(kCT, "1.2.3.1"), two = object(kCT, "1.2.3.2"), three = object(kCT, "1.2.3.3");

  std::string a = store(p, 1, 1, one);  // refused: JPEG 2000 only
  EXPECT_EQ(commandUS(a, 0x00000100), 0x8001);
  // The refusal comes without asking the callback. If it had been asked, it would have used up the
  // first entry of storeFails and shifted the outcomes below.
  EXPECT_EQ(commandUS(a, 0x00000900), 0x0122);
  EXPECT_TRUE(s.filed().empty());

  a = store(p, 3, 2, one);  // returns an error
  EXPECT_EQ(commandUS(a, 0x00000900), 0xA700);
  EXPECT_EQ(commandUS(a, 0x00000120), 2);
  EXPECT_EQ(parseCommand(a).sopClass, kCT);
  EXPECT_EQ(parseCommand(a).sopInstance, "1.2.3.1");
  EXPECT_EQ(commandUS(store(p, 3, 3, two), 0x00000900), 0xA700);  // throws
  EXPECT_EQ(commandUS(store(p, 3, 4, three), 0x00000900), 0x0000);
  // The fixture records failed calls as well, so the list holds three entries although one store
  // succeeded.
  ASSERT_EQ(s.filed().size(), 3u);
  EXPECT_EQ(s.filed()[2].r.SOPInstance, "1.2.3.3");
}

TEST(Store, FilesADataSetSpreadOverPDUsOnceAfterItsLastFragment) {
  DicomServer s;
  s.start();
  Peer p(s.port());
  ASSERT_EQ(p.associate(Pairs{{std::string(kCT), std::string(ExplicitLittle)}}).type, AssociateAC);
  std::string file = object(kCT, "1.2.3.9", ExplicitLittle, 600);
  std::string ds(SplitPart10(file).dataSet);
  // The division rounds down; the last fragment runs to the end of the data set and carries the
  // remainder.
  std::size_t third = ds.size() / 3;
  // Three PDVs share this PDU, the whole command and two fragments with no last bit, so the
  // provider must walk through all the items and then keep the data set open.
  p.send(PData, pdv(1, 3, storeCommand(kCT, "1.2.3.9", 5)) + pdv(1, 0, ds.substr(0, third)) +
                    pdv(1, 0, ds.substr(third, third)));
  // Gives the provider time to file too early, which the next check would then catch.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(s.filed().empty());
  p.send(PData, pdv(1, 2, ds.substr(2 * third)));
  EXPECT_EQ(commandUS(p.answer(), 0x00000900), 0x0000);
  ASSERT_EQ(s.filed().size(), 1u);
  EXPECT_EQ(SplitPart10(s.filed()[0].r.File).dataSet, ds);
}

// A worklist answer for one patient, explicit little endian.
std::string entry(const std::string& name) {
  std::vector<Elem> e = {Elem(0x00100010, "PN", name), Elem(0x00100020, "LO", std::string("P-1")),
                         Elem(0x00400100, "SQ", std::vector<dicomenc::Item>{{Elem(0x00080060, "CS", std::string("CR"))}})};
  return dicomenc::Encode(e, true);
}

TEST(Worklist, AnswersFindscuWithTheCallbacksEntries) {
  DicomServer s;
  s.answers = {entry("Rao^Asha"), entry("Das^Mitra"), entry("Sen^Ira")};
  s.start();
  sv::test::TempDir dir("sv-dicom-find");
  auto r = runCommand("findscu -W -X -od " + dir.path().string() +
                      " -aet XRAY1 -aec SORVANTILE -k PatientName=* -k ScheduledProcedureStepSequence[0].Modality=CR"
                      " 127.0.0.1 " + std::to_string(s.port()) + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  // findscu writes one numbered file for each pending answer; the absence of a fourth, checked
  // below, proves that nothing beyond the three entries was sent.
  for (const char* f : {"rsp0001.dcm", "rsp0002.dcm", "rsp0003.dcm"}) {
    auto dump = runCommand("dcmdump " + (dir.path() / f).string() + " 2>&1");
    EXPECT_NE(dump.out.find("(0008,0060) CS [CR]"), std::string::npos) << f << dump.out;
  }
  EXPECT_NE(runCommand("dcmdump " + (dir.path() / "rsp0002.dcm").string()).out.find("Das^Mitra"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "rsp0004.dcm"));
  auto q = s.queried();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].callingAE, "XRAY1");
  EXPECT_EQ(q[0].transferSyntax, ExplicitLittle);
  EXPECT_NE(q[0].identifier.find("CR"), std::string::npos);
}

// Sends a C-FIND of an identifier on the context; the answers' command sets and data sets in order.
std::vector<std::string> find(Peer& p, std::uint8_t ctx, std::string_view identifier) {
  // Command and identifier travel in one PDU. The message identifier is 9, which the answers have
  // to repeat.
  p.send(PData, pdv(ctx, 3, simpleCommand(WorklistClass, 0x0020, 9, 0x0000)) + pdv(ctx, 2, identifier));
  std::vector<std::string> out;
  for (;;) {
    out.push_back(p.answer());
    // Each pending status, 0xFF00, is followed by a data set, which is read next; any other status
    // ends the list. For n entries that makes 2n + 1 strings. An answer that is no P-DATA reads as
    // 0xFFFF and ends the loop too.
    if (commandUS(out.back(), 0x00000900) != 0xFF00) return out;
    out.push_back(p.answer());
  }
}

TEST(Worklist, SendsPendingAnswersThenTheFinalStatus) {
  const Pairs contexts = {{std::string(WorklistClass), std::string(ExplicitLittle)},
                          {std::string(kCT), std::string(ExplicitLittle)}};
  std::string id = dicomenc::Encode(std::vector{Elem(0x00100010, "PN", std::string("*"))}, true);
  DicomServer s;
  s.answers = {entry("Rao^Asha"), entry("Das^Mitra"), entry("Sen^Ira")};
  s.start();
  Peer p(s.port());
  ASSERT_EQ(p.associate(contexts).type, AssociateAC);
  auto got = find(p, 1, id);
  // Three entries give three pairs of command and data set, plus the final command.
  ASSERT_EQ(got.size(), 7u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(commandUS(got[2 * i], 0x00000100), 0x8020);
    EXPECT_EQ(commandUS(got[2 * i], 0x00000800), 0x0000);
    EXPECT_EQ(commandUS(got[2 * i], 0x00000120), 9);
    // The entry goes out byte for byte, since it is already encoded in the syntax of the context.
    EXPECT_EQ(got[2 * i + 1], s.answers[i]);
  }
  EXPECT_EQ(commandUS(got[6], 0x00000900), 0x0000);
  // The final answer announces no data set, unlike the pending ones with 0x0000.
  EXPECT_EQ(commandUS(got[6], 0x00000800), 0x0101);
  EXPECT_EQ(s.queried().at(0).identifier, id);

  // On a storage context: one final answer, the callback not asked.
  got = find(p, 3, id);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(commandUS(got[0], 0x00000900), 0xA900);
  EXPECT_EQ(s.queried().size(), 1u);
}

TEST(Worklist, RefusesWhenTheCallbackFailsOrIsAbsent) {
  const Pairs contexts = {{std::string(WorklistClass), std::string(ExplicitLittle)}};
  std::string id = dicomenc::Encode(std::vector{Elem(0x00100010, "PN", std::string("*"))}, true);
  struct Case {
    bool fails, absent;
    std::uint16_t status;
  };
  // A callback that fails gives 0xC000, and no callback at all gives 0xA900, the status a query on
  // a storage context gets. Neither sends a pending answer first.
  for (Case c : {Case{true, false, 0xC000}, Case{false, true, 0xA900}}) {
    DicomServer s;
    s.answers = {entry("Rao^Asha")};
    s.worklistFails = c.fails;
    if (c.absent) s.server.Worklist = nullptr;
    s.start();
    Peer p(s.port());
    ASSERT_EQ(p.associate(contexts).type, AssociateAC);
    auto got = find(p, 1, id);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(commandUS(got[0], 0x00000900), c.status);
  }
}

TEST(Other, AnswersUnrecognisedAndDropsTheirDataSets) {
  const Pairs contexts = {{std::string(VerificationClass), std::string(ImplicitLittle)},
                          {std::string(kCT), std::string(ExplicitLittle)},
                          {std::string(WorklistClass), std::string(ExplicitLittle)}};
  DicomServer s;
  s.start();
  Peer p(s.port());
  ASSERT_EQ(p.associate(contexts).type, AssociateAC);
  std::string id = dicomenc::Encode(std::vector{Elem(0x00100010, "PN", std::string("Rao^Asha"))}, true);

  // A C-MOVE without a data set, then a C-GET with its identifier, each answered at once.
  p.send(PData, pdv(1, 3, simpleCommand(kCT, 0x0021, 11, 0x0101)));
  std::string a = p.answer();
  // The answer repeats the unknown command's field with the top bit set, so the peer can match it
  // to its request.
  EXPECT_EQ(commandUS(a, 0x00000100), 0x8021);
  EXPECT_EQ(commandUS(a, 0x00000900), 0x0211);
  EXPECT_EQ(commandUS(a, 0x00000120), 11);
  p.send(PData, pdv(3, 3, simpleCommand(kCT, 0x0010, 12, 0x0000)));
  // The answer is read before the identifier is sent: the provider must not wait for a data set
  // that it is going to drop.
  a = p.answer();
  EXPECT_EQ(commandUS(a, 0x00000100), 0x8010);
  EXPECT_EQ(commandUS(a, 0x00000900), 0x0211);
  p.send(PData, pdv(3, 2, id));  // the C-GET's identifier

  // The next C-STORE on that context is filed with its own data set only.
  std::string file = object(kCT, "1.2.3.7");
  EXPECT_EQ(commandUS(store(p, 3, 13, file), 0x00000900), 0x0000);
  ASSERT_EQ(s.filed().size(), 1u);
  // Had the identifier been kept, it would stand in front of this data set or be filed in its
  // place.
  EXPECT_EQ(SplitPart10(s.filed()[0].r.File).dataSet, SplitPart10(file).dataSet);

  // A command without a data set drops nothing: the C-STORE after it is filed.
  p.send(PData, pdv(3, 3, simpleCommand(kCT, 0x0021, 16, 0x0101)));
  EXPECT_EQ(commandUS(p.answer(), 0x00000900), 0x0211);
  EXPECT_EQ(commandUS(store(p, 3, 17, file), 0x00000900), 0x0000);
  // If the provider had begun dropping after a command that announced no data set, this store
  // would have lost its own.
  EXPECT_EQ(s.filed().size(), 2u);

  // A cancel after the final answer of a query.
  s.answers.clear();
  // With no entries left, the query gets its final answer alone, so the cancel below arrives when
  // nothing is running and is answered like an unknown command.
  auto got = find(p, 5, id);
  ASSERT_EQ(got.size(), 1u);
  p.send(PData, pdv(5, 3, simpleCommand(WorklistClass, 0x0FFF, 14, 0x0101)));
  a = p.answer();
  EXPECT_EQ(commandUS(a, 0x00000100), 0x8FFF);
  EXPECT_EQ(commandUS(a, 0x00000900), 0x0211);

  // A request for a new association inside this one is ignored; the echo after it is answered.
  p.send(AssociateRQ, associateRQ("SORVANTILE", "XRAY1", contexts));
  // The next PDU read is the echo's answer, which shows that nothing was sent in reply to the
  // second request.
  p.send(PData, pdv(1, 3, simpleCommand(VerificationClass, 0x0030, 15, 0x0101)));
  a = p.answer();
  EXPECT_EQ(commandUS(a, 0x00000100), 0x8030);
  EXPECT_EQ(commandUS(a, 0x00000120), 15);
}

// DCMTK's retrieve tools offer query/retrieve contexts only (getscu adds storage ones): the
// association is accepted, those contexts are refused as abstract syntax not supported, and the
// tools stop there without sending a command.
TEST(Other, DCMTKsMoveAndGetAreRefusedAtTheirContextsAndTheNodeGoesOn) {
  DicomServer s;
  s.start();
  // The -d switch makes the tools print the association as they received it, and the checks below
  // read that text.
  const std::string keys = " -d -aet XRAY1 -aec SORVANTILE -k QueryRetrieveLevel=STUDY -k StudyInstanceUID=1.2";
  struct Case {
    std::string line;
    std::vector<std::string> models;  // the query/retrieve contexts the tool offers
    std::string stop;                 // how the tool gives up
  };
  const Case cases[] = {
      {"movescu -S -aem XRAY1" + keys,
       {"FINDStudyRootQueryRetrieveInformationModel", "MOVEStudyRootQueryRetrieveInformationModel"},
       "F: No Acceptable Presentation Contexts"},
      {"getscu -S" + keys, {"GETStudyRootQueryRetrieveInformationModel"}, "F: No adequate Presentation Contexts for sending C-GET"},
  };
  for (const Case& c : cases) {
    std::string out = runCommand(tool(s, c.line)).out;
    // The request is printed with the same class names, so the search starts at the provider's
    // answer.
    auto answer = out.find("BEGIN A-ASSOCIATE-AC");
    ASSERT_NE(answer, std::string::npos) << c.line << "\n" << out;
    for (const auto& m : c.models) {
      // The answer's context line comes just before its abstract syntax.
      auto at = out.find("Abstract Syntax: =" + m, answer);
      ASSERT_NE(at, std::string::npos) << m;
      auto line = out.rfind("Context ID:", at);
      // The text between the context's line and its class name holds the result given for that
      // context.
      EXPECT_EQ(out.substr(line, at - line).find("(Abstract Syntax Not Supported)") != std::string::npos, true)
          << m << ": " << out.substr(line, at - line);
    }
    EXPECT_NE(out.find(c.stop), std::string::npos) << c.line << "\n" << out;
  }
  // One association for each tool and no command after it, as a command would have been counted
  // too.
  EXPECT_EQ(s.heardOf().size(), 2u);  // both associations were accepted
  EXPECT_TRUE(s.filed().empty());
  EXPECT_EQ(runCommand(tool(s, "echoscu -aet XRAY1 -aec SORVANTILE")).status, 0);
}

// DCMTK's own service user, on a context the provider accepts, reads 0x0211 as the answer to a
// retrieve; its identifier joins nothing and the association serves an echo and a store after it.
TEST(Other, DCMTKsServiceUserGetsUnrecognisedForARetrieveOnAnAcceptedContext) {
  for (bool get : {false, true}) {
    DicomServer s;
    s.start();
    sv::test::TempDir dir("sv-dcmtk-peer");
    std::string file = object(kCT, "1.2.3.9");
    std::ofstream(dir.file("peer.dcm"), std::ios::binary) << file;
    test::DcmtkRetrieve r = test::dcmtkRetrieve(s.port(), get, dir.file("peer.dcm"));
    // Asserted first because the statuses below mean nothing if a step failed before them.
    ASSERT_EQ(r.error, "") << (get ? "C-GET" : "C-MOVE");
    EXPECT_EQ(r.status, 0x0211u);
    EXPECT_EQ(r.echoStatus, 0x0000u);
    EXPECT_EQ(r.storeStatus, 0x0000u);
    auto filed = s.filed();
    // One object: the identifier sent with the retrieve was not taken for something to store.
    ASSERT_EQ(filed.size(), 1u);
    EXPECT_EQ(filed[0].r.SOPInstance, "1.2.3.9");
    EXPECT_EQ(SplitPart10(filed[0].r.File).dataSet, SplitPart10(file).dataSet);
  }
}

// How an association ended for the peer: the PDU it got, or "closed" without one.
std::string ending(Peer& p) {
  try {
    PDU pdu = p.next();
    // The type is written in decimal before the body, so an abort reads "7:" and its four bytes. A
    // timeout yields its own text and so matches neither kind of ending.
    return std::to_string(pdu.type) + ":" + pdu.body;
  } catch (const Error& e) {
    return e.message() == Error(ErrClosed).message() ? "closed" : e.message();
  }
}

TEST(Breakage, EachEndsItsOwnAssociationOnly) {
  const Pairs contexts = {{std::string(kCT), std::string(ExplicitLittle)}};
  DicomServer s;
  s.start();
  std::string header = hex("04 00 04 00 00 01");  // a P-DATA-TF declaring 67,108,865 bytes
  std::string big(Server::MaxCommand + 1, '\0');
  struct Case {
    const char* name;
    bool associate;
    std::string bytes;
    std::string ends;
  };
  std::string pduHead = hex("04 00 00 00 00 06");
  // A PDV length must be at least 2 for context and control, and must fit its PDU: a PDU of 8
  // leaves 4 after the length field, not 9. A request has 68 fixed bytes before its items, so 67
  // cannot be one. Some breaches are answered with an abort, while an oversized PDU and a release
  // without an association just lose the connection.
  const Case cases[] = {
      {"a PDV length of 1", true, pduHead + hex("00 00 00 01 01 03"), "7:" + abortBody(2, 0)},
      {"a PDV past its PDU", true, hex("04 00 00 00 00 08") + hex("00 00 00 09 01 03 00 00"), "7:" + abortBody(2, 0)},
      {"a request of 67 bytes", false, hex("01 00 00 00 00 43") + std::string(67, 'A'), "7:" + abortBody(0, 0)},
      {"a request over 64 KiB", false, hex("01 00 00 01 00 01") + std::string(65537, 'A'), "7:" + abortBody(0, 0)},
      {"a command over 64 KiB", true, hex("04 00 00 01 00 0C") + pdv(1, 1, big) + pdv(1, 3, "xxxxxx"), "7:" + abortBody(2, 0)},
      {"67,108,865 bytes declared", true, header, "closed"},
      {"a release first", false, hex("05 00 00 00 00 04 00 00 00 00"), "closed"},
  };
  // Stays open through all the cases and stores once in each, so damage that spreads beyond the
  // broken association shows up at once.
  Peer keeper(s.port());
  ASSERT_EQ(keeper.associate(contexts).type, AssociateAC);
  std::uint16_t id = 1;
  for (const Case& c : cases) {
    Peer p(s.port());
    if (c.associate) {
      ASSERT_EQ(p.associate(contexts).type, AssociateAC) << c.name;
    }
    p.raw(c.bytes);
    // The other association stores meanwhile.
    std::string file = object(kCT, "1.2.3." + std::to_string(id));
    // The identifier grows with every case, which gives each store a message number and an
    // instance of its own.
    EXPECT_EQ(commandUS(store(keeper, 1, id++, file), 0x00000900), 0x0000) << c.name;
    EXPECT_EQ(ending(p), c.ends) << c.name;
    if (c.ends != "closed") {
      // An abort must be the last thing sent, with the connection closed behind it.
      EXPECT_TRUE(p.closedQuietly()) << c.name;
    }
  }
  // One object from the keeper for each case, and none from the broken associations.
  EXPECT_EQ(s.filed().size(), std::size(cases));
}

TEST(Breakage, ASilentPeerLosesItsAssociationAtTheDeadline) {
  DicomServer s;
  // Far below the 60 seconds that FdConn waits by itself, so an ending of "closed" can only come
  // from the provider's side.
  s.server.Deadline = std::chrono::milliseconds(300);
  s.start();
  Peer p(s.port());
  ASSERT_EQ(p.associate(kEcho).type, AssociateAC);
  EXPECT_EQ(ending(p), "closed");
  EXPECT_EQ(runCommand(tool(s, "echoscu -aet XRAY1 -aec SORVANTILE")).status, 0);
}

// Sends a C-STORE of an object whose pixel data is `pixels` bytes, in P-DATA-TFs of one megabyte;
// returns the sum of the Part 10 object the provider should file.
std::uint64_t storeLarge(Peer& p, std::uint16_t id, const std::string& inst, std::uint64_t pixels) {
  std::string ds = dicomenc::Encode(std::vector{Elem(0x00080016, "UI", std::string(kCT)), Elem(0x00080018, "UI", inst)}, true);
  // The pixel element's header is written by hand, with tag, VR, two reserved bytes and a
  // little-endian length, so that the value can follow in chunks instead of being built whole in
  // memory.
  ds += hex("E0 7F 10 00") + "OB" + hex("00 00");
  for (int i = 0; i < 4; ++i) ds.push_back(static_cast<char>(pixels >> (8 * i)));
  DicomServer::Sum sum;
  // The sum covers the header of an empty Part 10 file and then the data set as it is sent, which
  // equals the sum over the filed object as long as Sum does not depend on where the pieces are
  // cut.
  sum.add(dicomenc::Part10(kCT, inst, ExplicitLittle, ""));
  sum.add(ds);
  p.send(PData, pdv(1, 3, storeCommand(kCT, inst, id)) + pdv(1, 0, ds));
  std::string chunk(1 << 20, '\0');
  // The pattern depends on the message identifier, so objects with neighbouring identifiers differ
  // in content and a mix-up between them changes the sums.
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 7 + id);
  for (std::uint64_t left = pixels; left > 0;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    left -= n;
    std::string_view part(chunk.data(), n);
    sum.add(part);
    p.send(PData, pdv(1, left == 0 ? 2 : 0, part));
  }
  return sum.h;
}

std::uint64_t statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // The field is passed with its colon, as in "VmRSS:". stoull skips the blanks before the
    // number and stops at the unit, kB. A missing field gives 0.
    if (line.starts_with(field)) return std::stoull(line.substr(std::strlen(field)));
  }
  return 0;
}

bool emptyDir(const std::filesystem::path& dir) { return std::filesystem::is_empty(dir); }

// A CT object whose pixel data is `pixels` bytes, written in pieces; returns the file's sum.
std::uint64_t writeLarge(const std::filesystem::path& path, const std::string& inst, std::uint64_t pixels) {
  // Part10 gets the two leading elements as the data set, and the pixel element is appended behind
  // them, so the file is valid without ever being whole in memory.
  std::string head = dicomenc::Part10(kCT, inst, ExplicitLittle,
                                      dicomenc::Encode(std::vector{Elem(0x00080016, "UI", std::string(kCT)),
                                                                   Elem(0x00080018, "UI", inst)},
                                                       true));
  head += hex("E0 7F 10 00") + "OB" + hex("00 00");
  for (int i = 0; i < 4; ++i) head.push_back(static_cast<char>(pixels >> (8 * i)));
  DicomServer::Sum sum;
  std::ofstream out(path, std::ios::binary);
  out << head;
  sum.add(head);
  std::string chunk(1 << 20, '\0');
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 7);
  for (std::uint64_t left = pixels; left > 0;) {
    std::string_view part(chunk.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size())));
    out << part;
    sum.add(part);
    left -= part.size();
  }
  return sum.h;
}

// Twenty machines (storescu, each in its own process) store an object past the memory limit at
// once. Every association may keep 32 MiB in memory, so twenty would hold 640 MiB; together they
// keep at most the shared limit and the rest goes to their files. The objects are 100 MiB here;
// SV_DICOM_BOUNDS_MIB=600 gives the full-size run (12 GB through the temporary folder).
TEST(Bounds, LargeObjectsArriveThroughTemporaryFilesInBoundedMemory) {
  constexpr int kPeers = 20;
  const char* mib = std::getenv("SV_DICOM_BOUNDS_MIB");
  // The value is in MiB; without the variable, 100 << 20 makes 104,857,600 bytes.
  const std::uint64_t pixels = (mib ? std::stoull(mib) : 100) << 20;
  sv::test::TempDir dir("sv-dicom-large");
  const std::string inst = "1.2.3.100";
  const std::uint64_t sum = writeLarge(dir.path() / "large.dcm", inst, pixels);
  DicomServer s;
  // The fixture lives in this process, so objects it kept would count in the memory measured
  // below; the sums are compared instead.
  s.keepBytes = false;
  s.start();
  std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak
  // Read before the senders start, so that the difference leaves out what the process already
  // held.
  std::uint64_t before = statusKiB("VmRSS:");
  // Sized in advance: each thread writes its own element, so no lock is needed and nothing moves.
  std::vector<sv::test::CommandOutput> runs(kPeers);
  std::vector<std::thread> peers;
  for (int i = 0; i < kPeers; ++i)
    peers.emplace_back([&, i] { runs[i] = runCommand(tool(s, "storescu -aet XRAY1 -aec SORVANTILE") + " " + (dir.path() / "large.dcm").string()); });
  for (auto& t : peers) t.join();
  // Both values are in KiB. Twenty associations with 32 MiB each would come to about 671 million
  // bytes, well over this bound.
  EXPECT_LT((statusKiB("VmHWM:") - before) * 1024, 300'000'000u) << "peak";
  for (const auto& r : runs) EXPECT_EQ(r.status, 0) << r.out;
  auto filed = s.filed();
  ASSERT_EQ(filed.size(), std::size_t{kPeers});
  for (const auto& f : filed) {
    EXPECT_TRUE(f.fromFile);
    EXPECT_EQ(f.r.SOPInstance, inst);
    EXPECT_EQ(f.sum, sum);
  }
  // The files must be gone once the callbacks have returned, not just when the server ends.
  EXPECT_TRUE(emptyDir(s.temp.path()));
}

// Past the shared limit even an object under the per-object limit goes to its file: objects
// arrive one after another, each held in memory by a Store that waits for all of them.
TEST(Bounds, ObjectsPastTheSharedLimitGoToTheirFilesEarly) {
  const Pairs contexts = {{std::string(kCT), std::string(ExplicitLittle)}};
  constexpr std::uint64_t kPixels = Server::InMemory - (1 << 20);  // each fits the per-object limit
  // kFit is the number of whole objects that the shared limit holds; two more make sure that it is
  // passed.
  constexpr int kFit = Server::AllInMemory / kPixels, kPeers = kFit + 2;
  DicomServer s;
  s.keepBytes = false;
  std::atomic<int> arrived{0};
  // Kept so that the fixture still records the object after the wait has been put in front.
  auto store = s.server.Store;
  s.server.Store = [&](Received& r) {
    ++arrived;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Holding every object until the last has arrived keeps them in memory together. The time
    // limit lets the test fail instead of hanging when a peer never gets through.
    while (arrived < kPeers && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return store(r);
  };
  s.start();
  std::vector<std::uint64_t> sums(kPeers);
  std::vector<std::string> failures(kPeers);
  std::vector<std::thread> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.emplace_back([&, i] {
      // An exception that left the thread would end the whole test program, so its text is kept
      // and checked after the join.
      try {
        Peer p(s.port());
        if (p.associate(contexts).type != AssociateAC) return;
        sums[i] = storeLarge(p, static_cast<std::uint16_t>(i + 1), "1.2.3.100." + std::to_string(i), kPixels);
        p.answer();
      } catch (const std::exception& e) {
        failures[i] = e.what();
      }
    });
    // The next peer starts only when this one's object has reached the callback. That fixes the
    // order of arrival, on which the check of who went to a file depends.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         arrived <= i && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (auto& t : peers) t.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
  auto filed = s.filed();
  ASSERT_EQ(filed.size(), std::size_t{kPeers});
  for (const auto& f : filed) {
    // The callbacks finish in no fixed order, so the index is taken from the instance, behind the
    // ten characters of "1.2.3.100.".
    int i = std::stoi(f.r.SOPInstance.substr(10));
    EXPECT_EQ(f.fromFile, i >= kFit) << i;
    EXPECT_EQ(f.sum, sums[i]) << i;
  }
  EXPECT_TRUE(emptyDir(s.temp.path()));
}

// Associations that stay open after storing hold nothing of their objects, whether an object
// was kept in memory or went on in its file.
TEST(Bounds, AnAssociationHoldsNothingOfAnObjectOnceItIsAnswered) {
  const Pairs contexts = {{std::string(kCT), std::string(ExplicitLittle)}};
  // With 32 MiB for each object, these are 31 MiB, which stays in memory, and 40 MiB, which moves
  // to a file.
  for (std::uint64_t pixels : {Server::InMemory - (1 << 20), Server::InMemory + (8 << 20)}) {
    DicomServer s;
    s.keepBytes = false;
    s.start();
    // Signed, because resident memory may also shrink and the difference then falls below zero.
    auto before = static_cast<std::int64_t>(statusKiB("VmRSS:"));
    // Holding the peers keeps their associations open, so memory freed only when an association
    // ends would still be counted.
    std::vector<std::unique_ptr<Peer>> open;
    for (int i = 0; i < 4; ++i) {
      open.push_back(std::make_unique<Peer>(s.port()));
      ASSERT_EQ(open.back()->associate(contexts).type, AssociateAC);
      storeLarge(*open.back(), 1, "1.2.3." + std::to_string(i), pixels);
      ASSERT_EQ(commandUS(open.back()->answer(), 0x00000900), 0x0000);
    }
    ASSERT_EQ(s.filed().size(), 4u);
    EXPECT_EQ(s.filed()[0].fromFile, pixels > Server::InMemory);
    // Held, the four would keep 124 MiB or more.
    EXPECT_LT(static_cast<std::int64_t>(statusKiB("VmRSS:")) - before, 40 << 10) << pixels;
  }
}

TEST(Bounds, AnObjectPastAGigabyteIsReadButNotKept) {
  const Pairs contexts = {{std::string(kCT), std::string(ExplicitLittle)}};
  DicomServer s;
  s.keepBytes = false;
  s.start();
  Peer p(s.port());
  ASSERT_EQ(p.associate(contexts).type, AssociateAC);
  // 1100 MiB is past 1024. All of it is sent before the answer is read, so the provider must go on
  // reading after it has given up keeping the object.
  storeLarge(p, 1, "1.2.3.1", 1100ull << 20);
  EXPECT_EQ(commandUS(p.answer(), 0x00000900), 0xA700);
  EXPECT_TRUE(s.filed().empty());
  EXPECT_TRUE(emptyDir(s.temp.path()));
  // The same association then files an object of 40 MiB with the right sum, so nothing of the
  // dropped one is carried over.
  std::uint64_t sum = storeLarge(p, 2, "1.2.3.2", 40ull << 20);
  EXPECT_EQ(commandUS(p.answer(), 0x00000900), 0x0000);
  ASSERT_EQ(s.filed().size(), 1u);
  EXPECT_EQ(s.filed()[0].sum, sum);
  EXPECT_TRUE(emptyDir(s.temp.path()));
}

TEST(Bounds, AStoreThatFailsLeavesNoTemporaryFile) {
  const Pairs contexts = {{std::string(kCT), std::string(ExplicitLittle)}};
  DicomServer s;
  s.keepBytes = false;
  s.storeFails = {2};
  s.start();
  Peer p(s.port());
  ASSERT_EQ(p.associate(contexts).type, AssociateAC);
  storeLarge(p, 1, "1.2.3.1", 40ull << 20);
  EXPECT_EQ(commandUS(p.answer(), 0x00000900), 0xA700);
  ASSERT_EQ(s.filed().size(), 1u);
  // Confirms that a file was in use when the callback threw; without that the empty folder below
  // would prove nothing.
  EXPECT_TRUE(s.filed()[0].fromFile);
  EXPECT_TRUE(emptyDir(s.temp.path()));
  // A peer that goes away in the middle of a large object leaves nothing either.
  {
    Peer q(s.port());
    ASSERT_EQ(q.associate(contexts).type, AssociateAC);
    // The last bit is not set, so the provider is still waiting for more of the object when the
    // end of this block closes the connection.
    q.send(PData, pdv(1, 3, storeCommand(kCT, "1.2.3.3", 1)) + pdv(1, 0, std::string(40 << 20, 'x')));
  }
  EXPECT_EQ(runCommand(tool(s, "echoscu -aet XRAY1 -aec SORVANTILE")).status, 0);
  // The provider notices the lost peer on its own time, so the folder is checked a little later.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(emptyDir(s.temp.path()));
}

TEST(Bounds, AnIdentifierPastAMegabyteIsUnableToProcess) {
  DicomServer s;
  s.answers = {entry("Rao^Asha")};
  s.start();
  Peer p(s.port());
  ASSERT_EQ(p.associate(Pairs{{std::string(WorklistClass), std::string(ExplicitLittle)}}).type, AssociateAC);
  auto got = find(p, 1, std::string(2 << 20, 'x'));
  ASSERT_EQ(got.size(), 1u);
  // Two MiB are read to the end and then answered as a failed query, without the callback being
  // asked.
  EXPECT_EQ(commandUS(got[0], 0x00000900), 0xC000);
  EXPECT_TRUE(s.queried().empty());
}

TEST(Bounds, TheThirtyThirdConnectionIsClosedAtOnce) {
  DicomServer s;
  s.start();
  std::vector<std::unique_ptr<Peer>> held;
  for (std::size_t i = 0; i < Server::MaxAssociations; ++i) {
    held.push_back(std::make_unique<Peer>(s.port()));
    ASSERT_EQ(held.back()->associate(kEcho).type, AssociateAC);
  }
  Peer extra(s.port());
  // This peer has sent nothing, so the close comes from the count of connections and not from a
  // request.
  EXPECT_EQ(ending(extra), "closed");
  held.pop_back();
  // The freed place becomes available once the provider has seen the close, which the echo below
  // depends on.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(runCommand(tool(s, "echoscu -aet XRAY1 -aec SORVANTILE")).status, 0);
}

}  // namespace
}  // namespace sv::dicomnet
