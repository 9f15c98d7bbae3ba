#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

class QVariant;

namespace kestro {

// The user's settings store: the INI file "kestro/kestro.ini" in the config folder
// (userConfigFolder()), opened by its own path (QSettings, IniFormat), so that no other file Qt
// would fall back to (~/.config/kestro.ini, kestro.ini under XDG_CONFIG_DIRS) is ever opened or
// judges a write. Registered defaults live in memory only: they answer a read while nothing is
// stored under the key, and a stored value always wins. INI keeps texts, so values are read back
// by conversion. Safe from any thread: every call opens its own QSettings on the shared file. The
// file and its folder are made private (0600, 0700) before a write. Nothing here waits for long: a
// settings path that is no regular file (a FIFO would block its reader) is never opened, nor is a
// lock file or a stale lock's companion that is none, and a write waits about a second at most
// for the file's lock, which QSettings itself would wait for without end. A write never undoes an
// edit made meanwhile: a file changed since this process last saw it (even with its size and time
// kept) is read again first.
class Defaults {
public:
  using Value = std::variant<std::string, std::int64_t, bool>;

  // The standard store; or, with a path, the INI file at that path.
  Defaults();
  explicit Defaults(std::string iniPath);

  void registerDefaults(const std::map<std::string, Value, std::less<>>& values);

  // A missing text reads as absent; a missing integer as 0, a missing Boolean as false, unless
  // a default is registered.
  std::optional<std::string> string(std::string_view key) const;
  std::int64_t integer(std::string_view key) const;
  bool boolean(std::string_view key) const;

  // Each write reaches the file at once; false when the file could not be written (see
  // writeFailure()), and then this process reads what it read before, as the file still holds
  // it. A value the store holds already is not written again. A file that counts as one that
  // cannot be read (see judgedUnreadable()) is refused without being touched: its values, unknown
  // to this process or damaged, would be lost or changed.
  bool setString(std::string_view key, std::string_view value);
  bool setInteger(std::string_view key, std::int64_t value);
  bool setBool(std::string_view key, bool value);
  bool removeObject(std::string_view key);

  // Values of any type Qt stores (the log rotation's date and numbers), under the same rules; an
  // invalid value when none is stored.
  QVariant value(std::string_view key) const;
  bool setValue(std::string_view key, const QVariant& value);

  // The settings file, for messages.
  std::string path() const;

  // Why the settings file is there but cannot be read (it or a folder on its path denies this
  // user, a folder stands in its place, it is no regular file, or it is larger than a settings
  // file is read to: kMaxFileSize); absent when it can be read or is not there at all (a missing
  // folder is a missing file, and so is a link whose target is not there). Reads meanwhile answer
  // as if nothing were stored.
  std::optional<std::string> unreadable() const;
  static constexpr std::int64_t kMaxFileSize = std::int64_t{1} << 20;

  // The owner of the stored values may judge a file that reads as one that cannot be read after
  // all (a damaged value the user must mend): why, or absent when it is sound. Asked before every
  // write, from any thread; it may read this store, never write it.
  using Judgement = std::function<std::optional<std::string>()>;
  void setJudgement(Judgement judgement);
  // Why the file counts as one that cannot be read: unreadable(), else the judgement's finding.
  // No write reaches such a file.
  std::optional<std::string> judgedUnreadable() const;

  // Why a write fails now, as far as the file system tells: the file cannot be read (as judged),
  // its lock is held, is no lock file, or is stale and cannot be removed, a link on its path leads
  // nowhere (the file or a folder is missing), a file stands where a folder would be, a folder or
  // the file denies this user, a read-only file system, a full disk. For messages, after a write
  // failed.
  std::string writeFailure() const;

  // Whether a value is stored under the key (registered defaults do not count).
  bool hasStoredValue(std::string_view key) const;

private:
  std::optional<std::string> storedText(std::string_view key) const;
  // Writes `value` under `key`, or removes the key when it is null.
  bool write(std::string_view key, const QVariant* value);
  std::optional<Value> registered(std::string_view key) const;

  std::string iniPath_;  // empty: the standard store
  mutable std::mutex mutex_;
  mutable std::string path_;  // the file, once asked for
  std::map<std::string, Value, std::less<>> registered_;
  Judgement judgement_;
};

// The user's config folder: $XDG_CONFIG_HOME when that is an absolute path (the XDG Base
// Directory rules ignore a relative one), else ~/.config.
std::string userConfigFolder();

// `defaults`: the one process-wide handle, created on first use.
Defaults& defaults();

// `registerDefaults()`: "lldpTimeput" = 0 (minutes) and "logsEnabled" = false.
void registerDefaults();

}  // namespace kestro
