/*
 * Loads an Ed25519 public key once and then answers whether a 64-byte signature fits a message.
 * The constructor either ends with a usable key or throws, so Verify never meets a null one. The
 * key object belongs to the instance until the destructor frees it, while each Verify call makes
 * and frees a digest context of its own.
 */
#include "modules/setup/verifier.hpp"

#include <openssl/evp.h>

#include "core/error.hpp"
#include "core/random.hpp"
#include "core/text.hpp"

#ifndef SORVANTILE_UPDATE_KEY
#error "the build sets SORVANTILE_UPDATE_KEY, the public key update packages are signed with"
#endif

namespace sv::service {

// The private half is kept by the maker, off this machine; it signs the update packages.
const std::string_view UpdateSigningKey = SORVANTILE_UPDATE_KEY;

UpdateVerifier::UpdateVerifier(std::string_view keyBase64) {
  auto fail = [](std::string why) { return wrap(Error(std::move(why)), "the update-signing key could not be loaded"); };
  auto raw = decodeBase64(trimSpace(keyBase64, " \t\r\n"));
  if (!raw) throw fail("it is not base64 text");
  if (raw->size() != 32) throw fail(fmt::format("it gives {} bytes, not 32", raw->size()));
  key_ = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw->data()),
                                     raw->size());
  if (!key_) throw fail("it is not an Ed25519 public key");
}

UpdateVerifier::~UpdateVerifier() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

bool UpdateVerifier::Verify(std::string_view message, std::string_view signature) const {
  if (signature.size() != 64) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (!md) return false;
  // Ed25519 does its own hashing, so the digest argument must stay null. OpenSSL may report errors
  // as negative numbers, which would count as true; hence the comparison with 1.
  bool ok = EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_)) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

}  // namespace sv::service
