#include "dicomnet/server.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "core/text.hpp"
#include "dicomenc/dicomenc.hpp"
#include "dicomnet/command.hpp"
#include "dicomnet/pdu.hpp"
#include "dicomnet/tcp.hpp"

namespace sv::dicomnet {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kStoreRQ = 0x0001, kFindRQ = 0x0020, kEchoRQ = 0x0030;
constexpr std::size_t kChunk = 64 * 1024;

// Reads and drops n bytes.
void skip(Reader& in, std::uint64_t n) {
  char buf[kChunk];
  while (n > 0) {
    std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof buf));
    in.read(buf, k);
    n -= k;
  }
}

// A temporary file removed on every path (unless its owner moved it away).
class TempFile {
 public:
  explicit TempFile(const std::filesystem::path& dir) {
    std::string name = (dir / "dicom-XXXXXX").string();
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) throw errorf("a temporary file in {}: {}", dir.string(), std::strerror(errno));
    path_ = name;
  }
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t k = ::write(fd_, bytes.data(), bytes.size());
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) throw errorf("writing {}: {}", path_.string(), std::strerror(errno));
      bytes.remove_prefix(static_cast<std::size_t>(k));
    }
  }
  // Flushes and closes the file for its reader.
  void finish() {
    if (::close(fd_) != 0) throw errorf("closing {}: {}", path_.string(), std::strerror(errno));
    fd_ = -1;
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

// What the data sets of every association hold in memory together.
std::atomic<std::uint64_t> heldInMemory{0};

// One data set's part of that, given back when it is dropped.
class Share {
 public:
  Share() = default;
  Share(Share&& o) noexcept : n_(std::exchange(o.n_, 0)) {}
  Share& operator=(Share&& o) noexcept {
    release();
    n_ = std::exchange(o.n_, 0);
    return *this;
  }
  ~Share() { release(); }
  // Covers `total` bytes in all, taking what it lacks of the shared limit; false, taking
  // nothing, when that would pass the limit.
  bool cover(std::uint64_t total) {
    if (total <= n_) return true;
    std::uint64_t more = total - n_, now = heldInMemory.load();
    do {
      if (now + more > Server::AllInMemory) return false;
    } while (!heldInMemory.compare_exchange_weak(now, now + more));
    n_ = total;
    return true;
  }
  void release() { heldInMemory -= std::exchange(n_, 0); }

 private:
  std::uint64_t n_ = 0;
};

// The data set of the request waiting for it: kept in memory, continued in a file past the memory
// limit, or only counted (not kept, or past its bound).
struct Incoming {
  bool keep = false;      // decided at its first fragment
  bool decided = false;
  bool tooLarge = false;  // passed its bound; the rest is only counted
  std::uint64_t size = 0;  // of the data set
  std::string bytes;  // an object's Part 10 file so far, or an identifier as it came
  Share share;        // what an object's bytes hold of the shared limit
  std::unique_ptr<TempFile> file;

  // Gives the bytes' memory back. Assigning an empty string would keep the allocation.
  void drop() {
    std::string().swap(bytes);
    share.release();
  }
};

class Session {
 public:
  Session(const Server& s, Conn& conn, const std::string& peer) : s_(s), conn_(conn), in_(conn), peer_(peer) {}

  void run() {
    conn_.setDeadline(Clock::now() + s_.Deadline);
    char head[6];
    in_.read(head, 6);
    std::uint32_t len = be32(head + 2);
    if (static_cast<std::uint8_t>(head[0]) != AssociateRQ) return;
    if (len > Server::MaxRequest) return writePDU(conn_, Abort, abortBody(0, 0));
    std::string body(len, '\0');
    in_.read(body.data(), len);
    try {
      a_ = parseAssociate(body);
    } catch (const Error&) {
      return writePDU(conn_, Abort, abortBody(0, 0));
    }
    if (!equalFold(a_.calledAE, s_.AETitle)) return writePDU(conn_, AssociateRJ, rejectBody(1, 1, 7));
    if (s_.Known && !s_.Known(a_.callingAE, peer_)) return writePDU(conn_, AssociateRJ, rejectBody(1, 1, 3));
    if (s_.Heard) s_.Heard(a_.callingAE, peer_);
    writePDU(conn_, AssociateAC, associateAC(a_));
    for (;;) {
      conn_.setDeadline(Clock::now() + s_.Deadline);
      in_.read(head, 6);
      std::uint8_t type = static_cast<std::uint8_t>(head[0]);
      len = be32(head + 2);
      if (len > MaxPDU) return;
      if (type == ReleaseRQ) {
        skip(in_, len);
        return writePDU(conn_, ReleaseRP, releaseBody());
      }
      if (type == Abort) return;
      if (type != PData) {
        skip(in_, len);
        continue;
      }
      if (!pdata(len)) return;
    }
  }

 private:
  // The PDVs of one P-DATA-TF as they arrive; false when the association ends.
  bool pdata(std::uint32_t len) {
    std::uint64_t rest = len;
    while (rest >= 6) {
      char h[6];
      in_.read(h, 6);
      rest -= 6;
      std::uint32_t l = be32(h);
      if (l < 2 || l - 2 > rest) {
        writePDU(conn_, Abort, abortBody(2, 0));
        return false;
      }
      std::uint8_t ctx = static_cast<std::uint8_t>(h[4]), control = static_cast<std::uint8_t>(h[5]);
      bool last = control & 2;
      std::uint32_t n = l - 2;
      rest -= n;
      if (control & 1) {
        if (command_.size() + n > Server::MaxCommand) {
          writePDU(conn_, Abort, abortBody(2, 0));
          return false;
        }
        std::size_t at = command_.size();
        command_.resize(at + n);
        in_.read(command_.data() + at, n);
        if (last) complete_ = true;
      } else {
        bool dropped = dropCtx_ == ctx;
        dataFragment(ctx, n);
        if (dropped) {
          // The last fragment of a data set being dropped ends the dropping and completes nothing.
          if (last) dropCtx_.reset();
          continue;
        }
      }
      if (complete_ && !act(ctx, !(control & 1) && last)) return false;
    }
    skip(in_, rest);
    return true;
  }

  // A data set fragment of n bytes, kept or dropped.
  void dataFragment(std::uint8_t ctx, std::uint32_t n) {
    Command cmd = complete_ ? parseCommand(command_) : Command{};
    bool dropping = dropCtx_ == ctx || !complete_;
    if (!dropping && !data_.decided) {
      data_.decided = true;
      data_.keep = cmd.field == kFindRQ || (cmd.field == kStoreRQ && s_.Store && accepted(ctx));
      // An object is built as its Part 10 file while it arrives, in memory or in its file.
      if (data_.keep && cmd.field == kStoreRQ)
        data_.bytes = dicomenc::Part10(cmd.sopClass, cmd.sopInstance, a_.contexts[ctx].ts, "");
    }
    if (dropping || !data_.keep || data_.tooLarge) return skip(in_, n);
    std::uint64_t bound = cmd.field == kFindRQ ? Server::MaxIdentifier : Server::MaxObject;
    if (data_.size + n > bound) {
      data_.tooLarge = true;
      data_.drop();
      data_.file.reset();
      return skip(in_, n);
    }
    data_.size += n;
    if (!data_.file && cmd.field == kStoreRQ && !roomInMemory(n)) {
      data_.file = std::make_unique<TempFile>(s_.TempDir);
      data_.file->write(data_.bytes);
      data_.drop();
    }
    if (!data_.file) {
      std::size_t at = data_.bytes.size();
      data_.bytes.resize(at + n);
      return in_.read(data_.bytes.data() + at, n);
    }
    std::string buf(std::min<std::size_t>(n, kChunk), '\0');
    for (std::uint32_t left = n; left > 0;) {
      std::size_t k = std::min<std::size_t>(left, buf.size());
      in_.read(buf.data(), k);
      data_.file->write(std::string_view(buf.data(), k));
      left -= static_cast<std::uint32_t>(k);
    }
  }

  // Whether an object's next n bytes stay in memory. It goes on in its file past its own limit,
  // or earlier when all associations together hold the shared limit.
  bool roomInMemory(std::uint32_t n) {
    if (data_.size > Server::InMemory || !data_.share.cover(data_.bytes.size() + n)) return false;
    // Room for the whole limit is set aside once: its pages are taken only as the object fills
    // them, so what is resident is what the share counts, and the buffer is never copied to grow.
    if (data_.bytes.capacity() < Server::InMemory) data_.bytes.reserve(data_.bytes.size() + Server::InMemory);
    return true;
  }

  bool accepted(std::uint8_t ctx) const {
    auto c = a_.contexts.find(ctx);
    return c != a_.contexts.end() && c->second.result == Accepted;
  }

  // Acts on the complete command after a PDV; `dataEnded` when that PDV ended a data set.
  // False when the answer cannot be written.
  bool act(std::uint8_t ctx, bool dataEnded) {
    Command cmd = parseCommand(command_);
    try {
      switch (cmd.field) {
        case kStoreRQ:
          if (!dataEnded) return true;
          store(ctx, cmd);
          break;
        case kFindRQ:
          if (!dataEnded) return true;
          find(ctx, cmd);
          break;
        case kEchoRQ:
          clear();
          if (s_.Heard) s_.Heard(a_.callingAE, peer_);
          s_.respond(conn_, a_, ctx, 0x8030, 0x0000, cmd);
          break;
        default:
          clear();
          // Its own data set, if it has one, is dropped so that it joins no later request.
          if (cmd.dataSetType != 0x0101) dropCtx_ = ctx;
          s_.respond(conn_, a_, ctx, cmd.field | 0x8000, 0x0211, cmd);
      }
    } catch (const std::exception&) {
      return false;
    }
    return true;
  }

  void store(std::uint8_t ctx, const Command& cmd) {
    std::uint16_t status = 0x0000;
    if (!accepted(ctx)) {
      status = 0x0122;
    } else if (data_.tooLarge) {
      status = 0xA700;
    } else if (s_.Store) {
      Received r{a_.callingAE, a_.calledAE, peer_, cmd.sopClass, cmd.sopInstance, a_.contexts[ctx].ts, {}, {}};
      try {
        if (data_.file) {
          data_.file->finish();
          r.Path = data_.file->path();
        } else {
          r.File = std::move(data_.bytes);  // its share stays taken until the object is filed
        }
        if (s_.Store(r)) status = 0xA700;
      } catch (const std::exception&) {
        status = 0xA700;
      }
    }
    clear();
    s_.respond(conn_, a_, ctx, 0x8001, status, cmd);
  }

  void find(std::uint8_t ctx, const Command& cmd) {
    std::vector<std::string> answers;
    std::uint16_t status = 0x0000;
    auto c = a_.contexts.find(ctx);
    if (!accepted(ctx) || c->second.abstract != WorklistClass || !s_.Worklist) {
      status = 0xA900;
    } else if (data_.tooLarge) {
      status = 0xC000;
    } else {
      try {
        answers = s_.Worklist(a_.callingAE, data_.bytes, c->second.ts);
      } catch (const std::exception&) {
        answers.clear();
        status = 0xC000;
      }
    }
    clear();
    for (const auto& answer : answers) s_.respondWith(conn_, a_, ctx, 0x8020, 0xFF00, cmd, answer);
    s_.respond(conn_, a_, ctx, 0x8020, status, cmd);
  }

  void clear() {
    command_.clear();
    complete_ = false;
    data_.drop();  // its pages go back now, not when the association ends
    data_ = Incoming{};
  }

  const Server& s_;
  Conn& conn_;
  Reader in_;
  const std::string& peer_;
  Association a_;
  std::string command_;
  bool complete_ = false;
  Incoming data_;
  std::optional<std::uint8_t> dropCtx_;  // the context whose data set is being dropped
};

std::string responseSet(std::uint16_t field, std::uint16_t status, const Command& req, bool withData) {
  using dicomenc::Elem;
  std::vector<Elem> elems;
  if (!req.sopClass.empty()) elems.emplace_back(0x00000002, "UI", req.sopClass);
  elems.emplace_back(0x00000100, "US", field);
  elems.emplace_back(0x00000120, "US", req.messageId);
  elems.emplace_back(0x00000800, "US", std::uint16_t(withData ? 0x0000 : 0x0101));
  elems.emplace_back(0x00000900, "US", status);
  if (!withData && !req.sopInstance.empty()) elems.emplace_back(0x00001000, "UI", req.sopInstance);
  return commandSet(elems);
}

}  // namespace

