/*
 * Runs the line protocol as a state machine fed byte by byte, so a message may arrive split across
 * any number of reads. Bytes gather in the frame or the message until a control byte completes
 * them; the handler then gets the message, and its replies go out at once in HL7 or frame by frame
 * in ASTM. While an ASTM reply is being sent, incoming bytes count only as answers to it.
 */
#include "analyser/conversation.hpp"

#include <algorithm>
#include <utility>

#include "analyser/message.hpp"

namespace sv::analyser {

// hl7Mode_ reads the member, not the parameter, which has been moved from; this relies on
// protocol_ being declared first.
Conversation::Conversation(std::string protocol, std::string peer, Handler handler)
    : protocol_(std::move(protocol)), peer_(std::move(peer)), handler_(std::move(handler)), hl7Mode_(protocol_ == "hl7") {}

std::string Conversation::receive(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size() && !closed_) {
    // Checked anew for each byte, since an EOT can start sending, and an answer can end it, in the
    // middle of a buffer.
    if (!sending_) {
      // A run of bytes that are only kept goes in at once.
      const auto run = plainRun(bytes.substr(i));
      if (run > 0) {
        keep(bytes.substr(i, run));
        i += run;
        continue;
      }
    }
    const char c = bytes[i++];
    if (sending_)
      send(c, out);
    else if (hl7Mode_)
      hl7(c, out);
    else
      astm(c, out);
  }
  return out;
}

std::size_t Conversation::plainRun(std::string_view bytes) const {
  std::size_t n = 0;
  if (hl7Mode_) {
    while (n < bytes.size() && bytes[n] != VT && bytes[n] != FS) ++n;
  } else {
    // ENQ ends a run only outside a frame; inside one it is kept as data.
    const auto ends = [this](char c) { return c == STX || c == EOT || c == LF || (!inFrame_ && c == ENQ); };
    while (n < bytes.size() && !ends(bytes[n])) ++n;
  }
  return n;
}

void Conversation::keep(std::string_view run) {
  if (inFrame_ && !hl7Mode_) {
    // With 65,530 bytes in the frame there is room for 6, so a run of 10 keeps 6 and marks the
    // frame.
    const auto room = MaxFrame - std::min(MaxFrame, frame_.size());
    frame_.append(run.substr(0, room));
    if (run.size() > room) frameTooLong_ = true;  // the rest is not kept, and the frame is refused at its LF
  } else if (grow(run.size())) {
    message_.append(run);
  }
}

bool Conversation::grow(std::size_t more) {
  if (message_.size() + more <= MaxMessage) return true;
  closed_ = true;
  // Swapping with an empty string gives the memory back, which clear() need not do.
  std::string().swap(message_);
  std::string().swap(frame_);
  return false;
}

void Conversation::astm(char c, std::string& out) {
  if (c == STX) {
    frame_.assign(1, STX);
    inFrame_ = true;
    frameTooLong_ = false;
  } else if (c == EOT) {
    // The frame flag stays as it is: a frame cut off by EOT still ends at its LF.
    if (message_.empty()) return;
    auto message = std::exchange(message_, {});
    auto replies = handler_(message, peer_);
    if (replies.empty()) return;
    frames_.clear();
    // Counts frames, not records: if the first record takes two frames, the second starts at 3.
    int position = 1;
    for (const auto& record : replies)
      for (auto& f : FrameASTM(position, record)) {
        frames_.push_back(std::move(f));
        ++position;
      }
    sent_ = 0;
    sending_ = true;
    out += ENQ;
  } else if (inFrame_) {
    if (c != LF) return keep(std::string_view(&c, 1));
    frame_ += LF;
    inFrame_ = false;
    if (frameTooLong_ || !checksumOK(frame_)) {
      out += NAK;  // the analyser may repeat it
    } else if (grow(frame_.size())) {
      message_ += frame_;
      out += ACK;
    }
    frame_.clear();
  } else if (c == ENQ) {
    message_.clear();
    out += ACK;
  } else {
    keep(std::string_view(&c, 1));
    if (c == LF && !closed_) out += ACK;
  }
}

void Conversation::send(char c, std::string& out) {
  if (c == EOT || c == NAK) {
    sending_ = false;  // nothing more, not even EOT; frames are never repeated
  } else if (c == ACK) {
    // The ACK for ENQ draws the first frame and the ACK for the last frame draws EOT, so two
    // frames take three ACKs.
    if (sent_ < frames_.size()) {
      out += frames_[sent_++];
    } else {
      out += EOT;
      sending_ = false;
    }
  }
}

void Conversation::writeFailed() { sending_ = false; }

void Conversation::hl7(char c, std::string& out) {
  if (c == VT) {
    message_.clear();
  } else if (c == FS) {
    auto message = std::exchange(message_, {});
    auto replies = handler_(message, peer_);
    if (replies.empty()) replies.push_back(Ack(message));
    for (std::string_view r : replies) {
      if (r.starts_with(VT)) r.remove_prefix(1);
      if (r.ends_with("\x1c\r")) r.remove_suffix(2);
      out += VT;
      out += r;
      out += FS;
      out += CR;
    }
  } else {
    keep(std::string_view(&c, 1));
  }
}

void Conversation::end() {
  // Exchanging empties message_ before the handler runs, and closed_ keeps a second call from
  // handing anything over.
  if (!closed_ && protocol_ == "astm" && !message_.empty()) handler_(std::exchange(message_, {}), peer_);
  closed_ = true;
  message_.clear();
}

}  // namespace sv::analyser
