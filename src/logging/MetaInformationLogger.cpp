/*
 * Collects build, machine, OS, boot-time and language facts for the requested types into a map
 * keyed by their text names. It then hands one "Meta information: [...]" line to the delegate. The
 * delegate is held weakly under a mutex, and once it is gone log() does nothing. Each type maps to
 * its key text by using its enum value as an index into kKeys.
 */
#include "logging/MetaInformationLogger.h"

#include <sys/utsname.h>

#include <QLocale>
#include <algorithm>
#include <array>
#include <fstream>

#include "records/Bundle.h"
#include "records/OptionalForm.h"

namespace kestro {

namespace {
// The order must match MetaInformationType's values, which index this table; at() throws for any
// other value.
constexpr std::array<std::string_view, 8> kKeys{
    "CFBundleIdentifier",
    "DTCompiler",
    "CFBundleShortVersionString",
    "CFBundleVersion",
    "ModelType",
    "CurrentOSVersion",
    "UpTime",
    "Language",
};

}  // namespace

std::string_view metaInformationTypeText(MetaInformationType type) {
  return kKeys.at(static_cast<std::size_t>(type));
}

std::optional<MetaInformationType> metaInformationTypeFromText(std::string_view text) {
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    // Exact, case-sensitive match; unknown text gives nullopt.
    if (kKeys[i] == text) return static_cast<MetaInformationType>(i);
  }
  return std::nullopt;
}

const std::vector<MetaInformationType>& allMetaInformationTypes() {
  static const std::vector<MetaInformationType> all{
      MetaInformationType::identifier, MetaInformationType::compiler,
      MetaInformationType::version,    MetaInformationType::buildNumber,
      MetaInformationType::modelType,  MetaInformationType::currentOSVersion,
      MetaInformationType::upTime,     MetaInformationType::language};
  return all;
}

std::weak_ptr<MetaInformationLoggerDelegate> MetaInformationLogger::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_;
}

void MetaInformationLogger::setDelegate(std::weak_ptr<MetaInformationLoggerDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

void MetaInformationLogger::log(std::vector<MetaInformationType> types, Level level) {
  // An empty list means every type; duplicate types are harmless.
  if (types.empty()) types = allMetaInformationTypes();
  auto receiver = delegate().lock();
  if (!receiver) return;
  auto wanted = [&](MetaInformationType t) {
    return std::find(types.begin(), types.end(), t) != types.end();
  };
  // A std::map, so the line lists facts sorted by key text, such as CFBundleIdentifier before
  // DTCompiler before Language, whatever order the types had.
  std::map<std::string, std::string> facts;
  auto key = [](MetaInformationType t) { return std::string(metaInformationTypeText(t)); };
  for (auto t : {MetaInformationType::identifier, MetaInformationType::compiler,
                 MetaInformationType::version, MetaInformationType::buildNumber}) {
    if (!wanted(t)) continue;
    // An absent value leaves its key out of the line.
    if (auto value = buildValue(t)) facts[key(t)] = *value;
  }
  if (wanted(MetaInformationType::modelType)) {
    facts[key(MetaInformationType::modelType)] = machineName();
  }
  if (wanted(MetaInformationType::currentOSVersion)) {
    facts[key(MetaInformationType::currentOSVersion)] = osVersion();
  }
  if (wanted(MetaInformationType::upTime)) {
    facts[key(MetaInformationType::upTime)] =
        std::to_string(bootTimeMicroseconds()) + " microseconds";
  }
  if (wanted(MetaInformationType::language)) {
    if (auto code = languageCode()) facts[key(MetaInformationType::language)] = *code;
  }
  receiver->log("Meta information: " + describe(facts), level);
}

std::string MetaInformationLogger::describe(const std::map<std::string, std::string>& facts) {
  // Otherwise the form is [key: value, key: value], with each side passed through quotedText().
  if (facts.empty()) return "[:]";
  std::string text = "[";
  bool first = true;
  for (const auto& [key, value] : facts) {
    if (!first) text += ", ";
    first = false;
    text += quotedText(key) + ": " + quotedText(value);
  }
  return text + "]";
}

std::optional<std::string> MetaInformationLogger::buildValue(MetaInformationType type) {
  switch (type) {
    // These values are fixed when the program is built.
    case MetaInformationType::identifier: return KESTRO_BUNDLE_IDENTIFIER;
    case MetaInformationType::compiler: return KESTRO_COMPILER;
    // The bundle's own entries, so that "CFBundleVersion" is the whole bundle version.
    case MetaInformationType::version:
    case MetaInformationType::buildNumber:
      return Bundle::main().infoValue(metaInformationTypeText(type));
    // The other types are not build values, and log() never asks for them here.
    default: return std::nullopt;
  }
}

std::string MetaInformationLogger::machineName() {
  struct utsname names {};
  // On failure the model is recorded as an empty string.
  if (uname(&names) != 0) return {};
  return std::string(names.machine);
}

std::string MetaInformationLogger::osVersion() {
  std::ifstream release("/etc/os-release");
  std::string line;
  while (std::getline(release, line)) {
    // A starts-with test; 12 is the length of "PRETTY_NAME=". For example, PRETTY_NAME="Example OS
    // 1" yields Example OS 1, with quotes removed only when both ends match.
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    std::string value = line.substr(12);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  struct utsname names {};
  // With no PRETTY_NAME line or no readable file, the kernel release is used.
  if (uname(&names) != 0) return "Linux";
  return std::string("Linux ") + names.release;
}

long MetaInformationLogger::bootTimeMicroseconds() {
  // The boot time as the kernel gives it ("btime" in /proc/stat) has whole seconds only, so its
  // sub-second part is 0; a failed read gives 0 as well.
  struct {
    long long seconds = 0;
    long microseconds = 0;
  } boot;
  std::ifstream stat("/proc/stat");
  std::string word;
  while (stat >> word) {
    if (word == "btime") {
      stat >> boot.seconds;
      break;
    }
  }
  return boot.microseconds;
}

std::optional<std::string> MetaInformationLogger::languageCode() {
  const QLocale locale = QLocale::system();
  // C and AnyLanguage give no language code, so the key is left out.
  if (locale.language() == QLocale::C || locale.language() == QLocale::AnyLanguage) {
    return std::nullopt;
  }
  // Qt's code for the language, such as "en".
  return QLocale::languageToCode(locale.language()).toStdString();
}

}  // namespace kestro
