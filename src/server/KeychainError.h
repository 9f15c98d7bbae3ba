#pragma once

#include <cstdint>
#include <string>

namespace kestro {

// The error of the keychain operations.
struct KeychainError {
  enum class Code { unhandledError, notFound, unexpectedPasswordData };

  Code code = Code::unhandledError;
  std::int32_t status = 0;  // for unhandledError only

  static KeychainError unhandledError(std::int32_t status) {
    return {Code::unhandledError, status};
  }
  static KeychainError notFound() { return {Code::notFound, 0}; }
  static KeychainError unexpectedPasswordData() { return {Code::unexpectedPasswordData, 0}; }

  // "unhandledError(status: -25299)", "notFound", "unexpectedPasswordData".
  std::string description() const;

  friend bool operator==(const KeychainError&, const KeychainError&) = default;
};

// The status of an add whose account already has an item; that item is kept.
inline constexpr std::int32_t kKeychainDuplicateItem = -25299;
// The status of a read whose item exists in a locked collection that could not be unlocked.
inline constexpr std::int32_t kKeychainLocked = -25308;
// The status of a read whose absence could not be confirmed: the Secret Service could not be
// searched, or did not answer in time.
inline constexpr std::int32_t kKeychainNotAvailable = -25291;
// The status of a write where the store has no keyring yet to take it (no default collection, no
// wallet).
inline constexpr std::int32_t kKeychainNoKeyring = -25294;
// The status of a write or read whose store's own prompt the user declined.
inline constexpr std::int32_t kKeychainDeclined = -128;

}  // namespace kestro
