#include "http/spool.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <streambuf>
#include <string>
#include <system_error>

#include "core/error.hpp"

namespace sv::http {

namespace {

// Reads a range of the file through a buffer of its own, so that many streams over one file do
// not share a position.
class RangeBuffer final : public std::streambuf {
 public:
  RangeBuffer(std::shared_ptr<const BodyFile> file, std::uint64_t offset, std::uint64_t length)
      : file_(std::move(file)), at_(offset), end_(offset + length) {}

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    // The buffer lives only while the range is being read: a form of thousands of parts opened
    // at once holds none until each is read, and none after.
    if (at_ >= end_) {
      setg(nullptr, nullptr, nullptr);
      buffer_.reset();
      return traits_type::eof();
    }
    if (!buffer_) buffer_ = std::make_unique<char[]>(Size);
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(Size, end_ - at_));
    std::size_t got;
    try {
      got = file_->readAt(buffer_.get(), want, at_);
    } catch (const std::exception&) {  // clean-up: the stream's reader sees a short read and fails its copy
      return traits_type::eof();
    }
    if (got == 0) return traits_type::eof();
    at_ += got;
    setg(buffer_.get(), buffer_.get(), buffer_.get() + got);
    return traits_type::to_int_type(*gptr());
  }

 private:
  static constexpr std::size_t Size = 1 << 16;
  std::shared_ptr<const BodyFile> file_;
  std::uint64_t at_, end_;
  std::unique_ptr<char[]> buffer_;
};

class RangeStream final : public std::istream {
 public:
  RangeStream(std::shared_ptr<const BodyFile> file, std::uint64_t offset, std::uint64_t length)
      : std::istream(nullptr), buffer_(std::move(file), offset, length) {
    rdbuf(&buffer_);
  }

 private:
  RangeBuffer buffer_;
};

}  // namespace

std::shared_ptr<BodyFile> BodyFile::create(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    // A file system without unnamed files: a named one, unlinked at once.
    std::string name = (dir / "body-XXXXXX").string();
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) throw wrap(std::system_error(errno, std::generic_category()), "making a body file");
    ::unlink(name.c_str());
  }
  return std::shared_ptr<BodyFile>(new BodyFile(fd));
}

BodyFile::~BodyFile() { ::close(fd_); }

bool BodyFile::append(std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
    size_ += static_cast<std::uint64_t>(n);
  }
  return true;
}

std::size_t BodyFile::readAt(char* out, std::size_t n, std::uint64_t offset) const {
  std::size_t done = 0;
  while (done < n) {
    auto got = ::pread(fd_, out + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw wrap(std::system_error(errno, std::generic_category()), "reading a body file");
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

std::unique_ptr<std::istream> BodyFile::open(std::shared_ptr<const BodyFile> file, std::uint64_t offset,
                                             std::uint64_t length) {
  return std::make_unique<RangeStream>(std::move(file), offset, length);
}

class AnswerFile::Sink final : public std::streambuf {
 public:
  Sink(std::filesystem::path dir, std::size_t inMemory) : dir_(std::move(dir)), inMemory_(inMemory) {}

  // Moves what waits for the file into it; false when it cannot.
  bool drain() {
    if (!file || pending_.empty()) return true;
    const bool ok = file->append(pending_);
    pending_.clear();
    return ok;
  }

  // What was written: in memory, or once past the limit in the file.
  std::string memory;
  std::shared_ptr<BodyFile> file;

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    return keep(std::string_view(s, static_cast<std::size_t>(n))) ? n : 0;
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    return keep(std::string_view(&ch, 1)) ? c : traits_type::eof();
  }
  int sync() override { return drain() ? 0 : -1; }

 private:
  static constexpr std::size_t Chunk = 1 << 16;

  bool keep(std::string_view bytes) {
    if (failed_) return false;
    if (!file) {
      if (memory.size() + bytes.size() <= inMemory_) {
        memory.append(bytes);
        return true;
      }
      try {
        file = BodyFile::create(dir_);
      } catch (const std::exception&) {  // clean-up: the stream fails, and its writer says so
        return failed_ = true, false;
      }
      if (!file->append(memory)) return failed_ = true, false;
      std::string().swap(memory);
    }
    pending_.append(bytes);
    if (pending_.size() >= Chunk && !drain()) return failed_ = true, false;
    return true;
  }

  std::filesystem::path dir_;
  std::size_t inMemory_;
  std::string pending_;
  bool failed_ = false;
};

AnswerFile::AnswerFile(std::filesystem::path dir, std::size_t inMemory)
    : sink_(std::make_unique<Sink>(std::move(dir), inMemory)), out_(sink_.get()) {}

AnswerFile::~AnswerFile() = default;

void AnswerFile::send(Response& res, int status) {
  if (!out_ || !sink_->drain()) throw Error("keeping an answer file: the disk did not take it");
  auto file = sink_->file;
  if (!file) {
    res.writeHeader(status);
    res.setBody(std::move(sink_->memory));
    return;
  }
  res.stream(status, {file->size(), [file](const Response::Put& put) {
                        std::string buf(std::size_t(1) << 18, '\0');
                        for (std::uint64_t at = 0; at < file->size();) {
                          const auto got = file->readAt(buf.data(), buf.size(), at);
                          if (got == 0) throw Error("reading an answer file: it ended early");
                          put(std::string_view(buf.data(), got));
                          at += got;
                        }
                      }});
}

}  // namespace sv::http
