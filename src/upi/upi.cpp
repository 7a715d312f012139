#include "upi/upi.hpp"

#include <qrencode.h>
#include <re2/re2.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "core/text.hpp"

namespace sv::upi {

namespace {

// The most any QR code holds (version 40, level L, digits only): anything longer is refused
// before the encoder spends work and memory on it.
constexpr std::size_t MostAQRHolds = 7089;
constexpr int QuietZone = 4;

const re2::RE2& idPattern() {
  static const re2::RE2 pattern(R"(^[a-zA-Z0-9._-]{2,256}@[a-zA-Z][a-zA-Z0-9.-]{1,64}$)");
  return pattern;
}

struct FreeQR {
  void operator()(QRcode* q) const noexcept { QRcode_free(q); }
};

}  // namespace

bool ValidID(std::string_view id) {
  auto t = trimSpace(id);
  return re2::RE2::FullMatch(re2::StringPiece(t.data(), t.size()), idPattern());
}

std::string Link(std::string_view id, std::string_view payee, Paise amount, std::string_view note) {
  if (!ValidID(id)) throw Error("a payment link needs a UPI ID");
  if (amount.value() <= 0) throw errorf("a payment link needs an amount above 0, not {}", amount.value());
  return fmt::format("upi://pay?pa={}&pn={}&am={}.{:02}&cu=INR&tn={}", trimSpace(id), queryEscape(trimSpace(payee)),
                     amount.value() / 100, amount.value() % 100, queryEscape(note));
}

Matrix Modules(std::string_view text) {
  if (text.size() > MostAQRHolds) throw refuse(ErrTooLong, 400);
  errno = 0;
  // Version 0: the encoder picks the smallest that holds the text. A C string cannot carry a NUL,
  // so text with one goes whole in 8-bit mode.
  std::unique_ptr<QRcode, FreeQR> qr(
      text.find('\0') != std::string_view::npos
          ? QRcode_encodeData(int(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M)
          : QRcode_encodeString(std::string(text).c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  if (!qr) {
    if (errno == ERANGE) throw refuse(ErrTooLong, 400);
    throw errorf("drawing a QR code: {}", std::strerror(errno));
  }
  auto n = static_cast<std::size_t>(qr->width);
  Matrix m(n, std::vector<bool>(n));
  for (std::size_t y = 0; y < n; ++y)
    for (std::size_t x = 0; x < n; ++x) m[y][x] = qr->data[y * n + x] & 1;  // bit 0: dark
  return m;
}

std::string SVG(std::string_view text) {
  Matrix m = Modules(text);
  int n = int(m.size()) + 2 * QuietZone;
  std::string out;
  out.reserve(200 + m.size() * m.size() * 10);
  fmt::format_to(std::back_inserter(out),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 {0} {0}" shape-rendering="crispEdges">)"
                 R"(<rect width="{0}" height="{0}" fill="#fff"/><path fill="#000" d=")",
                 n);
  // "M<x> <y>h1v1h-1z" per dark module, the row's number written once per row.
  char row[16], col[16];
  for (std::size_t y = 0; y < m.size(); ++y) {
    auto rowEnd = std::to_chars(row, row + sizeof row, y + QuietZone).ptr;
    for (std::size_t x = 0; x < m[y].size(); ++x) {
      if (!m[y][x]) continue;
      out.push_back('M');
      out.append(col, std::to_chars(col, col + sizeof col, x + QuietZone).ptr);
      out.push_back(' ');
      out.append(row, rowEnd);
      out.append("h1v1h-1z");
    }
  }
  out += R"("/></svg>)";
  return out;
}

}  // namespace sv::upi
