#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "server/ApiClient.h"

namespace kestro {

class AppDelegate;
struct ClientDownloadTO;
}  // namespace kestro

class QTimer;

namespace kestro {

// Client of the server's administration service: the update check, at most once in 12 hours.
class AdminServiceClient : public ApiClient {
public:
  static AdminServiceClient& shared();

  const std::string path = "/admin-service";
  const std::string version;   // the running version text, "" when unknown
  const std::string buildNum;  // the running build number, "" when unknown
  AppDelegate& appDelegate() const;
  // The download link of the later build found by the last check that found one, in the session
  // now held.
  std::string updateURL;
  // The earliest time of the next check.
  std::chrono::system_clock::time_point currentTime;

  // Whether start-up is done and the computer is awake and online; the application connects it
  // to the application state. Unset counts as not ready.
  std::function<bool()> readyForServer;
  // The token refresh: renews the token and then calls `finished` exactly once, with whether the
  // check may go on with the token now held. The application connects the report controller's.
  std::function<void(std::function<void(bool renewed)> finished)> refreshJwtRequest;

  // This client's download entry; `completed` gets the status (-1 without a response) and the
  // entry, or an all-absent record on failure. Not called at all when the check cannot start.
  void applicationUpdate(std::function<void(int status, const ClientDownloadTO& entry)> completed);
  // The update check: runs applicationUpdate() when its time has come and compares builds.
  void update();

  // Delay of the update notice after the answer.
  std::chrono::milliseconds noticeDelay{5000};

  // The session ended (another server, another device id): its update link and the refused link
  // it told of are forgotten, and its update notice, if still waiting, is not posted.
  void sessionEnded();

  AdminServiceClient();
  ~AdminServiceClient();
  // For tests: a client that reports `version` and `buildNum` as the running ones.
  AdminServiceClient(std::string version, std::string buildNum);

private:
  bool requestUnderWay_ = false;
  bool renewalUnderWay_ = false;         // a token renewal that the check waits for
  std::string refusedLink_;              // the non-https download link the user was last told of
  std::unique_ptr<QTimer> noticeTimer_;  // the update notice's delay
  void compare(const ClientDownloadTO& entry);
};

// Whether the server's build part is later than the running one: as numbers when both are
// decimal numbers, else as texts.
bool isLaterBuild(const std::string& runningPart, const std::string& serverPart);

}  // namespace kestro
