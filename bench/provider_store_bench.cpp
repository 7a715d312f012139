// The provider's C-STORE path for bench/dicom_store_run: "make DIR N" writes N objects of 2 MB;
// "serve DIR" runs the provider on a free loopback port (printed on the first line), filing each
// object into DIR as the storage callback of the server will, until its input closes.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "dicomenc/dicomenc.hpp"
#include "dicomnet/server.hpp"
#include "dicomnet/tcp.hpp"

namespace {

using sv::dicomenc::Elem;

constexpr std::string_view kSC = "1.2.840.10008.5.1.4.1.1.7";

int make(const std::filesystem::path& dir, int n) {
  std::filesystem::create_directories(dir);
  std::string pixels(2 << 20, '\0');
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<char>(i * 31);
  for (int k = 0; k < n; ++k) {
    std::string inst = "1.2.826.0.1.3680043.9.56.9." + std::to_string(k + 1);
    std::vector<Elem> ds = {
        Elem(0x00080016, "UI", std::string(kSC)), Elem(0x00080018, "UI", inst),
        Elem(0x00100010, "PN", std::string("Bench^Object")), Elem(0x00280002, "US", std::uint16_t{1}),
        Elem(0x00280004, "CS", std::string("MONOCHROME2")), Elem(0x00280010, "US", std::uint16_t{1024}),
        Elem(0x00280011, "US", std::uint16_t{1024}), Elem(0x00280100, "US", std::uint16_t{16}),
        Elem(0x00280101, "US", std::uint16_t{16}), Elem(0x00280102, "US", std::uint16_t{15}),
        Elem(0x00280103, "US", std::uint16_t{0}), Elem(0x7FE00010, "OW", sv::dicomenc::Bytes{pixels}),
    };
    std::ofstream(dir / (std::to_string(k + 1) + ".dcm"), std::ios::binary)
        << sv::dicomenc::Part10(kSC, inst, "1.2.840.10008.1.2.1", sv::dicomenc::Encode(ds, true));
  }
  return 0;
}

int serve(const std::filesystem::path& dir) {
  sv::dicomnet::Server s;
  s.AETitle = "SORVANTILE";
  s.TempDir = dir;
  s.Store = [&](sv::dicomnet::Received& r) -> std::optional<sv::Error> {
    auto to = dir / (r.SOPInstance + ".dcm");
    if (!r.Path.empty()) {
      std::filesystem::rename(r.Path, to);
    } else {
      std::ofstream(to, std::ios::binary) << r.File;
    }
    return std::nullopt;
  };
  sv::dicomnet::Listener l("127.0.0.1", 0);
  std::cout << l.port() << std::endl;
  std::thread t([&] { s.Serve(l); });
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  l.close();
  t.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 2 ? argv[1] : "";
  if (mode == "make" && argc == 4) return make(argv[2], std::stoi(argv[3]));
  if (mode == "serve") return serve(argv[2]);
  std::cerr << "usage: provider_store_bench make DIR N | serve DIR\n";
  return 2;
}
