/*
 * Tests WebLogger, which stamps each entry as log() receives it, collects entries only after
 * configure(), and hands a batch to its RequestPerformer once the batch reaches the maximum size
 * or its time window ends. RecordingPerformer runs in-process and answers each batch with a chosen
 * outcome, while TinyHttpServer lets HttpLogRequestPerformer post real JSON over loopback. A
 * failed batch gives one escaped line on stdout and is not sent again.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "LoggingTestSupport.h"
#include "http/HttpLogRequestPerformer.h"
#include "logging/LogManager.h"
#include "logging/WebLogger.h"

namespace kestro {
namespace {

using namespace std::chrono_literals;

// A performer that records each batch and answers with a chosen outcome.
struct RecordingPerformer {
  std::mutex mutex;
  std::vector<std::vector<LogEntry>> batches;
  // Called with the batch's 0-based arrival index; nullopt reports success, and a string is the
  // error handed to done.
  std::function<std::optional<std::string>(std::size_t index)> outcome = [](std::size_t) {
    return std::nullopt;
  };

  RequestPerformer performer() {
    return
        [this](std::vector<LogEntry> batch, std::function<void(std::optional<std::string>)> done) {
          // The index is taken under the lock, but done runs after the lock is released, so if
          // done leads straight into another performer call the non-recursive mutex is not locked
          // twice.
          std::size_t index;
          {
            std::lock_guard lock(mutex);
            index = batches.size();
            batches.push_back(std::move(batch));
          }
          done(outcome(index));
        };
  }
  std::vector<std::size_t> sizes() {
    std::lock_guard lock(mutex);
    std::vector<std::size_t> out;
    for (const auto& b : batches) out.push_back(b.size());
    return out;
  }
};

// json() renders this id in upper case without braces, as the checks below expect.
const QUuid kSession = QUuid::fromString(QStringLiteral("{6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b}"));

TEST(WebLoggerTest, BatchesAreHandedOnAtMaxSizeAndWhenTheWindowEnds) {
  RecordingPerformer recorder;
  // Maximum 5 entries and a 2 s window. Of twelve entries, the fifth and the tenth each hand over
  // a full batch within log(), and the last two wait for the window, giving batches of 5, 5 and 2.
  WebLogger sink(kSession, BatchConfiguration{5, 2s}, recorder.performer());
  sink.configure();
  for (int i = 0; i < 12; ++i) {
    sink.log(std::to_string(i), Level::info);
    if (i == 4) {
      EXPECT_EQ(recorder.sizes(), std::vector<std::size_t>{5}) << "at the fifth";
    }
    if (i == 9) {
      EXPECT_EQ(recorder.sizes(), (std::vector<std::size_t>{5, 5})) << "at the tenth";
    }
  }
  EXPECT_EQ(recorder.sizes(), (std::vector<std::size_t>{5, 5}));
  ASSERT_TRUE(test::waitUntil([&] { return recorder.sizes().size() == 3; }, 10s));
  EXPECT_EQ(recorder.sizes(), (std::vector<std::size_t>{5, 5, 2}));
  std::vector<std::string> messages;
  // Across the batches the messages keep the order in which they were logged.
  for (const auto& batch : recorder.batches) {
    for (const auto& entry : batch) messages.push_back(entry.message);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9",
                                                "10", "11"}));
}

TEST(WebLoggerTest, EmptyWindowsAndUnconfiguredSinksSendNothing) {
  RecordingPerformer recorder;
  {
    WebLogger sink(kSession, BatchConfiguration{5, 20ms}, recorder.performer());
    // The sink keeps nothing that is logged before configure().
    sink.log("before configure: lost", Level::info);
    sink.configure();
    // Several windows pass without an entry; then one entry shows the pipeline is running.
    std::atomic<bool> later{false};
    // later never turns true, so this only lets 200 ms pass, about ten empty 20 ms windows, and
    // none of them may produce a batch.
    test::waitUntil([&] { return later.load(); }, 200ms);
    sink.log("after", Level::info);
    ASSERT_TRUE(test::waitUntil([&] { return recorder.sizes().size() == 1; }));
  }
  // The sink was destroyed at the closing brace, and its destruction added no batch.
  ASSERT_EQ(recorder.batches.size(), 1u);
  EXPECT_EQ(recorder.batches[0].size(), 1u);
  EXPECT_EQ(recorder.batches[0][0].message, "after");
}

TEST(WebLoggerTest, AFailedBatchPrintsOnceAndLaterBatchesStillGo) {
  RecordingPerformer recorder;
  recorder.outcome = [](std::size_t index) -> std::optional<std::string> {
    if (index == 0) return "server down";
    return std::nullopt;
  };
  test::StdoutCapture out;
  // With a 60 s window only the size limit hands over batches, so all three go out during the
  // loop; only the first fails, and its line is the only one printed.
  WebLogger sink(kSession, BatchConfiguration{2, 60s}, recorder.performer());
  sink.configure();
  for (int i = 0; i < 6; ++i) sink.log("m", Level::info);
  EXPECT_EQ(recorder.sizes(), (std::vector<std::size_t>{2, 2, 2}));
  EXPECT_EQ(out.text(), "[WebLogger] Failing to send logs to a server with error: server down!\n");
}

// The error may quote the server (an excerpt of an answer past its bound): escaped as in the log,
// it stays on the one console line and cannot pass for one of the client's own.
TEST(WebLoggerTest, AFailedBatchsErrorIsPrintedEscapedOnOneLine) {
  struct Case {
    std::string error;
    std::string printed;
  };
  const std::vector<Case> cases{
      {"it began: a\n[WebLogger] forged", "it began: a\\n[WebLogger] forged"},
      {"it began: a\r\n[WebLogger] forged", "it began: a\\r\\n[WebLogger] forged"},
      {"it began: a\xE2\x80\xA8"
       "b\xE2\x80\xA9"
       "c",
       "it began: a\\u2028b\\u2029c"},
      {"it began: \\n, \x1b[2J", "it began: \\\\n, \\x1b[2J"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printed);
    RecordingPerformer recorder;
    recorder.outcome = [&c](std::size_t) -> std::optional<std::string> { return c.error; };
    std::string printed;
    {
      test::StdoutCapture out;
      // A batch size of 1 hands the entry over within log(), so the failure line is already
      // printed when the capture is read.
      WebLogger sink(kSession, BatchConfiguration{1, 60s}, recorder.performer());
      sink.configure();
      sink.log("m", Level::info);
      printed = out.text();
    }
    EXPECT_EQ(printed,
              "[WebLogger] Failing to send logs to a server with error: " + c.printed + "!\n");
  }
}

TEST(WebLoggerTest, EntryJsonHasTheFourMembersInOrder) {
  // Timestamps are milliseconds, and the JSON keeps their fraction.
  const LogEntry entry{Level::debug, 1707000000123.25, "x", kSession};
  EXPECT_EQ(entry.json(), R"({"severity":"DEBUG","timestamp":1707000000123.25,"message":"x",)"
                          R"("sessionName":"6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B"})");
  // system and process are sent as INFO, and warn is sent as WARNING.
  const std::vector<std::pair<Level, const char*>> severities{
      {Level::error, "ERROR"}, {Level::warn, "WARNING"},    {Level::info, "INFO"},
      {Level::debug, "DEBUG"}, {Level::verbose, "VERBOSE"}, {Level::system, "INFO"},
      {Level::process, "INFO"}};
  for (const auto& [level, text] : severities) EXPECT_EQ(severityText(level), text);
  // A quote, a backslash, a newline and a control byte must all be escaped for the parse to give
  // the message back unchanged.
  const LogEntry awkward{Level::warn, 1, "quote \" back \\ line\n\x01", kSession};
  const auto parsed =
      QJsonDocument::fromJson(QByteArray::fromStdString(batchJson({awkward, entry})));
  ASSERT_TRUE(parsed.isArray());
  EXPECT_EQ(parsed.array()[0].toObject()["message"].toString().toStdString(), awkward.message);
  EXPECT_EQ(parsed.array()[1].toObject()["severity"].toString(), "DEBUG");
  // Stray bytes in a message still give a JSON body, with the bad sequence replaced.
  const LogEntry stray{Level::info, 1, "ssid \xFFx \xC3\xA9", kSession};
  // The 0xFF byte becomes U+FFFD, while the valid two-byte sequence decodes as é.
  const auto strayParsed = QJsonDocument::fromJson(QByteArray::fromStdString(batchJson({stray})));
  ASSERT_TRUE(strayParsed.isArray());
  EXPECT_EQ(strayParsed.array()[0].toObject()["message"].toString(),
            QString::fromUtf8("ssid \uFFFDx \u00E9"));
}

TEST(WebLoggerTest, TimestampIsTakenWhenTheSinkReceivesTheMessage) {
  RecordingPerformer recorder;
  WebLogger sink(kSession, BatchConfiguration{1, 60s}, recorder.performer());
  sink.configure();
  // The timestamp must fall between wall-clock readings taken just before and after log(); with a
  // batch size of 1, log() also hands the batch over at once.
  const double before =
      std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  sink.log("m", Level::system);
  const double after =
      std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  ASSERT_EQ(recorder.batches.size(), 1u);
  const LogEntry& entry = recorder.batches[0][0];
  EXPECT_GE(entry.timestamp, before);
  EXPECT_LE(entry.timestamp, after);
  EXPECT_EQ(entry.sessionID, kSession);
  EXPECT_EQ(entry.level, Level::system);
}

// A minimal HTTP server: answers each POST with the given status and keeps the bodies.
class TinyHttpServer : public QObject {
public:
  explicit TinyHttpServer(int status) : status_(status) {
    // Port 0 lets the system pick a free port, which port() then reports.
    server_.listen(QHostAddress::LocalHost, 0);
    connect(&server_, &QTcpServer::newConnection, this, [this] {
      // One signal may stand for several connections, so every pending one is taken.
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onData(socket); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      }
    });
  }
  quint16 port() const { return server_.serverPort(); }
  std::vector<QByteArray> bodies;
  std::vector<QByteArray> contentTypes;

private:
  // Bytes are kept per socket until the headers and the whole body have arrived, and each call
  // records at most one request.
  void onData(QTcpSocket* socket) {
    QByteArray& buffer = buffers_[socket];
    buffer += socket->readAll();
    const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0) return;
    const QByteArray head = buffer.left(headerEnd).toLower();
    const qsizetype at = head.indexOf("content-length:");
    const qsizetype length =
        at < 0 ? 0 : head.mid(at + 15, head.indexOf("\r\n", at) - at - 15).trimmed().toLongLong();
    if (buffer.size() < headerEnd + 4 + length) return;
    const qsizetype typeAt = head.indexOf("content-type:");
    // The header block was lower-cased; 13 is the length of "content-type:".
    contentTypes.push_back(
        head.mid(typeAt + 13, head.indexOf("\r\n", typeAt) - typeAt - 13).trimmed());
    bodies.push_back(buffer.mid(headerEnd + 4, length));
    // The handled request is cut from the buffer, so any bytes of a following request stay.
    buffer.remove(0, headerEnd + 4 + length);
    // Every request gets the configured status and an empty body.
    socket->write("HTTP/1.1 " + QByteArray::number(status_) + " X\r\nContent-Length: 0\r\n\r\n");
  }

  int status_;
  QTcpServer server_;
  std::map<QTcpSocket*, QByteArray> buffers_;
};

TEST(WebLoggerHttpTest, PostsEachBatchAsJsonToALocalServer) {
  TinyHttpServer server(200);
  auto manager = LogManager::create();
  manager->setApplicationCallbackLogger(std::nullopt);
  const QUrl url(QString("http://127.0.0.1:%1/logs").arg(server.port()));
  auto sink = std::make_shared<WebLogger>(kSession, BatchConfiguration{3, 60s},
                                          HttpLogRequestPerformer::make(url, "kestro-test"));
  // Both levels pass, so all six messages, alternating info and warn, reach the sink and make two
  // posts of three.
  sink->setLevels({Level::info, Level::warn});
  manager->add(sink);
  for (int i = 0; i < 6; ++i)
    manager->log("m" + std::to_string(i), i % 2 ? Level::warn : Level::info);
  ASSERT_TRUE(test::waitUntil([&] { return server.bodies.size() == 2; }));
  EXPECT_EQ(server.contentTypes[0], "application/json");
  std::vector<QString> messages;
  for (const auto& body : server.bodies) {
    const auto batch = QJsonDocument::fromJson(body).array();
    ASSERT_EQ(batch.size(), 3);
    for (const auto& entry : batch) {
      // Each entry must have exactly four members.
      EXPECT_EQ(entry.toObject().keys().size(), 4);
      EXPECT_EQ(entry.toObject()["sessionName"].toString(), "6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B");
      messages.push_back(entry.toObject()["message"].toString());
    }
  }
  // Sorted so that the check does not depend on which post the server handled first.
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages, (std::vector<QString>{"m0", "m1", "m2", "m3", "m4", "m5"}));
  manager->removeAllLoggers();
}

TEST(WebLoggerHttpTest, AServerErrorIsPrintedAndTheBatchDropped) {
  // A 500 answer counts as a failure: the line is printed, and the single body shows the batch was
  // not sent again.
  TinyHttpServer server(500);
  test::StdoutCapture out;
  {
    const QUrl url(QString("http://127.0.0.1:%1/logs").arg(server.port()));
    WebLogger sink(kSession, BatchConfiguration{1, 60s},
                   HttpLogRequestPerformer::make(url, "kestro-test"));
    sink.configure();
    sink.log("m", Level::info);
    // Only the prefix and the closing "!\n" are checked, since the error text itself comes from
    // the HTTP performer.
    ASSERT_TRUE(test::waitUntil([&] {
      return out.text().find("[WebLogger] Failing to send logs to a server with error: ") == 0;
    }));
  }
  EXPECT_EQ(server.bodies.size(), 1u);
  const std::string text = out.text();
  EXPECT_EQ(text.substr(text.size() - 2), "!\n") << text;
}

}  // namespace
}  // namespace kestro
