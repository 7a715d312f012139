/*
 * Writes a backup as a zip of the database, the stored files and a manifest, and reads one back to
 * check it. writeArchive adds the database first, then the files, and the manifest last, because
 * it records the database's digest and the file count; zeroDates then edits the closed file in
 * place. For reading, openZip limits the number of entries, ReadArchiveManifest returns the
 * manifest, and readDatabase streams the database against its digest. Handles close themselves
 * through small owners, and a write or copy that fails removes what it had begun.
 */
#include "modules/setup/archive.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <boost/json.hpp>

#include "core/ctx.hpp"
#include "core/json.hpp"

namespace sv::service {

namespace fs = std::filesystem;

namespace {

// The database is read and copied through one buffer of this size, so memory use does not grow
// with the file.
constexpr std::size_t ChunkBytes = 1 << 20;
// More stored files than a clinic keeps in decades; the zip library's directory of this many
// entries stays near 100 MB.
constexpr std::uint64_t MaxEntries = 400'000;

// Reads errno at the time of the call, so use it straight after the failing system call, before
// another can overwrite it.
Error systemError(std::string_view what) { return Error(fmt::format("{}: {}", what, std::strerror(errno))); }

std::string baseName(const std::string& path, std::string_view name) {
  return name.empty() ? fs::path(path).filename().string() : std::string(name);
}

struct ZipCloser {
  // Discarding drops pending changes without writing them, so an exception during a backup
  // abandons the archive. After a successful zip_close the owner must be released, as writeArchive
  // does.
  void operator()(zip_t* z) const noexcept { zip_discard(z); }
};
using OwnedZip = std::unique_ptr<zip_t, ZipCloser>;

struct ZipEntryCloser {
  void operator()(zip_file_t* f) const noexcept { zip_fclose(f); }
};
using OwnedEntry = std::unique_ptr<zip_file_t, ZipEntryCloser>;

std::string zipError(zip_t* z) { return zip_strerror(z); }

// The files of one stored folder in lexical order of their paths, folders left out; a folder or
// file that cannot be read stops the walk with its error.
void walkStored(const fs::path& dataDir, std::string_view folder, std::vector<fs::path>& out) {
  const fs::path root = dataDir / folder;
  std::error_code ec;
  // A folder that does not exist is not an error: it adds nothing to the backup.
  if (!fs::is_directory(root, ec)) return;
  std::vector<fs::path> found;
  fs::recursive_directory_iterator it(root, ec), end;
  if (ec) throw Error(fmt::format("reading {}: {}", root.string(), ec.message()));
  for (; it != end; it.increment(ec)) {
    if (ec) throw Error(fmt::format("reading {}: {}", root.string(), ec.message()));
    auto status = it->symlink_status(ec);
    if (ec) throw Error(fmt::format("reading {}: {}", it->path().string(), ec.message()));
    // Only the stored files themselves: a link could carry the archive out of the data folder.
    if (fs::is_regular_file(status)) found.push_back(it->path().lexically_relative(dataDir));
  }
  // Directory order is up to the file system; sorting makes the order of the entries depend on the
  // names alone.
  std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
    return a.generic_string() < b.generic_string();
  });
  for (auto& p : found) out.push_back(std::move(p));
}

void removeParts(const std::string& part) {
  std::error_code ec;
  // Errors are ignored because this runs while another exception is being handled, and that one is
  // what the caller should see.
  fs::remove(part, ec);
  const auto dir = fs::path(part).parent_path();
  const auto stem = fs::path(part).filename().string() + ".";
  // The zip library writes beside its target under "<target>.XXXXXX" and renames at the end.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto n = it->path().filename().string();
    // Only the target's name, a dot and exactly six more characters match: for "b.part" that takes
    // "b.part.a1B2c3" and leaves "b.part.old".
    if (n.size() == stem.size() + 6 && n.compare(0, stem.size(), stem) == 0) fs::remove(it->path(), ec);
  }
}

