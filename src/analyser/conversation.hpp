#pragma once
// The line conversation with one analyser, apart from the line itself: the bytes read are given
// to `receive`, which answers with the bytes to write back. ASTM mode runs the E1381 receiver
// (ACK or NAK per frame and line, a message from ENQ to EOT) and sends the handler's reply records
// as a transmission of its own, frame by frame, each waiting for the analyser's ACK; HL7 mode takes
// each MLLP block as a message and answers every one (the handler's replies, else `Ack`). A link
// reads the line, feeds it here and writes what comes back; it never holds a lock across it.
//
// Bounds: a frame that passes 64 KiB before its LF is dropped and answered NAK at that LF; a
// message that passes 32 MiB ends the line without being handed over (`closed`).

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sv::analyser {

// Called once for every complete message with the peer it came from (a remote address, the called
// address or the serial port's name); gives the replies: records for ASTM, whole messages for HL7.
using Handler = std::function<std::vector<std::string>(std::string_view message, std::string_view peer)>;

inline constexpr std::size_t MaxFrame = 64 << 10;
inline constexpr std::size_t MaxMessage = 32 << 20;
// What the link logs (with the peer) when it closes a line for a message past MaxMessage.
inline constexpr std::string_view MessageTooLong = "an analyser message over 32 MiB; the line was closed";

class Conversation {
 public:
  // HL7 mode for the protocol "hl7" exactly, ASTM mode for any other.
  Conversation(std::string protocol, std::string peer, Handler handler);

  // Takes bytes read from the line; gives the bytes to write back, in order (empty: nothing).
  std::string receive(std::string_view bytes);
  // A write failed: a reply transmission under way stops there, as after the analyser's NAK.
  void writeFailed();
  // The read failed (the line closed, was stopped or went silent): an ASTM message collected so
  // far is handed over when the protocol is "astm" exactly (its replies are not sent); anything
  // else partial is dropped. The conversation is over.
  void end();
  // A message passed MaxMessage: the line must be closed; nothing more is read or handed over.
  bool closed() const { return closed_; }

 private:
  void astm(char c, std::string& out);
  void hl7(char c, std::string& out);
  void send(char c, std::string& out);
  // How many of the bytes, from the first, are only kept (in the frame or the message).
  std::size_t plainRun(std::string_view bytes) const;
  void keep(std::string_view run);
  bool grow(std::size_t more);

  const std::string protocol_, peer_;
  const Handler handler_;
  const bool hl7Mode_;
  bool closed_ = false;
  std::string message_;
  // ASTM receiving
  std::string frame_;
  bool inFrame_ = false, frameTooLong_ = false;
  // ASTM sending: the frames of the reply records, numbered over the transmission; sent_ of them
  // written. Sending runs while `sending_`, the analyser's bytes read as its answers.
  std::vector<std::string> frames_;
  std::size_t sent_ = 0;
  bool sending_ = false;
};

}  // namespace sv::analyser
