// A user's whole road with the real kestro executable: first start, registration, reports with
// LLDP from a real switch peer, a lost and regained link, sleep and wake, an update offer, Quit;
// then a cold start before the network is up. Every peer is started here.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrl>

#include "ClientRoad.h"

namespace kestro::test {
namespace {

const std::string kReport = "POST /kestro-service/locations/discover";
const std::string kLogin = "POST /auth-service/login/device";
const char* const kEmail = "pat.doe@example.com";

QJsonObject bodyOf(const RecordedRequest& request) {
  return QJsonDocument::fromJson(QByteArray::fromStdString(request.body)).object();
}

// The first LLDP entry of the report's interface records.
std::pair<QString, QString> reportedLldp(const QJsonObject& report) {
  for (const QJsonValue device : report.value("device").toArray()) {
    for (const QJsonValue lldp : device.toObject().value("lldpSet").toArray()) {
      return {lldp.toObject().value("chassisID").toString(),
              lldp.toObject().value("portID").toString()};
    }
  }
  return {};
}

QString hexOnly(QString mac) {
  return mac.remove(':').remove('-').toLower();
}

// The server's download list with a newer build in this client's entry, the third.
std::string newerBuild(const std::string& base) {
  const auto entry = [&base](const char* client, const char* version, const char* build) {
    return std::string(R"({"clientName":")") + client + R"(","osName":"LINUX","clientVersion":")" +
           version + R"(","clientBuildNumber":")" + build + R"(","downloadLink":")" + base +
           "/downloads/" + client + "-" + version + R"(.bin"})";
  };
  return "[" + entry("kestro-mac", "9.9.8", "9.9.8-98") + "," +
         entry("kestro-win", "9.9.8", "9.9.8-98") + "," + entry("kestro", "9.9.9", "9.9.9-99") +
         "]";
}

bool lastNotice(Desktop& desktop, const QString& summaryStart) {
  const std::vector<Notice> all = desktop.notices();
  return !all.empty() && all.back().summary.startsWith(summaryStart);
}

bool anyNotice(Desktop& desktop, const QString& summaryStart) {
  for (const Notice& n : desktop.notices()) {
    if (n.summary.startsWith(summaryStart)) return true;
  }
  return false;
}

std::string describeNotices(Desktop& desktop) {
  std::string text = "notices:";
  for (const Notice& n : desktop.notices()) text += " [" + n.summary.toStdString() + "]";
  return text + "\n";
}

// Every form a secret could leak in: raw, percent-encoded and base64.
QStringList formsOf(const std::string& secret) {
  const QByteArray raw = QByteArray::fromStdString(secret);
  return {QString::fromUtf8(raw), QString::fromLatin1(QUrl::toPercentEncoding(raw)),
          QString::fromLatin1(raw.toBase64()),
          QString::fromLatin1(
              raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals))};
}

// Where `text` holds `form` as a whole token (digits of a code inside a longer number do not
// count).
bool holds(const QString& text, const QString& form) {
  const QRegularExpression whole("(?<![A-Za-z0-9])" + QRegularExpression::escape(form) +
                                 "(?![A-Za-z0-9])");
  return whole.match(text).hasMatch();
}

class EndToEnd : public ::testing::Test {
protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: network namespace, lldpd, tcpdump";
    ASSERT_TRUE(enterPrivateNetwork());
    desktop_ = std::make_unique<Desktop>();
    ASSERT_TRUE(desktop_->ok()) << desktop_->error().toStdString();
    ASSERT_TRUE(tools_.isValid());
    helper_ = installCaptureHelper(tools_.path());
    ASSERT_FALSE(helper_.isEmpty());
    link_ = std::make_unique<WiredLink>(desktop_->workDir());
    ASSERT_TRUE(link_->ok());
  }

  // The report request after the first `after` ones, once it arrived.
  std::optional<QJsonObject> nextReport(std::size_t after,
                                        std::chrono::milliseconds timeout = 30s) {
    RefServer& server = desktop_->server();
    if (!waitUntil([&] { return server.requestsTo(kReport).size() > after; }, timeout)) {
      return std::nullopt;
    }
    return bodyOf(server.requestsTo(kReport)[after]);
  }

  // What the client printed and logged, for failure messages.
  std::string story(Client& client) {
    return (client.output() + "\n--- client ---\n" + client.state() + "\n--- logs ---\n" +
            desktop_->clientLogs())
        .toStdString();
  }

  std::unique_ptr<Desktop> desktop_;
  QTemporaryDir tools_;
  QString helper_;
  std::unique_ptr<WiredLink> link_;
};

