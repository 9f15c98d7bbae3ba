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

// Keychain: the store the keychain library keeps the secret in on this desktop, KWallet's own
// API where the library takes KWallet (kwallet::inUse()), else the Secret Service; no insecure
// fallback. All complete on the main thread, after returning.
//
// The keyring is the user's: nothing here prompts, except where a call says so. Each call looks
// first with questions that never prompt: on the Secret Service the collections' Locked property,
// and a search only where no collection is locked (a password manager may call up its unlock
// dialog on a search, and hides the items of a locked database). "notFound" only from an open
// store that answered that the item is not there; a locked store is kKeychainLocked, one that did
// not answer kKeychainNotAvailable.
inline constexpr const char* kKeychainService = "kestro";
// Whether the store is KWallet's own API on this desktop; decided at the first call of the run.
bool keychainInKWallet();
void readKeychainPassword(
    const std::string& account,
    std::function<void(std::optional<std::string> value, std::optional<KeychainError> error)>
        completed);
// The one read that may prompt: a locked store is unlocked through its own prompt, and `shown`
// runs once that prompt is on its way to the screen (a store that is not there shows none). While
// the prompt waits, the store is looked at again on its signals and every few seconds; once it is
// open (by any road) the item is read and the read completes, and the prompt's later answer
// changes nothing. A prompt declined leaves a still locked store kKeychainLocked.
void readKeychainPasswordUnlocking(
    const std::string& account, std::function<void()> shown,
    std::function<void(std::optional<std::string> value, std::optional<KeychainError> error)>
        completed);
// The bus name searched is org.freedesktop.secrets unless a test names another.
void setKeychainSearchService(const std::string& name);
// What the store tells of an account's item, without unlocking anything: "absent" only from an
// open store, "locked" where it could be behind a lock.
enum class KeychainItem { absent, unlocked, locked, unknown };
void findKeychainItem(const std::string& account, std::function<void(KeychainItem item)> completed);
// An account that has an item already keeps it; the add then fails with kKeychainDuplicateItem.
// Writes go to the default collection, only while it is there and unlocked (else kKeychainLocked
// or kKeychainNoKeyring). Never prompts.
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
// an item there. With `mayPrompt`, a store that is locked or has no keyring yet is opened first
// with its own prompt (its unlock, or "choose password for new keyring"), and `shown` runs once
// that prompt is on its way to the screen; declined, the save fails with kKeychainDeclined. A
// refusal is logged, never thrown; `error` says why a save failed. `completed` runs on the main
// thread, after returning.
void saveSecret(
    const std::string& secret, bool replace, bool mayPrompt, std::function<void()> shown,
    std::function<void(SecretSave outcome, std::optional<KeychainError> error)> completed = {});

// This computer as the registration and login bodies describe it.
PlatformInfoTO makePlatformInfo();

}  // namespace kestro