std::uint64_t le(const unsigned char* p, int n) {
  std::uint64_t v = 0;
  // Zip numbers are little-endian, so the bytes are taken from the last to the first: 01 02 gives
  // 0x0201. At most eight bytes fit the result.
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void readAt(int fd, void* out, std::size_t n, std::uint64_t at) {
  // Reading fewer bytes than asked counts as a failure, so callers may use the whole buffer
  // afterwards. The file position is neither used nor moved.
  if (::pread(fd, out, n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) throw Error("reading the archive back");
}

void zeroAt(int fd, std::uint64_t at) {
  static constexpr unsigned char zero[4] = {};
  // Four bytes cover both two-byte fields, the time and the date after it.
  if (::pwrite(fd, zero, 4, static_cast<off_t>(at)) != 4) throw systemError("dating the archive");
}

struct EndRecord {
  std::uint64_t entries = 0, cdSize = 0, cdAt = 0;
};

// The archive's end record (its ZIP64 form when the classic one overflows), found within the last
// 64 KiB that a comment may take; none when the file has none.
std::optional<EndRecord> endOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 22) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The end record is 22 bytes and its comment at most 65,535, so the last 65,557 bytes are
  // enough, or the whole file when it is smaller.
  const std::uint64_t tail = std::min<std::uint64_t>(size, 22 + 0xFFFF);
  std::vector<unsigned char> buf(tail);
  readAt(fd, buf.data(), buf.size(), size - tail);
  // Searches backward from the last place a full record fits. The test lowers the index before the
  // body runs, so the first value used is tail - 22 and the last is 0, and the fields read below
  // stay inside the buffer.
  for (std::size_t at = tail - 22 + 1; at-- > 0;) {
    if (le(&buf[at], 4) != 0x06054b50) continue;
    const unsigned char* e = &buf[at];
    EndRecord out{le(e + 10, 2), le(e + 12, 4), le(e + 16, 4)};
    const std::uint64_t endAt = size - tail + at;
    // A field with all its bits set says that the real value is in the ZIP64 record. The 20-byte
    // locator directly before the end record gives that record's offset in its bytes 8 to 15.
    if (out.entries == 0xFFFF || out.cdSize == 0xFFFFFFFF || out.cdAt == 0xFFFFFFFF) {
      unsigned char locator[20], end64[56];
      if (endAt < 20) return std::nullopt;
      readAt(fd, locator, 20, endAt - 20);
      if (le(locator, 4) != 0x07064b50) return std::nullopt;
      if (le(locator + 8, 8) + 56 > size) return std::nullopt;
      readAt(fd, end64, 56, le(locator + 8, 8));
      if (le(end64, 4) != 0x06064b50) return std::nullopt;
      out = {le(end64 + 32, 8), le(end64 + 40, 8), le(end64 + 48, 8)};
    }
    return out;
  }
  return std::nullopt;
}

OwnedZip openZip(const std::string& path, std::string_view name) {
  // The zip library holds the whole directory in memory: a hostile one of millions of entries is
  // refused before it is read.
  if (zipEntries(path) > MaxEntries) throw Error(fmt::format("{} holds more files than a Sorvantile backup can", name));
  int code = 0;
  // A file that cannot be opened or has no end record counts as zero entries above, so it passes
  // the limit and zip_open decides on it. Its error code is left out of the message.
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (!z) throw Error(fmt::format("{} is not a Sorvantile backup", name));
  return OwnedZip(z);
}

// The zip library keeps entry times as calendar times and cannot write the DOS date and time 0 that
// says "no time": they are set to zero in each central and local header once the archive is
// written. Neither is covered by a checksum.
void zeroDates(const std::string& path) {
  CloseFd f{::open(path.c_str(), O_RDWR | O_CLOEXEC)};
  if (f.fd < 0) throw systemError("dating the archive");
  auto end = endOf(f.fd);
  if (!end) throw Error("dating the archive: no end record");
  auto [entries, cdSize, cdAt] = *end;
  // The central directory is changed in this copy and written back once after the loop, while the
  // local headers are changed in the file one by one. A broken directory found midway therefore
  // leaves some local headers already zeroed; writeArchive then deletes the file.
  std::vector<unsigned char> cd(cdSize);
  readAt(f.fd, cd.data(), cd.size(), cdAt);
  std::size_t at = 0;
  for (std::uint64_t n = 0; n < entries; ++n) {
    // The fixed part of a central header is 46 bytes; checking that it fits and starts with its
    // signature keeps the field reads below within the buffer.
    if (at + 46 > cd.size() || le(&cd[at], 4) != 0x02014b50) throw Error("dating the archive: a broken directory");
    const auto nameLen = le(&cd[at + 28], 2), extraLen = le(&cd[at + 30], 2), commentLen = le(&cd[at + 32], 2);
    std::uint64_t local = le(&cd[at + 42], 4);
    if (local == 0xFFFFFFFF) {
      // The ZIP64 extra field holds, in order, the sizes that overflowed and then the offset.
      std::size_t x = at + 46 + nameLen, xEnd = x + extraLen;
      while (x + 4 <= xEnd && xEnd <= cd.size()) {
        auto id = le(&cd[x], 2), len = le(&cd[x + 2], 2);
        if (id == 1) {
          // Each size takes eight bytes here only if its 32-bit field is full. With both
          // overflowed the offset starts after 16 bytes, so the field must hold at least 24.
          std::size_t skip = (le(&cd[at + 24], 4) == 0xFFFFFFFF ? 8 : 0) + (le(&cd[at + 20], 4) == 0xFFFFFFFF ? 8 : 0);
          if (skip + 8 <= len) local = le(&cd[x + 4 + skip], 8);
          break;
        }
        x += 4 + len;
      }
    }
    // The same four bytes of time and date are at offset 12 in a central header and at offset 10
    // in a local one.
    std::fill_n(&cd[at + 12], 4, 0);
    zeroAt(f.fd, local + 10);
    // The name, extra field and comment follow the fixed part: a 13-character name with neither of
    // the others moves on by 59 bytes.
    at += 46 + nameLen + extraLen + commentLen;
  }
  if (::pwrite(f.fd, cd.data(), cd.size(), static_cast<off_t>(cdAt)) != static_cast<ssize_t>(cd.size()))
    throw systemError("dating the archive");
}

