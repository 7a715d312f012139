// The line conversation with an analyser, byte for byte: the E1381 receiver and sender, MLLP
// blocks, the bounds; and the serial settings.
#include "analyser/conversation.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "analyser/message.hpp"
#include "analyser/serial.hpp"

namespace sv::analyser {
namespace {

using namespace std::string_literals;

// A conversation whose handler records every call and answers with `replies`.
struct Line {
  // The handler captures this, so a Line must stay where it was built: a copy or a move would
  // leave the handler recording into the old object. It returns the same replies for every message
  // it is given.
  explicit Line(std::string protocol, std::vector<std::string> answer = {})
      : replies(std::move(answer)),
        talk(std::move(protocol), "10.0.0.7:4100", [this](std::string_view m, std::string_view peer) {
          calls.emplace_back(m);
          EXPECT_EQ(peer, "10.0.0.7:4100");
          return replies;
        }) {}
  std::vector<std::string> replies;
  std::vector<std::string> calls;
  Conversation talk;
};

// Takes only the first frame, so it suits short records; a long one is split into several, as the
// 300-character record below shows.
std::string frame(int n, std::string_view record) { return FrameASTM(n, record)[0]; }

TEST(AnalyserConversation, ASTMFramesAndLines) {
  Line line("astm");
  const auto f1 = frame(1, "H|\\^&"), f2 = frame(2, "R|1|^^^GLU|5.2"), f3 = frame(3, "L|1|N");
  EXPECT_EQ(line.talk.receive("\x05"), "\x06");
  // Two frames arriving in one read are acknowledged one by one, in a single answer.
  EXPECT_EQ(line.talk.receive(f1 + f2), "\x06\x06");
  auto bad = f3;
  // A frame ends with two checksum digits, CR and LF, so size - 3 is the second digit. Choosing
  // between '0' and '1' makes sure that the digit really changes.
  bad[bad.size() - 3] = bad[bad.size() - 3] == '0' ? '1' : '0';  // a checksum digit off
  EXPECT_EQ(line.talk.receive(bad), "\x15");
  EXPECT_EQ(line.talk.receive(f3), "\x06");  // repeated correctly
  EXPECT_EQ(line.talk.receive("\x04"), "");
  ASSERT_EQ(line.calls.size(), 1u);
  // The handler gets the frames as they came, without ENQ and EOT and without the refused copy of
  // frame 3.
  EXPECT_EQ(line.calls[0], f1 + f2 + f3);
  EXPECT_EQ(unframe(line.calls[0]).size(), 3u);

  // Plain lines: an ACK per LF, one message at EOT.
  EXPECT_EQ(line.talk.receive("\x05H|\\^&\r\nR|1|^^^GLU|5\r\nL|1|N\r\n"), "\x06\x06\x06\x06");
  EXPECT_EQ(line.talk.receive("\x04\x04"), "");  // a second EOT has nothing to hand over
  ASSERT_EQ(line.calls.size(), 2u);
  EXPECT_EQ(line.calls[1], "H|\\^&\r\nR|1|^^^GLU|5\r\nL|1|N\r\n");
}

TEST(AnalyserConversation, ALineClosedMidMessage) {
  // The protocol name is matched exactly: under "ASTM" in capitals nothing is handed over. Under
  // "astm", end() hands over the frames received so far although no EOT came.
  for (const auto& [protocol, handed] : {std::pair{"astm", true}, {"", false}, {"ASTM", false}}) {
    Line line(protocol);
    line.talk.receive("\x05" + frame(1, "H|\\^&"));
    line.talk.end();
    EXPECT_EQ(line.calls.size(), handed ? 1u : 0u) << protocol;
  }
}

TEST(AnalyserConversation, RepliesWaitForEachACK) {
  Line line("astm", {"H|\\^&", "L|1|N"});
  EXPECT_EQ(line.talk.receive("\x05" "H|\\^&\r\n"), "\x06\x06");
  // EOT hands the message to the handler, whose replies turn the receiver into a sender. It opens
  // with ENQ, sends one frame for each ACK, and closes with EOT after the ACK to the last frame.
  EXPECT_EQ(line.talk.receive("\x04"), "\x05");
  EXPECT_EQ(line.talk.receive("x\x06"), frame(1, "H|\\^&"));  // other bytes are passed over
  EXPECT_EQ(line.talk.receive("\x06"), frame(2, "L|1|N"));
  EXPECT_EQ(line.talk.receive("\x06"), "\x04");
  EXPECT_EQ(line.talk.receive("\x06"), "");  // the transmission is over

  Line refused("astm", {"H|\\^&", "L|1|N"});
  // A whole message in one call leaves the conversation waiting for the answer to its own ENQ; the
  // cases below start the same way.
  refused.talk.receive("\x05H|\r\n\x04");
  EXPECT_EQ(refused.talk.receive("\x15"), "");      // NAK to the ENQ: nothing, not even EOT
  EXPECT_EQ(refused.talk.receive("\x05"), "\x06");  // and reading goes on

  Line cut("astm", {"H|\\^&", "L|1|N"});
  cut.talk.receive("\x05H|\r\n\x04");
  EXPECT_EQ(cut.talk.receive("\x06"), frame(1, "H|\\^&"));
  EXPECT_EQ(cut.talk.receive("\x15\x06"), "");  // NAK to frame 1: no frame 2, no EOT

  // A frame holds at most 240 characters of text, so 300 need two frames.
  const std::string long_(300, 'R');
  Line big("astm", {long_});
  big.talk.receive("\x05H|\r\n\x04");
  const auto frames = FrameASTM(1, long_);
  EXPECT_EQ(big.talk.receive("\x06"), frames[0]);
  // Counted from the end: LF, CR, two checksum digits, then the closing byte. ETB there says that
  // the record goes on in the next frame.
  EXPECT_EQ(frames[0][frames[0].size() - 5], ETB);
  EXPECT_EQ(big.talk.receive("\x06"), frames[1]);
  EXPECT_EQ(big.talk.receive("\x06"), "\x04");

  Line broken("astm", {"H|\\^&"});
  broken.talk.receive("\x05H|\r\n\x04");
  // After a failed write the waiting replies are given up, so a late ACK brings no frame.
  broken.talk.writeFailed();
  EXPECT_EQ(broken.talk.receive("\x06"), "");
}

TEST(AnalyserConversation, HL7Blocks) {
  const auto oru = "MSH|^~\\&|A|B|||||ORU^R01|C1|P|2.3.1\rOBX|1|NM|GLU||5\r"s;
  Line line("hl7");
  // Bytes before VT are passed over, and a handler without replies leaves the plain
  // acknowledgement as the answer.
  EXPECT_EQ(line.talk.receive("junk\x0b" + oru + "\x1c\r"), Ack(oru));
  ASSERT_EQ(line.calls.size(), 1u);
  EXPECT_EQ(line.calls[0], oru);
  // Bytes after FS are dropped at the next VT.
  line.talk.receive("trailing\x0b" + oru + "\x1c");
  EXPECT_EQ(line.calls.back(), oru);

  Line answered("hl7", {"\x0bMSH|^~\\&|X\r\x1c\r", "MSH|^~\\&|Y\r"});
  // The handler's replies take the place of the acknowledgement. The first is already wrapped in
  // VT and FS CR and is not wrapped again; the second is bare and gets its wrapping here.
  EXPECT_EQ(answered.talk.receive("\x0b" + oru + "\x1c\r"), "\x0bMSH|^~\\&|X\r\x1c\r\x0bMSH|^~\\&|Y\r\x1c\r");
}

TEST(AnalyserConversation, Bounds) {
  Line line("astm");
  line.talk.receive("\x05");
  // The literals are split because a hex escape takes in every hex digit after it: "\x021" would
  // be one character. The 71,680 bytes of text bring a single NAK.
  EXPECT_EQ(line.talk.receive("\x02" "1" + std::string(70 << 10, 'x') + "\r\x03" "00\r\n"), "\x15");
  EXPECT_EQ(line.talk.receive(frame(1, "H|\\^&")), "\x06");  // the line goes on
  EXPECT_FALSE(line.talk.closed());

  Line block("hl7");
  const std::string chunk(1 << 20, 'x');
  block.talk.receive("\x0b");
  // Stops as soon as the conversation closes, so the bound on a block lies somewhere within 33
  // MiB.
  for (int i = 0; i < 33 && !block.talk.closed(); ++i) block.talk.receive(chunk);
  EXPECT_TRUE(block.talk.closed());
  EXPECT_EQ(block.talk.receive("\x1c\r"), "");
  EXPECT_TRUE(block.calls.empty());

  Line lines("astm");
  // No ENQ and no line end ever comes, so this bounds a plain line that never finishes.
  for (int i = 0; i < 33 && !lines.talk.closed(); ++i) lines.talk.receive(chunk);
  EXPECT_TRUE(lines.talk.closed());
  // Once closed, neither EOT nor the end of the line hands over the unfinished text.
  lines.talk.receive("\x04");
  lines.talk.end();
  EXPECT_TRUE(lines.calls.empty());
}

TEST(AnalyserSerial, Normalise) {
  Serial empty;
  // Unset values are filled in place, and a missing port is no reason to refuse.
  EXPECT_TRUE(Normalise(empty));
  EXPECT_EQ(empty.baud, 9600);
  EXPECT_EQ(empty.dataBits, 8);
  EXPECT_EQ(empty.parity, "none");
  EXPECT_EQ(empty.stopBits, 1);
  // Each case has one setting that is refused. "Even" fails for its capital letter alone, since
  // "even" passes below.
  for (const Serial& s : {Serial{.port = "COM3", .parity = "Even"}, Serial{.port = "COM3", .baud = 14400},
                          Serial{.port = "COM3", .dataBits = 9}, Serial{.port = "COM3", .stopBits = 3}}) {
    auto copy = s;
    EXPECT_FALSE(Normalise(copy)) << String(copy);
  }
  Serial com3{.port = " COM3 ", .baud = 19200, .dataBits = 7, .parity = "even", .stopBits = 2};
  EXPECT_TRUE(Normalise(com3));
  // Blanks around the port are gone, and 7E2 is read as seven data bits, even parity and two stop
  // bits.
  EXPECT_EQ(String(com3), "COM3 \u00b7 19200 7E2");
}

TEST(AnalyserSerial, PortsWithHardwareBehindThem) {
  namespace fs = std::filesystem;
  // The process id keeps test runs that go on at the same time out of each other's directories.
  const auto root = fs::temp_directory_path() / ("analyser-ports-" + std::to_string(::getpid()));
  fs::remove_all(root);
  EXPECT_TRUE(Ports(root).empty());  // nothing to list
  fs::create_directories(root / "sys/class/tty/ttyUSB0/device");
  fs::create_directories(root / "sys/class/tty/ttyACM1/device");
  fs::create_directories(root / "sys/class/tty/tty1");  // a console: no device behind it
  fs::create_directories(root / "dev/serial/by-id");
  // The link points to dev/ttyUSB0 under the root, which is never created: a port is listed
  // without its target being there.
  fs::create_symlink("../../ttyUSB0", root / "dev/serial/by-id/usb-FTDI_FT232R-if00-port0");
  // The paths come back without the test root and in sorted order. The USB adapter appears under
  // both its by-id name and its plain name.
  EXPECT_EQ(Ports(root), (std::vector<std::string>{"/dev/serial/by-id/usb-FTDI_FT232R-if00-port0", "/dev/ttyACM1",
                                                   "/dev/ttyUSB0"}));
  fs::remove_all(root);
}

}  // namespace
}  // namespace sv::analyser
