#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/Level.h"

namespace kestro {

enum class MetaInformationType {
  identifier,
  compiler,
  version,
  buildNumber,
  modelType,
  currentOSVersion,
  upTime,
  language,
};

std::string_view metaInformationTypeText(MetaInformationType type);
std::optional<MetaInformationType> metaInformationTypeFromText(std::string_view text);
const std::vector<MetaInformationType>& allMetaInformationTypes();

class MetaInformationLoggerDelegate {
public:
  virtual ~MetaInformationLoggerDelegate() = default;
  virtual void log(const std::string& message, Level level) = 0;
};

// Collects facts about the application and the machine into one text for its delegate.
class MetaInformationLogger {
public:
  virtual ~MetaInformationLogger() = default;

  std::weak_ptr<MetaInformationLoggerDelegate> delegate() const;
  void setDelegate(std::weak_ptr<MetaInformationLoggerDelegate> delegate);

  // An empty list stands for all eight facts.
  virtual void log(std::vector<MetaInformationType> types, Level level);

  // The map as the text after "Meta information: ", e.g. ["Language": "en"].
  static std::string describe(const std::map<std::string, std::string>& facts);

protected:
  // Sources of the facts; each gives none when the fact is missing.
  virtual std::optional<std::string> buildValue(MetaInformationType type);
  virtual std::string machineName();
  virtual std::string osVersion();
  virtual long bootTimeMicroseconds();
  virtual std::optional<std::string> languageCode();

private:
  mutable std::mutex mutex_;
  std::weak_ptr<MetaInformationLoggerDelegate> delegate_;
};

}  // namespace kestro