// Every entry alike: deflated fast, and private to whoever unpacks it by hand.
bool describeEntry(zip_t* z, zip_uint64_t i) {
  // The Unix mode belongs in the upper 16 bits of the attributes, hence the shift. On false, the
  // reason can be read from the archive with zipError.
  return zip_set_file_compression(z, i, ZIP_CM_DEFLATE, 1) == 0 &&
         zip_file_set_external_attributes(z, i, 0, ZIP_OPSYS_UNIX, (S_IFREG | 0600u) << 16) == 0;
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) throw Error("SHA-256 is not available");
}

void Sha256::add(const void* data, std::size_t n) { EVP_DigestUpdate(ctx_.get(), data, n); }

std::string Sha256::hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Ends the digest, so call this once and add nothing afterwards.
  EVP_DigestFinal_ex(ctx_.get(), md, &len);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // Each byte gives two characters, high half first: 0xAF is "af". A SHA-256 digest is 32 bytes,
    // so the text has 64.
    out.push_back(digits[md[i] >> 4]);
    out.push_back(digits[md[i] & 15]);
  }
  return out;
}

std::uint64_t zipEntries(const std::string& path) {
  CloseFd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  auto end = f.fd < 0 ? std::nullopt : endOf(f.fd);
  // Zero means an empty archive, a file that cannot be opened or one with no end record; the
  // caller cannot tell these apart.
  return end ? end->entries : 0;
}

void writeAll(int fd, const char* data, std::size_t n, std::string_view what) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    // A signal may interrupt a write before any byte is taken, so it is tried again. A short write
    // is normal and the loop goes on with the rest; a write of zero is treated as a failure, since
    // it would otherwise loop forever.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) throw systemError(what);
    data += w;
    n -= static_cast<std::size_t>(w);
  }
}

std::string manifestText(const ArchiveManifest& m) {
  // Texts pass through the JSON library so that quotes and control characters in a clinic's name
  // are escaped; the numbers are written bare.
  auto s = [](std::string_view v) { return boost::json::serialize(boost::json::string(v)); };
  return fmt::format(
      "{{\n  \"version\": {},\n  \"clinicName\": {},\n  \"takenAt\": {},\n  \"reason\": {},\n  \"databaseBytes\": {},\n"
      "  \"databaseSha256\": {},\n  \"fileCount\": {}\n}}\n",
      s(m.version), s(m.clinicName), s(m.takenAt), s(m.reason), m.databaseBytes, s(m.databaseSha256), m.fileCount);
}

