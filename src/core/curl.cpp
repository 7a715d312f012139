/*
 * Starts libcurl once per process and equips a transfer's handle with its headers, certificate
 * checks and a progress callback that polls the Ctx to stop it.
 */
#include "core/curl.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>

#include "core/ctx.hpp"
#include "core/error.hpp"

namespace sv::curl {

void start() {
  static std::once_flag once;
  // A throwing call leaves the flag unset, so the next sender tries again.
  std::call_once(once, [] {
    if (CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
      throw errorf("libcurl could not start: {}", curl_easy_strerror(rc));
  });
}

namespace {

int onProgress(void* ctx, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Ctx*>(ctx)->done() ? 1 : 0;
}

}  // namespace

bool hasControl(std::string_view s) noexcept {
  // Unsigned, because a UTF-8 byte from 0x80 up would be negative in a signed char and count as
  // below 0x20.
  for (char c : s)
    if (auto b = static_cast<unsigned char>(c); b < 0x20 || b == 0x7f) return true;
  return false;
}

bool addHeaders(Easy& e, std::initializer_list<const char*> lines) {
  for (const char* line : lines) {
    // On failure the old list stays intact, so e.list is replaced only on success and Easy still
    // frees it.
    curl_slist* more = curl_slist_append(e.list, line);
    if (!more) return false;
    e.list = more;
  }
  return true;
}

// libcurl keeps the address of ctx, not a copy, so ctx must outlive the transfer.
void cancelWith(CURL* h, const Ctx& ctx, std::string_view context) {
  set(h, CURLOPT_NOPROGRESS, 0L, context);
  set(h, CURLOPT_XFERINFOFUNCTION, onProgress, context);
  set(h, CURLOPT_XFERINFODATA, const_cast<Ctx*>(&ctx), context);
}

void verifyPeer(CURL* h, std::string_view context) {
  set(h, CURLOPT_SSL_VERIFYPEER, 1L, context);
  set(h, CURLOPT_SSL_VERIFYHOST, 2L, context);
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) set(h, CURLOPT_CAINFO, ca, context);
}

}  // namespace sv::curl
