/*
 * Unpacks a program from a zip archive held in memory into a folder and writes its licence text
 * beside it, unless the program there already has the same content. The archive is opened
 * read-only over the caller's bytes, an .exe entry is picked, and a matching file size leads to a
 * comparison of SHA-256 digests. Both files are written under a temporary name and then renamed,
 * the program first. Failures are thrown with the step that failed.
 */
#include "platform/sumatra.hpp"

#include <openssl/evp.h>
#include <zip.h>

#include <array>
#include <filesystem>
#include <cerrno>
#include <fstream>
#include <memory>
#include <system_error>

#include "core/error.hpp"
#include "core/text.hpp"
#include "platform/files.hpp"
#include "platform/system.hpp"

namespace fs = std::filesystem;

namespace sv::platform {

std::string_view gplVersion3Text();  // generated from the GPL's text at build time

namespace {

using Digest = std::array<unsigned char, 32>;

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) throw Error("SHA-256 is not available");
  }
  void add(const void* data, size_t n) { EVP_DigestUpdate(ctx_.get(), data, n); }
  // Finalises the context, so nothing may be added and no second digest taken afterwards.
  Digest done() {
    Digest d{};
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_.get(), d.data(), &len);
    return d;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// The digest of a file, or nothing when it cannot be read to its end.
std::optional<Digest> fileDigest(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  Sha256 h;
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), std::streamsize(buf.size()));
    // The last read usually falls short and sets the stream's fail state, yet its bytes still
    // count; gcount tells how many there are.
    if (in.gcount() > 0) h.add(buf.data(), size_t(in.gcount()));
  }
  if (in.bad()) return std::nullopt;
  return h.done();
}

std::string zipMessage(zip_error_t* err) {
  std::string s = zip_error_strerror(err);
  return s;
}

struct Archive {
  std::unique_ptr<zip_t, decltype(&zip_discard)> zip{nullptr, zip_discard};
};

Archive open(std::span<const unsigned char> bytes) {
  zip_error_t err;
  zip_error_init(&err);
  if (bytes.empty()) throw Error("this build of Sorvantile carries no SumatraPDF");
  // The 0 leaves the bytes with the caller: libzip reads them in place, so they must outlive the
  // archive.
  auto* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (!src) {
    auto m = zipMessage(&err);
    zip_error_fini(&err);
    throw Error(m);
  }
  auto* z = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (!z) {
    // A failed open does not take over the source, so it is freed here; after a successful one the
    // archive owns it.
    zip_source_free(src);
    auto m = zipMessage(&err);
    zip_error_fini(&err);
    throw Error(m);
  }
  zip_error_fini(&err);
  Archive a;
  a.zip.reset(z);
  return a;
}

// The version in an entry named like "SumatraPDF-3.6.1-64.exe"; empty when the name has none.
std::string versionOf(std::string_view entry) {
  constexpr std::string_view prefix = "SumatraPDF-";
  if (!entry.starts_with(prefix)) return {};
  auto rest = entry.substr(prefix.size());
  auto end = rest.find_first_not_of("0123456789.");
  // For "SumatraPDF-3.6.exe" this gives "3.6.", whose last dot belongs to the extension and is
  // dropped below.
  auto v = rest.substr(0, end);
  while (!v.empty() && v.back() == '.') v.remove_suffix(1);
  return std::string(v);
}

std::string readEntry(zip_t* z, zip_uint64_t index, zip_uint64_t size) {
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> f(zip_fopen_index(z, index, 0), zip_fclose);
  if (!f) throw Error(zip_strerror(z));
  std::string out;
  out.resize(size_t(size));
  zip_uint64_t got = 0;
  while (got < size) {
    auto n = zip_fread(f.get(), out.data() + got, size - got);
    if (n < 0) throw Error(zip_file_strerror(f.get()));
    // An early end is not an error yet; the size check after the loop catches it.
    if (n == 0) break;
    got += zip_uint64_t(n);
  }
  // Reading past the end lets libzip check the entry's CRC.
  char extra;
  if (got != size || zip_fread(f.get(), &extra, 1) != 0) throw Error("the SumatraPDF in the archive is damaged");
  return out;
}

