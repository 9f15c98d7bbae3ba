#include "server/KnownSecrets.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "logging/LogManager.h"
#include "records/Coding.h"
#include "records/HttpsUrl.h"

namespace kestro {

namespace {

// A log line is written escaped (escapedLogText()), and an escape can spell a secret with the
// text beside it: a TAB before "ok-7Hq2xY" is written "\tok-7Hq2xY". Each such place is masked
// in `text`, from the first to the last character it is written from. Only places that take in an
// escape count: the others are masked already, or lie in the mask text. Each round removes an
// escaped character and the mask text has none, so the rounds end.
void maskWritten(std::string& text, const std::vector<std::string>& forms) {
  std::vector<std::size_t> from;
  for (;;) {
    const std::string written = escapedLogText(text, from);
    if (written.size() == text.size()) return;  // nothing escaped: written as it is
    auto escaped = [&](std::size_t i) {
      return (i > 0 && from[i - 1] == from[i]) || (i + 1 < from.size() && from[i + 1] == from[i]);
    };
    std::optional<std::pair<std::size_t, std::size_t>> place;  // in `written`: start, end
    for (const std::string& form : forms) {
      if (form.empty()) continue;
      for (std::size_t at = written.find(form); at != std::string::npos && !place;
           at = written.find(form, at + 1)) {
        for (std::size_t i = at; i < at + form.size(); ++i) {
          if (escaped(i)) {
            place = std::pair(at, at + form.size());
            break;
          }
        }
      }
      if (place) break;
    }
    if (!place) return;
    const std::size_t first = from[place->first];
    const std::size_t last = from[place->second - 1];
    std::size_t end = text.size();
    for (std::size_t i = place->second; i < from.size(); ++i) {
      if (from[i] != last) {
        end = from[i];
        break;
      }
    }
    text.replace(first, end - first, kMaskText);
  }
}

}  // namespace

KnownSecrets& KnownSecrets::shared() {
  static KnownSecrets* instance = new KnownSecrets();
  return *instance;
}

KnownSecrets::Secret KnownSecrets::secretOf(const std::string& text) {
  std::string escaped = percentEncoded(text);
  if (escaped == text) escaped.clear();
  return {text, std::move(escaped)};
}

bool KnownSecrets::isHeldLocked(const std::string& text) const {
  for (const auto& [kind, secrets] : held_) {
    for (const Secret& secret : secrets) {
      if (secret.text == text) return true;
    }
  }
  return false;
}

void KnownSecrets::remember(const std::string& secret) {
  std::lock_guard lock(mutex_);
  rememberLocked(secret);
}

void KnownSecrets::rememberLocked(const std::string& secret) {
  if (secret.size() < kMinimumLength || isHeldLocked(secret)) return;
  auto known = std::find_if(secrets_.begin(), secrets_.end(),
                            [&](const Secret& s) { return s.text == secret; });
  if (known != secrets_.end()) secrets_.erase(known);
  secrets_.push_back(secretOf(secret));
  while (secrets_.size() > kCapacity) secrets_.pop_front();
}

void KnownSecrets::hold(Held kind, const std::vector<std::string>& forms) {
  std::vector<Secret> now;
  for (const std::string& form : forms) {
    const bool seen = std::any_of(now.begin(), now.end(),
                                  [&](const Secret& secret) { return secret.text == form; });
    if (form.size() >= kMinimumLength && !seen) now.push_back(secretOf(form));
  }
  std::lock_guard lock(mutex_);
  std::vector<Secret> before = std::exchange(held_[kind], {});
  for (const Secret& secret : now) {
    // Held now: out of the ageing ones.
    std::erase_if(secrets_, [&](const Secret& s) { return s.text == secret.text; });
  }
  held_[kind] = std::move(now);
  for (const Secret& secret : before) rememberLocked(secret.text);
}

std::string KnownSecrets::masked(std::string text, const std::vector<std::string>& also) const {
  std::vector<std::string> forms;
  for (const std::string& secret : also) {
    forms.push_back(secret);
    forms.push_back(percentEncoded(secret));
  }
  {
    std::lock_guard lock(mutex_);
    auto add = [&forms](const Secret& secret) {
      forms.push_back(secret.text);
      if (!secret.escaped.empty()) forms.push_back(secret.escaped);
    };
    for (const Secret& secret : secrets_) add(secret);
    for (const auto& [kind, secrets] : held_) {
      for (const Secret& secret : secrets) add(secret);
    }
  }
  // Longest first, so that a secret holding another is masked whole.
  std::stable_sort(forms.begin(), forms.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& form : forms) maskSecret(text, form);
  maskWritten(text, forms);
  return text;
}

std::size_t KnownSecrets::count() const {
  std::lock_guard lock(mutex_);
  std::size_t n = secrets_.size();
  for (const auto& [kind, secrets] : held_) n += secrets.size();
  return n;
}

void maskSecret(std::string& text, const std::string& secret) {
  if (secret.empty()) return;
  for (std::size_t pos = text.find(secret); pos != std::string::npos;
       pos = text.find(secret, pos + kMaskText.size())) {
    text.replace(pos, secret.size(), kMaskText);
  }
}

}  // namespace kestro