Command parseCommand(std::string_view b) {
  Command c;
  std::size_t at = 0;
  while (b.size() - at >= 8) {
    std::uint16_t group = le16(b.data() + at), element = le16(b.data() + at + 2);
    std::uint32_t len = le32(b.data() + at + 4);
    if (len > b.size() - at - 8) break;
    std::string_view v = b.substr(at + 8, len);
    at += 8 + len;
    if (group != 0x0000) continue;
    switch (element) {
      case 0x0002: c.sopClass = trimPadding(v); break;
      case 0x1000: c.sopInstance = trimPadding(v); break;
      case 0x0100: if (len >= 2) c.field = le16(v.data()); break;
      case 0x0110: if (len >= 2) c.messageId = le16(v.data()); break;
      case 0x0800: if (len >= 2) c.dataSetType = le16(v.data()); break;
      default: break;
    }
  }
  return c;
}

void Server::respond(Conn& out, const Association& a, std::uint8_t ctx, std::uint16_t field, std::uint16_t status,
                     const Command& request) const {
  sendPDV(out, ctx, responseSet(field, status, request, false), true, a.peerMax);
}

void Server::respondWith(Conn& out, const Association& a, std::uint8_t ctx, std::uint16_t field,
                         std::uint16_t status, const Command& request, std::string_view dataSet) const {
  sendPDV(out, ctx, responseSet(field, status, request, true), true, a.peerMax);
  sendPDV(out, ctx, dataSet, false, a.peerMax);
}

