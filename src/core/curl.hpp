#pragma once
// What the senders that speak through libcurl share: its process-wide start, which must happen
// once before any handle is made and is not safe to run from two threads at once, and a handle
// that frees itself.

#include <curl/curl.h>

#include <initializer_list>
#include <string_view>

#include "core/error.hpp"

namespace sv {
class Ctx;
}

namespace sv::curl {

// Starts libcurl the first time it is called; later calls return at once. Throws sv::Error when
// libcurl cannot start (a later call tries again).
void start();

// One transfer's handle and the list it sends (recipients, headers), freed together. `h` is
// null when libcurl could not make one.
struct Easy {
  CURL* h = curl_easy_init();
  curl_slist* list = nullptr;
  Easy() = default;
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;
  ~Easy() {
    if (list) curl_slist_free_all(list);
    if (h) curl_easy_cleanup(h);
  }
};

// Whether the text holds a control character: a header value with one would add headers of its own.
bool hasControl(std::string_view s) noexcept;

// Appends the header lines to the handle's list; false when memory ran out.
bool addHeaders(Easy& e, std::initializer_list<const char*> lines);

// Sets one option; a refusal is thrown as "<context>: <libcurl's reason>".
template <typename T>
void set(CURL* h, CURLoption opt, T value, std::string_view context) {
  if (CURLcode rc = curl_easy_setopt(h, opt, value); rc != CURLE_OK) throw wrap(Error(curl_easy_strerror(rc)), context);
}

// Ends the transfer (CURLE_ABORTED_BY_CALLBACK) once the context is done; libcurl asks at least
// once a second, and with every piece of data.
void cancelWith(CURL* h, const Ctx& ctx, std::string_view context);

// Verifies the peer's certificate and name; SSL_CERT_FILE, the OpenSSL convention, names another
// trust store (a private authority, tests).
void verifyPeer(CURL* h, std::string_view context);

}  // namespace sv::curl
