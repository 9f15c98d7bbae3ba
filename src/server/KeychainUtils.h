#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "server/KeychainError.h"

namespace kestro {

struct PlatformInfoTO;

// The device secret of the older sealed setting "secret". The first non-blank value found is kept
// for the rest of the run. (The device id of the setting "token" has its one reader in the
// application's stored settings.)
std::optional<std::string> storedDeviceSecret();
// Forgets the kept value (tests).
void resetStoredCredentialCaches();

// Settings key of the key that opens the older sealed values; its default is the key the earlier
// releases used, built in only as that default.
inline constexpr const char* kCredentialKeySetting = "credentialKey";
// The 16 bytes that open sealed values: the setting above, else the built-in default.
std::string credentialKey();

// Opens a sealed value: standard base64 of a 12-byte nonce, the ciphertext and a 16-byte tag
// (AES-GCM, no associated data), at least 28 bytes. Absent when it is not base64, too short,
// fails authentication, or its plaintext is not UTF-8.
std::optional<std::string> openSealedValue(std::string_view base64, std::string_view key);

// Keychain (Secret Service through qtkeychain, no insecure fallback). All complete on the main
// thread, after returning.
//
// The keyring is the user's: nothing here unlocks it, except readKeychainPasswordUnlocking().
// Each call looks first with a search of the Secret Service, which sees locked items without
// unlocking them, and calls the library only where it cannot prompt: an item in a locked
// collection is kKeychainLocked, an item found in none is notFound, a search that failed or was
// not answered is kKeychainNotAvailable.
inline constexpr const char* kKeychainService = "kestro";
void readKeychainPassword(
    const std::string& account,
    std::function<void(std::optional<std::string> value, std::optional<KeychainError> error)>
        completed);
// The one read that may prompt: an item in a locked collection is unlocked through the Secret
// Service's own prompt. While the prompt waits, the Secret Service is looked at again on its
// signals and every few seconds; once the item is readable without a prompt (unlocked by any
// road) it is read and the read completes, and the prompt's later answer changes nothing. A
// prompt dismissed, or one that could not be shown, leaves a still locked item kKeychainLocked.
void readKeychainPasswordUnlocking(
    const std::string& account,
    std::function<void(std::optional<std::string> value, std::optional<KeychainError> error)>
        completed);
// The bus name searched is org.freedesktop.secrets unless a test names another.
void setKeychainSearchService(const std::string& name);
// What a search tells of an account's item, without unlocking anything.
enum class KeychainItem { absent, unlocked, locked, unknown };
void findKeychainItem(const std::string& account, std::function<void(KeychainItem item)> completed);
// An account that has an item already keeps it; the add then fails with kKeychainDuplicateItem.
// Writes go to the default collection, only while it is unlocked (else kKeychainLocked).
void addKeychainPassword(const std::string& account, const std::string& value,
                         std::function<void(std::optional<KeychainError> error)> completed);
// Drops the keychain's connection to the Secret Service (libsecret's default service and its
// session), so that the next call meets the daemon that owns the name now: one that crashed,
// was replaced or was started again. Harmless when there is none.
void forgetSecretServiceConnection();

// What became of a save of the device secret.
enum class SecretSave {
  saved,
  itemExists,  // the account has an item already; it was kept
  failed,
};
// Saves the device secret under the account "secret": adds it, or with `replace` writes it over
// an item there. A refusal is logged, never thrown. `completed` runs on the main thread, after
// returning.
void saveSecret(const std::string& secret, bool replace,
                std::function<void(SecretSave outcome)> completed = {});

// This computer as the registration and login bodies describe it.
PlatformInfoTO makePlatformInfo();

}  // namespace kestro