void Server::handle(Conn& conn, const std::string& peer) const noexcept {
  try {
    Session(*this, conn, peer).run();
  } catch (...) {  // the association ends; its caller closes the connection
  }
}

Error Server::Serve(Listener& listener) const {
  // Shared with the association tasks, which may outlive this frame by their last unlock.
  struct Tasks {
    std::mutex mu;
    std::condition_variable idle;
    std::set<Conn*> open;
  };
  auto tasks = std::make_shared<Tasks>();
  for (;;) {
    NewConn next;
    try {
      next = listener.accept();
    } catch (const Error& e) {
      // A stop ends the associations too, rather than waiting out a silent peer's deadline.
      std::unique_lock lock(tasks->mu);
      for (auto* c : tasks->open) c->cut();
      tasks->idle.wait(lock, [&] { return tasks->open.empty(); });
      return e;
    }
    auto* conn = next.conn.get();
    {
      std::lock_guard lock(tasks->mu);
      if (tasks->open.size() >= MaxAssociations) continue;  // `next` goes out of scope: closed unread
      tasks->open.insert(conn);
    }
    try {
      std::thread([this, tasks, a = std::move(next)]() mutable {
        handle(*a.conn, a.peer);
        std::lock_guard lock(tasks->mu);
        tasks->open.erase(a.conn.get());
        a.conn.reset();
        if (tasks->open.empty()) tasks->idle.notify_all();
      }).detach();
    } catch (const std::exception&) {  // no thread for it: the connection is closed unread
      std::lock_guard lock(tasks->mu);
      tasks->open.erase(conn);
    }
  }
}

}  // namespace sv::dicomnet