// Writes `data` to `target` through a temporary name, so that printing never finds half a file.
void writeReplacing(const fs::path& target, std::string_view data, fs::perms mode) {
  auto part = target;
  part += ".new";
  {
    errno = 0;
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    if (!out) throw errorf("creating {}: {}", textOf(part), whyNotOpened());
    out.write(data.data(), std::streamsize(data.size()));
    // Closing flushes what is still buffered, so a full disk may show only here; the stream is
    // tested after it.
    out.close();
    if (!out) {
      std::error_code ignored;
      fs::remove(part, ignored);
      throw errorf("writing {}: the disk did not take it", textOf(part));
    }
  }
  std::error_code ec;
  fs::permissions(part, mode, ec);  // best effort; Windows keeps only the read-only bit
  // Sets ec anew, so an error from the permission change does not count as a failed rename.
  fs::rename(part, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(part, ignored);
    throw errorf("renaming {} to {}: {}", textOf(part), textOf(target), ec.message());
  }
}

}  // namespace

void ensureSumatra(std::span<const unsigned char> bytes, const std::string& folder) {
  Archive a;
  try {
    a = open(bytes);
  } catch (const std::exception& e) {
    throw wrap(e, "reading the SumatraPDF Sorvantile carries");
  }
  auto* z = a.zip.get();
  zip_int64_t chosen = -1;
  std::string name;
  // The search goes on after a match, so with several .exe entries the last one is taken.
  for (zip_int64_t i = 0, n = zip_get_num_entries(z, 0); i < n; ++i) {
    const char* nm = zip_get_name(z, zip_uint64_t(i), 0);
    if (nm && asciiLower(nm).ends_with(".exe")) {
      chosen = i;
      name = nm;
    }
  }
  if (chosen < 0) throw Error("the SumatraPDF Sorvantile carries has no program in it");
  zip_stat_t st;
  zip_stat_init(&st);
  // The size decides both the comparison with the installed file and the buffer for unpacking, so
  // an entry without one is refused.
  if (zip_stat_index(z, zip_uint64_t(chosen), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
    throw Error(zip_strerror(z));

  auto dir = pathOf(folder);
  auto program = dir / pathOf(SumatraProgram);
  std::error_code ec;
  // Filled at most once: bytes unpacked for the digest are reused for writing when the digests
  // differ.
  std::optional<std::string> unpacked;
  // The size alone is no proof: a damaged or different program of the same size is replaced.
  if (fs::is_regular_file(program, ec) && fs::file_size(program, ec) == st.size && !ec) {
    unpacked = readEntry(z, zip_uint64_t(chosen), st.size);
    Sha256 h;
    h.add(unpacked->data(), unpacked->size());
    // A file that cannot be read has no digest, which compares unequal, so it is replaced.
    if (fileDigest(program) == h.done()) return;
  }
  if (!unpacked) unpacked = readEntry(z, zip_uint64_t(chosen), st.size);
  writeReplacing(program, *unpacked, fs::perms(0666));

  // The entry "SumatraPDF-3.6.1-64.exe" makes the text begin "SumatraPDF 3.6.1 is free software";
  // without a version the space before it goes too.
  auto version = versionOf(name);
  auto licence = fmt::format(
      "SumatraPDF{}{} is free software under the GNU General Public License, version 3; its source "
      "is published at https://github.com/sumatrapdfreader/sumatrapdf\n\n{}",
      version.empty() ? "" : " ", version, gplVersion3Text());
  writeReplacing(dir / pathOf(SumatraLicence), licence, fs::perms(0644));
}

void ensureSumatra(System& sys, const std::string& folder) {
  std::span<const unsigned char> bytes;
  try {
    // Only the fetch is inside the try, so a failed write is not reported as a failed reading of
    // the archive.
    bytes = sys.carriedSumatra();
  } catch (const std::exception& e) {
    throw wrap(e, "reading the SumatraPDF Sorvantile carries");
  }
  ensureSumatra(bytes, folder);
}

}  // namespace sv::platform
