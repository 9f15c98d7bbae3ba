#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "records/Uuid.h"

namespace kestro::app {

class StartupRoad;

// The one owner of the settings the registration depends on: the device id and the server host
// this run works with, set against what the settings file holds. The application delegate runs
// the steps; this class decides what is read, written, kept and told, and calls back when the
// file's values replace the run's. Main thread only.
//
// The rules:
// - The stored device id has one reader: a UUID in its standard form (either case), the same in
//   braces (Qt's default text, the same id; the file is not rewritten for it), or an older sealed
//   value (rewritten as its plain text). Nothing stored, or a blank value, is a first start: a new
//   id is made and saved. Any other value is a damaged id, and the file counts as unreadable.
// - A settings file that is there but cannot be read (see Defaults::unreadable(), or a damaged
//   id) makes no new id and is never written, by any writer (judgeWrites()): the road wants it
//   read again, and the user is told once per spell, naming the file and why. A file that appears
//   later (a link whose target was not there) is judged by the same reader.
// - A value that the file did not take is kept for the run: the road wants it written again, the
//   user is told what a restart would lose ("Settings not saved"), and every retry writes it. A
//   value the file holds by then wins over the one kept and is never written over: a stored id
//   other than the run's own replaces it (deviceIdTaken), and so does a stored host.
// - The two settings notices share one identifier, so each replaces the other: "Settings not
//   saved" is told again when a value is still not written after "Settings not readable".
// - The host is the file's (a blank one is none), else one saved in this run.
// - A new device secret may replace the keychain's item only once its own device id is in the
//   settings file: until then the item there, if any, is the stored id's, and wins.
class StoredSettings final {
public:
  // Where this class talks back to the delegate.
  struct Talk {
    // A notice under the settings' own identifier.
    std::function<void(const std::string& title, const std::string& body)> notice;
    // The file holds a device id other than the one this run made: the run goes on with it.
    std::function<void(const Uuid& id)> deviceIdTaken;
    // The file that appeared holds no readable device id: the run's own is no device's.
    std::function<void()> deviceIdUnreadable;
    // The host changed to the file's (with a taken device id, the file's host is taken too).
    std::function<void()> hostTaken;
  };

  StoredSettings(StartupRoad& road, Talk talk);

  // Has the settings store judge the stored device id before every write, whoever writes (the
  // log rotation too): a file whose id is damaged is never written. Done by the constructor; the
  // process does it first, before anything writes the settings.
  static void judgeWrites();

  // Reads the settings file and its device id: true when it is there but cannot be read. Wants
  // it read again, and tells the user the first time of each spell.
  bool unread();
  // Why the settings file cannot be read now, a damaged device id included; absent when it can.
  // Tells nothing and changes nothing.
  std::optional<std::string> whyUnreadable() const;
  // The device id the file holds, else a new one (a first start), saved; absent while the file
  // cannot be read (see unread()).
  std::optional<Uuid> loadDeviceId();
  // No device id was stored before this run: there is no registered identity to lose. Ends once
  // the file shows one after all.
  bool firstStart() const { return firstStart_; }
  // Whether a new secret of this run may replace the keychain's item.
  bool newSecretMayReplace() const { return firstStart_ && !keeps("token"); }

  // The host this run works with; absent or blank when there is none.
  const std::optional<std::string>& host() const { return host_; }
  // Takes the file's host, if it holds one, else the one kept from a write that failed.
  const std::optional<std::string>& readHost();
  // A host was saved in the settings (written, or kept by notSaved()).
  void hostSaved(const std::string& host) { host_ = host; }

  // Writes a setting the registration depends on; notSaved() when that fails.
  void save(const std::string& key, const std::string& value);
  // `value` could not be written under `key`: kept, wanted, logged and told.
  void notSaved(const std::string& key, const std::string& value);
  // Writes the kept values, after take() when no step is under way (it may change the id or host
  // a step works with); a kept value is never written over another that the file holds, nor into
  // a file that cannot be read.
  void saveKept();
  bool keeps(const std::string& key) const { return kept_.count(key) != 0; }
  bool anyKept() const { return !kept_.empty(); }

private:
  // What the file holds under "token".
  struct StoredId {
    std::optional<Uuid> id;
    std::string text;    // as stored
    std::string damage;  // why it is no id; empty when it is one or nothing is stored
    bool sealed = false;
  };
  static StoredId readStoredId();
  // Why the file cannot be read now, its device id included; absent when it can.
  std::optional<std::string> unreadable(StoredId& stored) const;
  // The kept values that the file holds by now give way to what it holds.
  void take();
  void tellUnreadable(const std::string& path, const std::string& why, const StoredId& stored);
  void tellNotSaved(const std::string& path, const std::string& why);

  enum class Notice { none, notSaved, notReadable };

  StartupRoad& road_;
  Talk talk_;
  std::optional<std::string> host_;
  StoredId read_;
  bool firstStart_ = false;
  // Settings this run holds that the settings file did not take yet, by key.
  std::map<std::string, std::string> kept_;
  // The settings notice last posted.
  Notice notice_ = Notice::none;
};

}  // namespace kestro::app