AddedFile addFile(zip_t* archive, const std::string& source, const std::string& entry) {
  const auto base = fs::path(source).filename().string();
  CloseFd in{::open(source.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) throw systemError("reading " + base);
  Sha256 sha;
  AddedFile out;
  std::vector<char> buf(ChunkBytes);
  // A first full read, for the digest and the size only; nothing enters the archive yet.
  for (;;) {
    ssize_t n = ::read(in.fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw systemError("adding " + entry);
    if (n == 0) break;
    sha.add(buf.data(), static_cast<std::size_t>(n));
    out.bytes += n;
  }
  out.sha256 = sha.hex();
  // The library opens the path again and reads it when the archive is closed, so the source must
  // stay in place and unchanged until then, or the digest taken above will not match what is
  // stored.
  zip_source_t* src = zip_source_file(archive, source.c_str(), 0, out.bytes);
  if (!src) throw Error(fmt::format("adding {}: {}", entry, zipError(archive)));
  zip_int64_t idx = zip_file_add(archive, entry.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (idx < 0) {
    // The archive owns the source only once the add has succeeded; after a failure it must be
    // freed here.
    zip_source_free(src);
    throw Error(fmt::format("adding {}: {}", entry, zipError(archive)));
  }
  if (!describeEntry(archive, static_cast<zip_uint64_t>(idx)))
    throw Error(fmt::format("adding {}: {}", entry, zipError(archive)));
  return out;
}

void writeArchive(const std::string& part, const std::string& database, const std::string& dataDir,
                  ArchiveManifest manifest) {
  try {
    // Made here, private, so the zip library's rewrite keeps the mode of the file it replaces.
    {
      CloseFd made{::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
      if (made.fd < 0) throw systemError("writing the backup");
      // The mode given to open is narrowed by the umask and ignored for a file that already
      // exists, so it is set again.
      if (::fchmod(made.fd, 0600) != 0) throw systemError("writing the backup");
    }
    int code = 0;
    zip_t* raw = zip_open(part.c_str(), ZIP_TRUNCATE, &code);
    if (!raw) {
      // With no archive handle to ask, the message is built from the bare error code.
      zip_error_t e;
      zip_error_init_with_code(&e, code);
      auto text = std::string(zip_error_strerror(&e));
      zip_error_fini(&e);
      throw Error("writing the backup: " + text);
    }
    OwnedZip z(raw);
    auto db = addFile(z.get(), database, "sorvantile.db");
    manifest.databaseBytes = db.bytes;
    manifest.databaseSha256 = db.sha256;
    std::vector<fs::path> files;
    walkStored(dataDir, "lab-reports", files);
    walkStored(dataDir, "branding", files);
    for (const auto& rel : files) {
      auto name = rel.generic_string();
      if (name.rfind("lab-reports/dicom/previews/", 0) == 0) continue;  // drawn again from the originals
      addFile(z.get(), (fs::path(dataDir) / rel).string(), "files/" + name);
      // Counts the stored files only: the database, the manifest and the skipped previews are not
      // in it.
      ++manifest.fileCount;
    }
    auto text = manifestText(manifest);
    zip_source_t* src = zip_source_buffer(z.get(), text.data(), text.size(), 0);
    zip_int64_t idx = src ? zip_file_add(z.get(), "manifest.json", src, ZIP_FL_ENC_UTF_8) : -1;
    if (idx < 0) {
      if (src) zip_source_free(src);
      throw Error("describing the backup: " + zipError(z.get()));
    }
    if (!describeEntry(z.get(), static_cast<zip_uint64_t>(idx))) throw Error("describing the backup: " + zipError(z.get()));
    // The close writes everything; the buffer above must live until then.
    if (zip_close(z.get()) != 0) throw Error("finishing the backup: " + zipError(z.get()));
    // A successful close has already freed the handle, so the owner must let go of it; after a
    // failed close the owner still holds it and discards it.
    z.release();
    // Must come after the close, which writes the headers, and before the fsync below, so that the
    // edited bytes are flushed too.
    zeroDates(part);
    // Opened anew because the library puts its finished file in place by renaming, so a descriptor
    // from before would refer to the old one.
    CloseFd done{::open(part.c_str(), O_RDONLY | O_CLOEXEC)};
    if (done.fd < 0 || ::fchmod(done.fd, 0600) != 0 || ::fsync(done.fd) != 0) throw systemError("finishing the backup");
  } catch (...) {
    removeParts(part);
    throw;
  }
}

ArchiveManifest ReadArchiveManifest(const std::string& path, std::string_view name) {
  const auto who = baseName(path, name);
  auto z = openZip(path, who);
  zip_int64_t mi = zip_name_locate(z.get(), "manifest.json", 0);
  if (mi < 0) throw Error(fmt::format("{} has no manifest — it is not a Sorvantile backup", who));
  OwnedEntry f(zip_fopen_index(z.get(), static_cast<zip_uint64_t>(mi), 0));
  if (!f) throw Error(zipError(z.get()));
  // A manifest is a few hundred bytes; a megabyte is generous and bounds a hostile one.
  std::string text;
  std::array<char, 64 * 1024> buf;
  for (;;) {
    zip_int64_t n = zip_fread(f.get(), buf.data(), buf.size());
    if (n < 0) throw Error(fmt::format("{} has an unreadable manifest", who));
    if (n == 0) break;
    text.append(buf.data(), static_cast<std::size_t>(n));
    // Checked after each piece of at most 64 KiB, so the text passes the limit by no more than one
    // piece before the read stops.
    if (text.size() > (1 << 20)) throw Error(fmt::format("{} has an unreadable manifest", who));
  }
  ArchiveManifest m;
  try {
    json::decode(text, m);
  } catch (const std::exception&) {
    throw Error(fmt::format("{} has an unreadable manifest", who));
  }
  // A manifest alone is not enough: by checking for the database here, a caller that reads only
  // the manifest also learns that it is missing.
  if (zip_name_locate(z.get(), "sorvantile.db", 0) < 0) throw Error(fmt::format("{} contains no database", who));
  return m;
}

ArchiveManifest VerifyArchive(const std::string& path, std::string_view name, const Ctx* ctx) {
  auto m = ReadArchiveManifest(path, name);
  auto z = openZip(path, baseName(path, name));
  // The sink drops the bytes; the purpose is to unpack the whole database and compare its digest.
  // The stored files are not read.
  readDatabase(z.get(), m, [](const char*, std::size_t) {}, ctx);
  return m;
}

void readDatabase(zip_t* archive, const ArchiveManifest& m, const EntrySink& sink, const Ctx* ctx) {
  OwnedEntry f(zip_fopen(archive, "sorvantile.db", 0));
  if (!f) throw Error("reading the database from the backup: " + zipError(archive));
  Sha256 sha;
  std::vector<char> buf(ChunkBytes);
  for (;;) {
    if (ctx) ctx->check();  // a hostile entry may inflate for hours: the request's end stops it
    zip_int64_t n = zip_fread(f.get(), buf.data(), buf.size());
    if (n < 0) throw Error(std::string("reading the database from the backup: ") + zip_file_strerror(f.get()));
    if (n == 0) break;
    sha.add(buf.data(), static_cast<std::size_t>(n));
    // The sink gets each piece before the digest is known, so whatever it writes must not be used
    // until this function returns without throwing.
    sink(buf.data(), static_cast<std::size_t>(n));
  }
  // The comparison is skipped when the manifest carries no digest.
  if (!m.databaseSha256.empty() && m.databaseSha256 != sha.hex()) throw Error(ErrDamagedBackup);
}

std::int64_t copyPrivate(const std::string& source, const std::string& destination, std::string_view reading,
                         std::string_view writing, mode_t mode, Sha256* digest) {
  CloseFd in{::open(source.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) throw systemError(reading);
  // O_NOFOLLOW makes the open fail when the destination is a symbolic link, so the copy never
  // lands in the file it points to.
  CloseFd out{::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode)};
  if (out.fd < 0) throw systemError(writing);
  std::int64_t copied = 0;
  // The cleanup begins only once the destination is open, so a failed open removes nothing.
  try {
    if (::fchmod(out.fd, mode) != 0) throw systemError(writing);
    std::vector<char> buf(ChunkBytes);
    for (;;) {
      ssize_t n = ::read(in.fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw systemError(writing);
      if (n == 0) break;
      writeAll(out.fd, buf.data(), static_cast<std::size_t>(n), writing);
      // The digest is only fed here, not ended, so the caller reads it with hex afterwards.
      if (digest) digest->add(buf.data(), static_cast<std::size_t>(n));
      copied += n;
    }
    if (::fsync(out.fd) != 0) throw systemError(writing);
    // The descriptor is taken from its owner before the close, so it is not closed a second time
    // if the close fails and throws. Closing by hand lets a late write error be reported.
    int fd = out.fd;
    out.fd = -1;
    if (::close(fd) != 0) throw systemError(writing);
  } catch (...) {
    std::error_code ec;
    fs::remove(destination, ec);
    throw;
  }
  return copied;
}

std::int64_t copyFile(const std::string& source, const std::string& destination) {
  return copyPrivate(source, destination, "reading the database", "writing the backup");
}

void syncFolder(const std::string& folder) {
  CloseFd d{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  // Flushing a file does not make its name lasting; flushing the folder does, so call this after a
  // file has been created or renamed in it.
  if (d.fd < 0 || ::fsync(d.fd) != 0) throw systemError("flushing " + folder);
}

}  // namespace sv::service
