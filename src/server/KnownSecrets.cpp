#include "server/KnownSecrets.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "records/Coding.h"
#include "records/HttpsUrl.h"

namespace kestro {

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
