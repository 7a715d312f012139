#include "core/curl.hpp"

#include <curl/curl.h>

#include <mutex>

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

}  // namespace sv::curl