TEST_F(EndToEnd, AUsersWholeRoad) {
  RefServer& server = desktop_->server();
  const std::string base = server.baseUrl();
  server.setClientDownloads(newerBuild(base));
  server.setOverride(kLogin, Override::withStatus(401));

  ASSERT_TRUE(link_->up());
  ASSERT_TRUE(link_->startCapture());
  ASSERT_TRUE(link_->startLldpd("02:00:00:00:aa:01"));
  // The client looks for LLDP at start-up only with an LLDP timeout stored: a first start cannot
  // have one from the dialog in time, so the user's choice of one minute is on file already.
  ASSERT_TRUE(desktop_->storeSetting("lldpTimeput", "1"));
  Client client(*desktop_, helper_, {"--startup-delay", "8"});
  ASSERT_TRUE(client.waitForTray()) << client.output().toStdString();

  // 1. No host yet: the settings dialog asks for the server's address.
  // Debug logging on, so that the secrets scan reads everything the client logs. (The LLDP
  // timeout field, shown since the capture helper is permitted, keeps the stored minute.)
  ASSERT_TRUE(desktop_->typeIntoDialog("Settings", QString::fromStdString(base)))
      << client.output().toStdString();
  ASSERT_TRUE(desktop_->pressKeys("Settings", {"Tab", "Tab", "space", "shift+Tab", "shift+Tab"}));
  ASSERT_TRUE(desktop_->pressLastButton("Settings"));

  // 2. Not registered: Register, then the code the server sent, then Open.
  ASSERT_TRUE(client.waitForMenu([](const QStringList& l) { return l.contains("Register"); }))
      << client.output().toStdString();
  server.clearOverrides();
  ASSERT_TRUE(client.click("Register"));
  ASSERT_TRUE(desktop_->typeIntoDialog("Device Registration", kEmail));
  ASSERT_TRUE(desktop_->pressLastButton("Device Registration"));
  std::string code;
  ASSERT_TRUE(waitUntil([&] { return !(code = server.verificationCodeFor(kEmail)).empty(); }))
      << story(client);
  // The registration window gives way to the verification window of the same title.
  waitUntil([] { return false; }, 1s);
  ASSERT_TRUE(desktop_->typeIntoDialog("Device Registration", QString::fromStdString(code)));
  ASSERT_TRUE(desktop_->pressLastButton("Device Registration"));
  ASSERT_TRUE(client.waitForMenu([](const QStringList& l) {
    return l.contains("Open") && !l.contains("Register");
  })) << story(client);

  // 3. Start-up done: the first report, with what tcpdump saw on the wire.
  const QByteArray frame = link_->capturedFrame();
  ASSERT_FALSE(frame.isEmpty()) << link_->diagnosis();
  auto report = nextReport(0);
  ASSERT_TRUE(report) << story(client);
  EXPECT_EQ(hexOnly(report->value("gatewayMac").toString()),
            hexOnly(QString::fromStdString(link_->gatewayMac())));
  const QString text = QJsonDocument(*report).toJson();
  EXPECT_TRUE(text.contains(WiredLink::kClientAddress)) << text.toStdString();
  auto [chassis, port] = reportedLldp(*report);
  EXPECT_EQ(chassis, tlvBytes(frame, 1).toBase64()) << text.toStdString() << story(client);
  EXPECT_EQ(port, tlvBytes(frame, 2).toBase64()) << text.toStdString();
  EXPECT_TRUE(waitUntil([&] { return anyNotice(*desktop_, "Location found"); }))
      << describeNotices(*desktop_);

  // 6. Start-up done, the client compares builds: the menu offers the update and a click on its
  // notice opens the download address. Every notice shares one id: the click goes to the last.
  const QString download = QString::fromStdString(base + "/downloads/kestro-9.9.9.bin");
  const bool offered = waitUntil([&] { return lastNotice(*desktop_, "Download update"); }, 20s);
  EXPECT_TRUE(offered) << desktop_->clientLogs().toStdString() << describeNotices(*desktop_);
  EXPECT_TRUE(
      client.waitForMenu([](const QStringList& l) { return l.contains("Download Update"); }));
  EXPECT_TRUE(offered && desktop_->clickNotice(1) &&
              waitUntil([&] { return desktop_->openedUrls().contains(download); }, 10s))
      << desktop_->openedUrls().join(' ').toStdString();

  // 4. The link goes down: a notice after 3 seconds. It comes back to another switch: a report
  // with the new chassis.
  std::size_t reports = server.requestsTo(kReport).size();
  desktop_->clearNotices();
  ASSERT_TRUE(link_->down());
  EXPECT_FALSE(waitUntil([&] { return anyNotice(*desktop_, "Connection issue"); }, 2s));
  EXPECT_TRUE(waitUntil([&] { return anyNotice(*desktop_, "Connection issue"); }, 10s));
  link_->stopLldpd();
  ASSERT_TRUE(link_->up());
  ASSERT_TRUE(link_->startCapture());
  ASSERT_TRUE(link_->startLldpd("02:00:00:00:bb:02"));
  const QByteArray secondFrame = link_->capturedFrame();
  ASSERT_FALSE(secondFrame.isEmpty()) << link_->diagnosis();
  ASSERT_NE(tlvBytes(secondFrame, 1), tlvBytes(frame, 1));
  bool newChassis = waitUntil(
      [&] {
        const auto all = server.requestsTo(kReport);
        for (std::size_t i = reports; i < all.size(); ++i) {
          if (reportedLldp(bodyOf(all[i])).first == tlvBytes(secondFrame, 1).toBase64())
            return true;
        }
        return false;
      },
      60s);
  EXPECT_TRUE(newChassis) << story(client);

  // 5. Asleep, a change goes unreported; on waking it is reported.
  ASSERT_TRUE(desktop_->prepareForSleep(true));
  waitUntil([] { return false; }, 1s);
  reports = server.requestsTo(kReport).size();
  ASSERT_TRUE(link_->addAddress("10.77.0.9/24"));
  ASSERT_TRUE(link_->down());
  ASSERT_TRUE(link_->up());
  EXPECT_FALSE(waitUntil([&] { return server.requestsTo(kReport).size() > reports; }, 5s));
  ASSERT_TRUE(desktop_->prepareForSleep(false));
  bool wakeReport = waitUntil(
      [&] {
        const auto all = server.requestsTo(kReport);
        for (std::size_t i = reports; i < all.size(); ++i) {
          if (all[i].body.find("10.77.0.9") != std::string::npos) return true;
        }
        return false;
      },
      75s);
  // With the switch's frame at once, or without it when the minute's wait for it runs out.
  EXPECT_TRUE(wakeReport) << story(client) << link_->diagnosis();

  // 6. The menu's Download Update opens the same address.
  EXPECT_TRUE(client.click("Download Update") &&
              waitUntil([&] { return desktop_->openedUrls().count(download) == 2; }, 10s));

  // 7. Quit, Yes: a clean end, no capture helper left.
  ASSERT_TRUE(client.click("Quit"));
  ASSERT_TRUE(desktop_->pressLastButton("Warning!") ||
              (waitUntil([&] { return desktop_->windowShown("Warning!"); }, 10s) &&
               desktop_->pressLastButton("Warning!")));
  ASSERT_TRUE(client.process().waitForFinished(15000)) << client.output().toStdString();
  EXPECT_EQ(client.process().exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(client.process().exitCode(), 0);
  EXPECT_EQ(captureHelpersRunning(helper_), 0);

  // No secret the server issued or the client sent ends up in a log, the settings or the output.
  std::vector<std::pair<const char*, std::string>> secrets = {
      {"access token", server.lastAccessToken()},
      {"refresh token", server.lastRefreshTokenId()},
      {"exchange token", server.lastExchangeToken()},
      {"verification code", code}};
  for (const RecordedRequest& login : server.requestsTo(kLogin)) {
    const std::string secret = bodyOf(login).value("secret").toString().toStdString();
    if (!secret.empty()) secrets.emplace_back("device secret", secret);
  }
  std::vector<std::pair<QString, QString>> texts = {{"client output", client.output()}};
  QDirIterator files(desktop_->home(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (files.hasNext()) {
    const QString path = files.next();
    if (path.contains("/keyrings/")) continue;  // the keyring's own store
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) texts.emplace_back(path, QString::fromUtf8(file.readAll()));
  }
  for (const auto& [what, value] : secrets) {
    if (value.empty()) continue;
    for (const QString& form : formsOf(value)) {
      for (const auto& [where, text] : texts) {
        EXPECT_FALSE(holds(text, form)) << what << " in " << where.toStdString();
      }
    }
  }

  // The second road: a cold start with the link down; the link comes up and the client fetches
  // the configuration, logs in and reports without a restart.
  ASSERT_TRUE(link_->down());
  server.clearRequests();
  Client cold(*desktop_, helper_, {"--startup-delay", "2"});
  ASSERT_TRUE(cold.waitForTray()) << story(cold);
  waitUntil([] { return false; }, 4s);
  EXPECT_TRUE(server.requestsTo(kReport).empty());
  ASSERT_TRUE(link_->up());
  EXPECT_TRUE(waitUntil([&] { return !server.requestsTo("GET /tessil.info").empty(); }, 30s))
      << cold.output().toStdString();
  EXPECT_TRUE(waitUntil(
      [&] {
        return !server.requestsTo(kLogin).empty() ||
               !server.requestsTo("POST /auth-service/token/refresh").empty();
      },
      30s));
  auto coldReport = nextReport(0, 30s);
  ASSERT_TRUE(coldReport) << cold.output().toStdString();
  EXPECT_TRUE(QJsonDocument(*coldReport).toJson().contains(WiredLink::kClientAddress));
  cold.stop();
  EXPECT_EQ(cold.process().exitCode(), 0);
}

}  // namespace
}  // namespace kestro::test
