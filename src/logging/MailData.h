#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kestro {

class FileLoggerManager;

struct AttachmentData {
  std::string data;
  std::string mimeType;
  std::string fileName;

  bool operator==(const AttachmentData&) const = default;
};

// A mail about the logs, with the readable log files attached as plain text.
struct MailData {
  MailData(std::string subject, std::optional<std::vector<std::string>> recipients,
           std::string message);
  MailData(std::string subject, std::optional<std::vector<std::string>> recipients,
           std::string message, const FileLoggerManager& manager);

  std::string subject;
  std::optional<std::vector<std::string>> recipients;
  std::string message;
  std::optional<std::vector<AttachmentData>> attachments;
};

}  // namespace kestro
