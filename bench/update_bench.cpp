// Checking an update package: the inspection of a package holding a 64 MiB program, stored in the
// zip as the signing tool packs it (manifest, signature, and the program's SHA-256 read through
// libzip in pieces), beside the floor of any such check, a plain read of the same program file
// through OpenSSL's SHA-256 (bench/update_run).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>
#include <zip.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/ctx.hpp"
#include "core/json.hpp"
#include "core/random.hpp"
#include "modules/setup/archive.hpp"
#include "modules/setup/updates.hpp"
#include "modules/setup/verifier.hpp"

namespace {

namespace fs = std::filesystem;
using namespace sv;
using namespace sv::service;

// This is 67,108,864 bytes, a multiple of eight, so the loop that fills the buffer eight bytes at
// a time leaves no tail unfilled.
constexpr std::size_t ProgramBytes = 64 << 20;

// Builds the whole fixture in its constructor, in an order the contents force: the program's
// digest goes into the manifest, the manifest is signed, and only then is the zip written. The
// signing key lives only inside the constructor; the verifier made from its public half is what
// lets the package be checked afterwards.
struct Package {
  Package() {
    // mkdtemp overwrites the X's in place, so the template has to be a string that can be written
    // to.
    std::string tmpl = (fs::temp_directory_path() / "sv-update-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    program = (dir / "sorvantile").string();
    path = (dir / "bench.svup").string();

    std::vector<char> bytes(ProgramBytes);
    // The fixed seed gives the same program bytes, and so the same digest, on every run.
    std::mt19937_64 rng(7);
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      auto v = rng();
      std::memcpy(&bytes[i], &v, 8);
    }
    std::ofstream(program, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    Sha256 sha;
    sha.add(bytes.data(), bytes.size());

    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* kc = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(kc);
    EVP_PKEY_keygen(kc, &key);
    EVP_PKEY_CTX_free(kc);
    unsigned char raw[32];
    std::size_t n = sizeof raw;
    EVP_PKEY_get_raw_public_key(key, raw, &n);
    // The 32 raw bytes make 43 base64 characters without padding, so one "=" completes the 44.
    verifier = std::make_unique<UpdateVerifier>(base64(std::string(reinterpret_cast<char*>(raw), n), false) + "=");

    Manifest m;
    m.version = "9.9.9";
    m.builtAt = *ParseSQLTime("2026-12-01 05:00:00");
    m.binarySha256 = sha.hex();
    // The statement is taken once version, build time and digest are set, since a later change to
    // them would not be what was signed.
    const auto statement = signedStatement(m);
    std::string sig(64, '\0');
    std::size_t sigLen = sig.size();
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // Ed25519 hashes internally, so no digest is named and the message is signed in one call
    // rather than in pieces.
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &sigLen,
                   reinterpret_cast<const unsigned char*>(statement.data()), statement.size());
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(key);
    // A signature of 64 bytes makes 86 base64 characters, and "==" brings them to 88.
    m.signature = base64(sig, false) + "==";
    manifest = json::encode(m);

    int code = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    // libzip reads the buffer and the program file only at zip_close, and does not own the buffer,
    // so both must still exist then.
    zip_int64_t mi = zip_file_add(z, "manifest.json", zip_source_buffer(z, manifest.data(), manifest.size(), 0), 0);
    zip_int64_t pi = zip_file_add(z, "sorvantile", zip_source_file(z, program.c_str(), 0, -1), 0);
    // Both entries are stored uncompressed, so no inflating enters the measured time.
    zip_set_file_compression(z, static_cast<zip_uint64_t>(mi), ZIP_CM_STORE, 0);
    zip_set_file_compression(z, static_cast<zip_uint64_t>(pi), ZIP_CM_STORE, 0);
    if (zip_close(z) != 0) throw std::runtime_error("writing the package");
  }
  ~Package() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
  std::string program, path, manifest;
  std::unique_ptr<UpdateVerifier> verifier;
};

// The first benchmark to ask builds the package; both share it, and the folder is removed at
// program exit.
Package& package() {
  static Package p;
  return p;
}

void BM_Inspect(benchmark::State& state) {
  auto& p = package();
  Ctx ctx;
  for (auto _ : state) {
    auto out = InspectPackage(ctx, *p.verifier, p.path, "2.0.0");
    benchmark::DoNotOptimize(out);
  }
  // Only the program's bytes are counted, as in BM_Sha256File, so the two throughputs compare
  // directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * ProgramBytes);
}
BENCHMARK(BM_Inspect)->Unit(benchmark::kMillisecond);

void BM_Sha256File(benchmark::State& state) {
  auto& p = package();
  // The 1 MiB buffer is allocated once, outside the timed loop; opening and closing the file are
  // timed.
  std::vector<char> buf(1 << 20);
  for (auto _ : state) {
    int fd = ::open(p.program.c_str(), O_RDONLY | O_CLOEXEC);
    Sha256 sha;
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) sha.add(buf.data(), static_cast<std::size_t>(n));
    ::close(fd);
    auto hex = sha.hex();
    benchmark::DoNotOptimize(hex);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * ProgramBytes);
}
BENCHMARK(BM_Sha256File)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
