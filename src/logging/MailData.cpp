#include "logging/MailData.h"

#include "logging/FileLoggerManager.h"
#include "logging/LogFileRecord.h"
#include "records/PrivateFiles.h"

namespace kestro {

MailData::MailData(std::string subject, std::optional<std::vector<std::string>> recipients,
                   std::string message)
    : MailData(std::move(subject), std::move(recipients), std::move(message),
               FileLoggerManager::shared()) {}

MailData::MailData(std::string subject_, std::optional<std::vector<std::string>> recipients_,
                   std::string message_, const FileLoggerManager& manager)
    : subject(std::move(subject_)),
      recipients(std::move(recipients_)),
      message(std::move(message_)) {
  auto files = manager.logFilesUrls();
  if (!files) return;
  attachments.emplace();
  for (const auto& path : *files) {
    // Never blocks: a FIFO among the log files is left out like an unreadable file, and so are a
    // link and another user's file.
    auto read = readOwnFile(path);
    if (!read || !isValidUtf8(read->data(), read->size())) continue;
    std::string data = std::move(*read);
    auto slash = path.rfind('/');
    attachments->push_back({std::move(data), "text/plain",
                            slash == std::string::npos ? path : path.substr(slash + 1)});
  }
}

}  // namespace kestro
