#pragma once
// Secrets of the current user: random bytes from the system's cryptographic source, and protection
// of a stored secret so that only this user on this machine can read it back. Windows uses the Data
// Protection API; Linux encrypts with a key kept in the desktop's Secret Service (a keyring) and,
// when no keyring answers, leaves the value as it is.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace pelorin::platform {

// n bytes from the system's cryptographic random source.
std::string randomBytes(std::size_t n);

struct ProtectedSecret {
    std::string data;          // the bytes to store
    bool isProtected = false;  // false: nothing here protects secrets; data is the value as it is
    std::string why;           // when not protected: the reason, for the caller's log
};

// Protects value for the current user. Fails only when protection exists and did not work.
base::Result<ProtectedSecret> protectSecret(std::string_view value);

// The value that protectSecret protected. Fails for anything it did not protect (also for a value
// stored as it is) and when the protection cannot be undone here.
base::Result<std::string> unprotectSecret(std::string_view data);

}  // namespace pelorin::platform
