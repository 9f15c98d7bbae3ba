#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QNetworkAccessManager>
#include <QUrl>
#include <QUuid>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/HttpLogRequestPerformer.h"
#include "refserver/RefServer.h"
#include "server/ApiClient.h"
#include "server/AppDelegate.h"
#include "server/HttpTransport.h"

namespace kestro::test {

// Remembers every notice and menu change the code under test makes.
class RecordingDelegate : public AppDelegate {
public:
  struct Notice {
    std::string title;
    std::optional<std::string> subtitle;
    std::string body;
    bool action;
  };
  std::vector<Notice> notices;
  std::vector<int> menuStates;
  int registerClicks = 0;
  // The answers of the logins that token renewals fell back to, with their Retry-After.
  std::vector<std::pair<LoginAnswer, std::optional<std::chrono::seconds>>> renewalLogins;

  RecordingDelegate() { AppDelegate::install(this); }
  ~RecordingDelegate() override { AppDelegate::install(nullptr); }

  std::size_t count(const std::string& title) const {
    std::size_t n = 0;
    for (const auto& notice : notices) n += notice.title == title;
    return n;
  }

  void notify(const std::string& title, const std::optional<std::string>& subtitle,
              const std::string& body, bool action) override {
    notices.push_back({title, subtitle, body, action});
  }
  void buildMenuFor(int state) override { menuStates.push_back(state); }
  void didClickRegister() override { ++registerClicks; }
  void renewalLoginAnswered(LoginAnswer answer,
                            std::optional<std::chrono::seconds> retryAfter) override {
    renewalLogins.emplace_back(answer, retryAfter);
  }
};

// Runs the event loop until `done` holds or the deadline passes.
inline bool waitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
  QDeadlineTimer deadline(timeout.count());
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// Polls, with the event loop running, until `count` requests to `endpoint` were recorded by
// `server`, a RefServer or a RawTlsServer.
template <class Server>
bool waitForRequests(const Server& server, const std::string& endpoint, std::size_t count,
                     std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
  return waitFor([&] { return server.requestsTo(endpoint).size() >= count; }, timeout);
}

// A reference server whose CA the client trusts, and a recording application delegate.
class ServerFixture : public ::testing::Test {
protected:
  void SetUp() override {
    server = std::make_unique<RefServer>();
    ASSERT_TRUE(HttpTransport::addTrustedCaFile(server->caFile()));
    AppDelegate::install(&delegate);
  }
  void TearDown() override {
    AppDelegate::install(nullptr);
    HttpTransport::setDefaultTimeout(std::chrono::seconds(60));
    // Idle keep-alive connections would hold the server's workers until they time out.
    HttpTransport::manager().clearConnectionCache();
    // Every test's servers are on 127.0.0.1: the cookies one set go to no other test.
    HttpTransport::dropCookies();
    server.reset();
  }

  std::unique_ptr<RefServer> server;
  RecordingDelegate delegate;
};

// Posts one entry through the web log sink to `url` and waits for its completion: what that said
// (an empty error: delivered), or nothing when it did not come within `timeout`.
inline std::optional<std::optional<std::string>> postOneLogEntry(
    const std::string& url, std::chrono::milliseconds timeout) {
  std::mutex mutex;
  std::optional<std::optional<std::string>> outcome;
  {
    HttpLogRequestPerformer performer(QUrl(QString::fromStdString(url)), userAgentHeader());
    performer.perform({LogEntry{Level::info, 0, "m", QUuid::createUuid()}},
                      [&](std::optional<std::string> error) {
                        std::lock_guard lock(mutex);
                        outcome = error;
                      });
    waitFor(
        [&] {
          std::lock_guard lock(mutex);
          return outcome.has_value();
        },
        timeout);
  }
  std::lock_guard lock(mutex);
  return outcome;
}

}  // namespace kestro::test
