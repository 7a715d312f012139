// A bill's UPI payment link drawn as a QR code in SVG, beside libqrencode's bare encoding of the
// same text: what the matrix and the SVG text add on top of the encoder.
#include <benchmark/benchmark.h>
#include <qrencode.h>

#include "upi/upi.hpp"

namespace {

const std::string& billLink() {
  static const std::string link =
      sv::upi::Link("asha.clinic@okhdfcbank", "Asha & Sons Clinic", sv::Paise(123450), "INV-20261216-000042");
  return link;
}

void BM_QRCodeOfABillsLink_Ours(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(sv::upi::SVG(billLink()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QRCodeOfABillsLink_Ours);

void BM_QRCodeOfABillsLink_QRencode(benchmark::State& state) {
  for (auto _ : state) {
    QRcode* qr = QRcode_encodeString(billLink().c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    benchmark::DoNotOptimize(qr);
    QRcode_free(qr);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QRCodeOfABillsLink_QRencode);

}  // namespace

BENCHMARK_MAIN();
