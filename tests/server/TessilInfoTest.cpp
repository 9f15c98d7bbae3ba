#include "server/TessilInfo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ServerTestSupport.h"
#include "logging/KestroLogger.h"
#include "logging/LogManager.h"
#include "logging/Logging.h"
#include "support/LogCapture.h"

namespace kestro {
namespace {

using test::Override;
using namespace std::chrono_literals;

TEST(TessilInfoParseTest, ReadsTheTwoKeys) {
  struct Case {
    const char* name;
    std::string content;
    std::string api;
    std::string ui;
  };
  const Case cases[] = {
      {"plain",
       "tessil.api.url=https://api.example.com\ntessil.kestro.ui.url=https://ui.example.com\n",
       "https://api.example.com", "https://ui.example.com"},
      {"mixed case, blanks, no scheme, trailing slash",
       "TESSIL.Api.URL=  API.Example.com/Base/ \r\n", "https://api.example.com/base", ""},
      {"cut at the second =", "tessil.api.url=https://a.example.com/?x=1\n",
       "https://a.example.com/?x", ""},
      {"key followed by more text", "tessil.api.urlXYZ=https://x.example.com\n",
       "https://x.example.com", ""},
      {"later line wins",
       "tessil.api.url=https://one.example.com\ntessil.api.url=https://two.example.com",
       "https://two.example.com", ""},
      {"leading blank does not match", " tessil.api.url=https://x.example.com\n", "", ""},
      {"comment does not match", "#tessil.api.url=https://x.example.com\n", "", ""},
      {"key line without = is skipped", "tessil.api.url=https://a.example.com\ntessil.api.url\n",
       "https://a.example.com", ""},
      {"http kept", "tessil.kestro.ui.url=http://127.0.0.1:8080/\n", "", "http://127.0.0.1:8080"},
      {"carriage returns",
       "tessil.api.url=https://a.example.com\rtessil.kestro.ui.url=https://b.example.com",
       "https://a.example.com", "https://b.example.com"},
      {"unicode line separator",
       "tessil.api.url=https://a.example.com\xE2\x80\xA8tessil.kestro.ui.url=https://b.example.com",
       "https://a.example.com", "https://b.example.com"},
      {"empty", "", "", ""},
  };
  for (const auto& c : cases) {
    auto [api, ui] = TessilInfo::parse(c.content);
    EXPECT_EQ(api, c.api) << c.name;
    EXPECT_EQ(ui, c.ui) << c.name;
  }
}

TEST(TessilInfoParseTest, DescriptionAndValidity) {
  TessilInfo info;
  EXPECT_EQ(info.description(), "TessilInfo{\napiUrl: N/A\nkestroUiUrl: N/A\n}");
  EXPECT_FALSE(info.isValid());
  info.apiUrl = "https://a";
  info.kestroUiUrl = " \n";
  EXPECT_FALSE(info.isValid());
  info.kestroUiUrl = "https://b";
  EXPECT_TRUE(info.isValid());
  EXPECT_EQ(info.description(), "TessilInfo{\napiUrl: https://a\nkestroUiUrl: https://b\n}");
}

class TessilInfoTest : public test::ServerFixture {
protected:
  // Runs populate; waits for the completion or a notice, or else for the answer to be handled.
  bool populate(TessilInfo& info, const std::string& host, bool reachesServer = true) {
    bool completed = false;
    const std::size_t before = server->requestsTo("GET /tessil.info").size();
    info.populate(host, [&] { completed = true; });
    auto done = [&] { return completed || !delegate.notices.empty(); };
    if (reachesServer && test::waitForRequests(*server, "GET /tessil.info", before + 1, 10s)) {
      test::waitFor(done, 1s);
    } else {
      test::waitFor(done, 200ms);
    }
    return completed;
  }
};

TEST_F(TessilInfoTest, LoadsTheFileFromTheHost) {
  TessilInfo info;
  ASSERT_TRUE(populate(info, server->baseUrl()));
  EXPECT_EQ(info.apiUrl, server->baseUrl());
  EXPECT_EQ(info.kestroUiUrl, server->baseUrl() + "/portal");
  auto seen = server->requests();
  // Fetched outside the API clients: none of their headers.
  EXPECT_FALSE(seen[0].hasHeader("Content-Type"));
  EXPECT_TRUE(delegate.notices.empty());
}

TEST_F(TessilInfoTest, AnyStatusWithTextIsParsed) {
  server->setOverride("GET /tessil.info",
                      Override::withStatus(404, "tessil.api.url=https://api.example.com\n"));
  TessilInfo info;
  ASSERT_TRUE(populate(info, server->baseUrl()));
  EXPECT_EQ(info.apiUrl, "https://api.example.com");
  EXPECT_EQ(info.kestroUiUrl, "");
  EXPECT_FALSE(info.isValid());
}

TEST_F(TessilInfoTest, FileWithoutKeysStillCompletes) {
  server->setOverride("GET /tessil.info", Override::withStatus(200, "nothing here\n"));
  TessilInfo info;
  ASSERT_TRUE(populate(info, server->baseUrl()));
  EXPECT_EQ(info.apiUrl, "");
  EXPECT_EQ(info.kestroUiUrl, "");
}

TEST_F(TessilInfoTest, EmptyFileStillCompletes) {
  server->setOverride("GET /tessil.info", Override::withStatus(200, ""));
  TessilInfo info;
  ASSERT_TRUE(populate(info, server->baseUrl()));
  EXPECT_EQ(info.apiUrl, "");
  EXPECT_EQ(info.kestroUiUrl, "");
  EXPECT_TRUE(delegate.notices.empty());
}

TEST_F(TessilInfoTest, NonUtf8AnswerDoesNothing) {
  server->setOverride("GET /tessil.info", Override::withStatus(200, "tessil.api.url=\xFF\xFE"));
  TessilInfo info;
  EXPECT_FALSE(populate(info, server->baseUrl()));
  EXPECT_FALSE(info.apiUrl);
  EXPECT_TRUE(delegate.notices.empty());
}

TEST_F(TessilInfoTest, TransportFailureTellsTheUserAndKeepsTheUrls) {
  TessilInfo info;
  info.apiUrl = "https://kept.example.com";
  test::RefServer stranger;  // a certificate the client does not trust
  EXPECT_FALSE(populate(info, stranger.baseUrl(), false));
  test::waitFor([&] { return !delegate.notices.empty(); });
  ASSERT_EQ(delegate.notices.size(), 1u);
  EXPECT_EQ(delegate.notices[0].title, "Host connection error");
  EXPECT_EQ(delegate.notices[0].body,
            "Please try entering correct host URL or check your network connection.");
  EXPECT_FALSE(delegate.notices[0].action);
  EXPECT_EQ(info.apiUrl, "https://kept.example.com");
}

TEST_F(TessilInfoTest, LateAnswerTimesOut) {
  HttpTransport::setDefaultTimeout(300ms);
  server->setOverride("GET /tessil.info", Override::late(5s));
  TessilInfo info;
  EXPECT_FALSE(populate(info, server->baseUrl()));
  ASSERT_EQ(delegate.notices.size(), 1u);
  EXPECT_EQ(delegate.notices[0].title, "Host connection error");
}

TEST_F(TessilInfoTest, RefusesPlainHttpToOtherHostsAndNonUrls) {
  TessilInfo info;
  for (const char* host : {"http://tessil.example.com", "not a url", ""}) {
    EXPECT_FALSE(populate(info, host, false)) << host;
  }
  EXPECT_TRUE(delegate.notices.empty());  // refused before any request: nothing to tell
  EXPECT_FALSE(info.apiUrl);
}

TEST_F(TessilInfoTest, RedirectsAreFollowedOnlyWithinTheUrlRule) {
  test::RefServer other;  // another host: another port of this machine
  ASSERT_TRUE(HttpTransport::addTrustedCaFile(other.caFile()));
  other.setTessilInfo("tessil.api.url=https://moved.example.com\n");
  server->setOverride("GET /tessil.info",
                      Override::redirect(301, other.baseUrl() + "/tessil.info"));
  TessilInfo info;
  ASSERT_TRUE(populate(info, server->baseUrl()));
  EXPECT_EQ(info.apiUrl, "https://moved.example.com");

  // Down to plain http: not followed, and the redirect's own answer is not read as the file.
  const std::string plain = "http://127.0.0.1:" + std::to_string(other.port()) + "/tessil.info";
  server->setOverride("GET /tessil.info", Override::redirect(302, plain));
  test::LogCapture log;
  EXPECT_FALSE(populate(info, server->baseUrl()));
  EXPECT_EQ(info.apiUrl, "https://moved.example.com");
  EXPECT_TRUE(delegate.notices.empty());
  EXPECT_EQ(log.count("Redirect not followed: "), 1u) << log.all();
  EXPECT_EQ(log.count("[ERROR] "), 1u) << log.all();
  EXPECT_EQ(other.requests().size(), 1u);
  HttpTransport::manager().clearConnectionCache();
}

TEST_F(TessilInfoTest, LogsWhatItLoads) {
  KestroLogger& logger = KestroLogger::shared();
  test::LogCapture capture;
  const std::string content = "tessil.api.url=https://api.example.com\n";
  server->setTessilInfo(content);
  TessilInfo info;
  ASSERT_TRUE(populate(info, server->baseUrl()));
  logger.flush();
  logger.setEnabled(false);
  const std::string head = "TessilInfo - populate(from:completed:) - line ";
  const std::string log = capture.all();
  EXPECT_THAT(log, ::testing::ContainsRegex(
                       "Attempting to load tessil\\.info from https://127\\.0\\.0\\.1:[0-9]+/"
                       "tessil\\.info\n"));
  EXPECT_THAT(log, ::testing::HasSubstr(": Content from tessil.info:\n" + content + "\n"));
  EXPECT_THAT(log, ::testing::HasSubstr(
                       ": TessilInfo{\napiUrl: https://api.example.com\nkestroUiUrl: \n}\n"));
  EXPECT_THAT(log, ::testing::HasSubstr(head));
}

}  // namespace
}  // namespace kestro
