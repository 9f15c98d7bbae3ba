#include "server/KnownSecrets.h"

#include <QUrl>
#include <algorithm>
#include <vector>

#include "records/Coding.h"

namespace kestro {

namespace {

std::string percentEncoded(const std::string& text) {
  return QUrl::toPercentEncoding(QString::fromStdString(text)).toStdString();
}

}  // namespace

KnownSecrets& KnownSecrets::shared() {
  static KnownSecrets* instance = new KnownSecrets();
  return *instance;
}

void KnownSecrets::remember(const std::string& secret) {
  if (secret.size() < kMinimumLength) return;
  std::string escaped = percentEncoded(secret);
  if (escaped == secret) escaped.clear();
  std::lock_guard lock(mutex_);
  auto known = std::find_if(secrets_.begin(), secrets_.end(),
                            [&](const Secret& s) { return s.text == secret; });
  if (known != secrets_.end()) secrets_.erase(known);
  secrets_.push_back({secret, std::move(escaped)});
  while (secrets_.size() > kCapacity) secrets_.pop_front();
}

std::string KnownSecrets::masked(std::string text, const std::vector<std::string>& also) const {
  std::vector<std::string> forms;
  for (const std::string& secret : also) {
    forms.push_back(secret);
    forms.push_back(percentEncoded(secret));
  }
  {
    std::lock_guard lock(mutex_);
    for (const Secret& secret : secrets_) {
      forms.push_back(secret.text);
      if (!secret.escaped.empty()) forms.push_back(secret.escaped);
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
  return secrets_.size();
}

void maskSecret(std::string& text, const std::string& secret) {
  if (secret.empty()) return;
  for (std::size_t pos = text.find(secret); pos != std::string::npos;
       pos = text.find(secret, pos + kMaskText.size())) {
    text.replace(pos, secret.size(), kMaskText);
  }
}

}  // namespace kestro
