#pragma once
// Keys that a program of the clinic's (a device agent, a staff phone) is given once and sends with
// every request after. The server keeps only their hash, so a copy of the database opens nothing.

#include <string>
#include <string_view>

namespace sv::auth {

struct NewKey {
  std::string key;   // 32 random bytes as 64 lower-case hexadecimal characters, given out once
  std::string hash;  // keyHash(key), the form that is stored
};

// A fresh key from the secure random source; the source's failure is thrown.
NewKey newKey();

// The stored form of a key as sent: the SHA-256 of the text trimmed of white space at both ends,
// as 64 lower-case hexadecimal characters.
std::string keyHash(std::string_view key);

}  // namespace sv::auth
