#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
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

  // A run renews its token every few minutes for months, so only the latest kCapacity texts it
  // no longer holds are kept and the oldest go first: by then they have long expired. The ones
  // it holds (hold) are kept besides.
  static constexpr std::size_t kCapacity = 64;
  // Shorter texts are no issued secret, and masking them would hide ordinary words.
  static constexpr std::size_t kMinimumLength = 8;

  // What the run holds one of at a time.
  enum class Held { deviceSecret, accessToken, refreshTokenId, exchangeToken };

  // Remembers `secret` as the newest.
  void remember(const std::string& secret);
  // Remembers `forms` (the written forms of one secret; none when the run holds no such secret
  // now) as the `kind` the run holds: never dropped while held. The one held before is
  // remembered as the newest and ages from then on.
  void hold(Held kind, const std::vector<std::string>& forms);
  // `text` with every remembered secret and every one of `also` (a call's own, of any length),
  // each also percent-encoded, replaced by the mask text; also where the text as a log line
  // writes it (escaped) would show one. Places that overlap are masked as one. Takes time linear in
  // the text, whatever the number of places.
  std::string masked(std::string text, const std::vector<std::string>& also = {}) const;
  std::size_t count() const;

  KnownSecrets() = default;
  KnownSecrets(const KnownSecrets&) = delete;
  KnownSecrets& operator=(const KnownSecrets&) = delete;

  // Every form of a set at once: what ends at each byte of a text.
  class Search;

private:
  struct Secret {
    std::string text;
    std::string escaped;  // percent-encoded, empty when the same
  };
  mutable std::mutex mutex_;
  static Secret secretOf(const std::string& text);
  bool isHeldLocked(const std::string& text) const;
  void rememberLocked(const std::string& secret);

  std::deque<Secret> secrets_;  // no longer held, oldest first
  std::map<Held, std::vector<Secret>> held_;
  // Of the secrets above; made again after they change.
  mutable std::shared_ptr<const Search> search_;
};

}  // namespace kestro
