#include "app/StoredSettings.h"

#include <QUuid>

#include "app/StartupRoad.h"
#include "logging/KestroLogger.h"
#include "records/Defaults.h"
#include "records/StringHelpers.h"
#include "server/KeychainUtils.h"

namespace kestro::app {

namespace {

constexpr const char* kSetupLabel = "setupProperties(completed:)";
constexpr const char* kCredentialsLabel = "loadCredentials()";
constexpr const char* kSaveSettingLabel = "saveSetting(key:value:)";

using Step = StartupRoad::Step;

// What the settings file holds under `key`, a registered default aside; absent when blank.
std::optional<std::string> storedSetting(const std::string& key) {
  if (!defaults().hasStoredValue(key)) return std::nullopt;
  auto stored = defaults().string(key);
  if (isBlank(stored)) return std::nullopt;
  return stored;
}

// The text of a UUID in braces, as Qt writes one by default; the text itself otherwise.
std::string unbraced(const std::string& text) {
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') return text.substr(1, 36);
  return text;
}

}  // namespace

StoredSettings::StoredSettings(StartupRoad& road, Talk talk) : road_(road), talk_(std::move(talk)) {
  judgeWrites();
}

void StoredSettings::judgeWrites() {
  // Stateless, so that it holds for writes from any thread, and after this owner is gone.
  defaults().setJudgement([]() -> std::optional<std::string> {
    StoredId stored = readStoredId();
    if (stored.damage.empty()) return std::nullopt;
    return stored.damage;
  });
}

StoredSettings::StoredId StoredSettings::readStoredId() {
  StoredId stored;
  const auto text = storedSetting("token");
  if (!text) return stored;
  stored.text = *text;
  if (auto id = Uuid::parse(unbraced(*text))) {
    stored.id = id;
    return stored;
  }
  if (auto opened = openSealedValue(*text, credentialKey())) {
    if (auto id = Uuid::parse(*opened)) {
      stored.id = id;
      stored.text = *opened;
      stored.sealed = true;
      return stored;
    }
  }
  stored.damage = "the device id it holds is damaged";
  return stored;
}

std::optional<std::string> StoredSettings::unreadable(StoredId& stored) const {
  if (auto why = defaults().unreadable()) return why;
  stored = readStoredId();
  if (stored.damage.empty()) return std::nullopt;
  return stored.damage;
}

std::optional<std::string> StoredSettings::whyUnreadable() const {
  StoredId stored;
  return unreadable(stored);
}

bool StoredSettings::unread() {
  StoredId stored;
  const auto why = unreadable(stored);
  const std::string path = defaults().path();
  const bool wasUnread = road_.wants(Step::readSettings);
  road_.want(Step::readSettings, why.has_value());
  if (!why) {
    read_ = stored;
    if (wasUnread) KLOG_INFO(kSetupLabel, "The settings file " + path + " can be read now");
    return false;
  }
  if (wasUnread) return true;
  KLOG_WARN(kSetupLabel, "Cannot read the settings file " + path + ": " + *why +
                             "; not starting without the device id and host it holds");
  tellUnreadable(path, *why, stored);
  return true;
}

void StoredSettings::tellUnreadable(const std::string& path, const std::string& why,
                                    const StoredId& stored) {
  if (!stored.damage.empty()) {
    KLOG_WARN(kSetupLabel, "The device id stored in " + path + " is no id: \"" + stored.text +
                               "\"; it is left as it is");
  }
  notice_ = Notice::notReadable;
  if (!talk_.notice) return;
  talk_.notice("Settings not readable",
               "Kestro cannot read its settings file " + path + " (" + why +
                   "), which holds this computer's device identity. It does not report until the "
                   "file can be read, and neither changes the file nor saves Settings meanwhile. "
                   "Kestro tries again by itself.");
}

std::optional<Uuid> StoredSettings::loadDeviceId() {
  // Read here as well: the file may have changed since start-up asked.
  if (unread()) return std::nullopt;
  if (read_.id) {
    KLOG_INFO(kCredentialsLabel, "Using device Id " + read_.text);
    // An older sealed value is stored as its plain text from now on.
    if (read_.sealed) defaults().setString("token", read_.text);
    firstStart_ = false;
    return *read_.id;
  }
  const std::string fresh =
      QUuid::createUuid().toString(QUuid::WithoutBraces).toLower().toStdString();
  firstStart_ = true;
  // Lost, the id would make this computer a new device at the next start.
  save("token", fresh);
  return Uuid::parse(fresh);
}

const std::optional<std::string>& StoredSettings::readHost() {
  if (auto api = storedSetting("api")) {
    host_ = *api;
  } else if (auto kept = kept_.find("api"); kept != kept_.end()) {
    host_ = kept->second;
  }
  return host_;
}

void StoredSettings::save(const std::string& key, const std::string& value) {
  if (defaults().setString(key, value)) {
    kept_.erase(key);
    road_.want(Step::writeSettings, anyKept());
  } else {
    notSaved(key, value);
  }
}

void StoredSettings::notSaved(const std::string& key, const std::string& value) {
  kept_[key] = value;
  road_.want(Step::writeSettings);
  const std::string path = defaults().path();
  const std::string why = defaults().writeFailure();
  KLOG_WARN(kSaveSettingLabel, "Could not write \"" + key + "\" to the settings file " + path +
                                   " (" + why +
                                   "), going on with the value in memory and trying again later");
  road_.failed();
  tellNotSaved(path, why);
}

void StoredSettings::tellNotSaved(const std::string& path, const std::string& why) {
  // Told once; again only where the notice of an unreadable file has replaced it since and the
  // file reads now.
  if (notice_ == Notice::notSaved || road_.wants(Step::readSettings)) return;
  notice_ = Notice::notSaved;
  // Only what this run holds and the file lacks is at stake.
  std::string atStake;
  for (const auto& [kept, unused] : kept_) {
    if (!atStake.empty()) atStake += " and ";
    atStake += kept == "token" ? "this computer's device identity and any registration made with it"
               : kept == "api" ? "the server host saved in Settings"
                               : "the setting \"" + kept + "\"";
  }
  if (!talk_.notice) return;
  talk_.notice("Settings not saved", "Kestro cannot write its settings file " + path + " (" + why +
                                         "). Until the file can be written, a restart loses " +
                                         atStake + ". Kestro tries again by itself.");
}

void StoredSettings::take() {
  const std::string path = defaults().path();
  std::optional<Uuid> takenId;
  bool hostChanged = false;
  if (keeps("token")) {
    // The file that appeared is judged as at start: one that cannot be read, or holds a damaged
    // id, is never written over, and the run's own id is no device's meanwhile.
    StoredId stored;
    if (const auto why = unreadable(stored)) {
      KLOG_WARN(kSaveSettingLabel, "Cannot read the settings file " + path + ": " + *why +
                                       "; dropping the id " + kept_["token"] +
                                       " that this run made as a first start");
      kept_.erase("token");
      firstStart_ = false;
      road_.want(Step::readSettings);
      road_.want(Step::writeSettings, anyKept());
      tellUnreadable(path, *why, stored);
      road_.failed();
      if (talk_.deviceIdUnreadable) talk_.deviceIdUnreadable();
      return;
    }
    if (stored.id) {
      // The file's settings hold from here on, its logging switch among them.
      KestroLogger::shared().setEnabled(defaults().boolean("logsEnabled"));
      if (const std::string& kept = kept_["token"]; !equalsIgnoreCase(
              std::string_view(stored.id->lowercasedString()), std::string_view(kept))) {
        KLOG_WARN(kSaveSettingLabel, "The settings file " + path + " holds the device id " +
                                         stored.text +
                                         " now; going on with it and dropping the id " + kept +
                                         " that this run made as a first start");
        takenId = stored.id;
      }
      // This run is no first start after all: nothing of it replaces the stored identity.
      firstStart_ = false;
      kept_.erase("token");
    }
  }
  for (auto it = kept_.begin(); it != kept_.end();) {
    const auto& [key, kept] = *it;
    const auto stored = storedSetting(key);
    if (!stored) {
      ++it;
      continue;
    }
    KestroLogger::shared().setEnabled(defaults().boolean("logsEnabled"));
    if (key == "api") {
      if (!equalsIgnoreCase(std::string_view(*stored), std::string_view(kept))) {
        KLOG_WARN(kSaveSettingLabel, "The settings file " + path + " holds the host " + *stored +
                                         " now; going on with it instead of " + kept);
        hostChanged = true;
      }
      host_ = *stored;
    } else if (*stored != kept) {
      KLOG_WARN(kSaveSettingLabel, "The settings file " + path + " holds \"" + key +
                                       "\" now; going on with its value");
    }
    it = kept_.erase(it);
  }
  road_.want(Step::writeSettings, anyKept());
  if (takenId) {
    if (auto api = storedSetting("api")) host_ = *api;
    if (talk_.deviceIdTaken) talk_.deviceIdTaken(*takenId);
  }
  if ((takenId || hostChanged) && talk_.hostTaken) talk_.hostTaken();
}

void StoredSettings::saveKept() {
  // Read again first: the file may have appeared since (a link whose target was not there yet),
  // and what it holds wins over what this run kept. Taken between steps only, since it may change
  // the id or host that a step under way works with.
  if (!road_.underWay()) take();
  // Nothing is written into a file whose values this run cannot know.
  if (road_.wants(Step::readSettings)) return;
  bool refused = false;
  for (auto it = kept_.begin(); it != kept_.end();) {
    // Left for take() once the step under way has ended.
    if (auto stored = storedSetting(it->first); stored && *stored != it->second) {
      ++it;
      continue;
    }
    if (!defaults().setString(it->first, it->second)) {
      refused = true;
      ++it;
      continue;
    }
    KLOG_INFO(kSaveSettingLabel,
              "Wrote \"" + it->first + "\" to the settings file " + defaults().path());
    it = kept_.erase(it);
  }
  road_.want(Step::writeSettings, anyKept());
  if (!anyKept()) return;
  if (refused) tellNotSaved(defaults().path(), defaults().writeFailure());
  road_.failed();
}

}  // namespace kestro::app
