#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "refserver/RefServer.h"

namespace kestro::test {

// A TLS server on a loopback port that answers each request with bytes of the test's own making,
// for answers the reference server cannot give: a header section that never ends, interim (1xx)
// answers, a body framed by the close of its connection that ends with or without TLS's
// close_notify. Its certificate comes from a throw-away CA, as the reference server's does.
class RawTlsServer {
public:
  // One answer's connection, for the handler to write to.
  class Connection {
  public:
    // Sends `bytes`; false once the client went away.
    bool send(const std::string& bytes);
    // Ends the TLS stream with close_notify. Without it the connection ends with the TCP
    // connection alone once the handler returns.
    void closeNotify();

  private:
    friend class RawTlsServer;
    explicit Connection(void* ssl) : ssl_(ssl) {}
    void* ssl_;
    bool notified_ = false;
  };
  // Answers one request, then the connection closes.
  using Handler = std::function<void(const RecordedRequest& request, Connection& connection)>;

  RawTlsServer();
  ~RawTlsServer();
  RawTlsServer(const RawTlsServer&) = delete;
  RawTlsServer& operator=(const RawTlsServer&) = delete;

  int port() const { return port_; }
  std::string baseUrl() const;  // "https://127.0.0.1:<port>"
  std::string caFile() const;

  // The handler of an endpoint ("GET /tessil.info"); others are answered 404.
  void handle(const std::string& endpoint, Handler handler);

  std::vector<RecordedRequest> requestsTo(const std::string& endpoint) const;

private:
  void serve(int fd);

  std::string dir_;
  std::string caFile_;
  void* context_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  bool stopping_ = false;
  std::thread acceptor_;
  std::vector<std::thread> connections_;
  std::vector<int> fds_;
  mutable std::mutex mutex_;
  std::map<std::string, Handler> handlers_;
  std::vector<std::pair<std::string, RecordedRequest>> log_;
};

}  // namespace kestro::test
