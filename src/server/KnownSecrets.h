#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace kestro {

// Every token and secret this process holds or has held (access tokens, refresh-token ids, the
// device secret, exchange tokens), so that server text in a log line stays masked even when it
// echoes one that a renewal has since replaced. Fed where a secret enters; any thread.
class KnownSecrets {
public:
  static KnownSecrets& shared();

  // A run renews its token every few minutes for months, so only the latest kCapacity texts are
  // kept and the oldest go first: by then they have long expired.
  static constexpr std::size_t kCapacity = 64;
  // Shorter texts are no issued secret, and masking them would hide ordinary words.
  static constexpr std::size_t kMinimumLength = 8;

  // Remembers `secret` as the newest.
  void remember(const std::string& secret);
  // `text` with every remembered secret and every one of `also` (a call's own, of any length),
  // each also percent-encoded, replaced by the mask text.
  std::string masked(std::string text, const std::vector<std::string>& also = {}) const;
  std::size_t count() const;

  KnownSecrets() = default;
  KnownSecrets(const KnownSecrets&) = delete;
  KnownSecrets& operator=(const KnownSecrets&) = delete;

private:
  struct Secret {
    std::string text;
    std::string escaped;  // percent-encoded, empty when the same
  };
  mutable std::mutex mutex_;
  std::deque<Secret> secrets_;  // oldest first
};

// Replaces every occurrence of `secret` in `text` by the mask text.
void maskSecret(std::string& text, const std::string& secret);

}  // namespace kestro
