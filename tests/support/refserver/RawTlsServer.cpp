/*
 * Serves HTTPS for tests on an ephemeral loopback port, using certificates made in a temporary
 * folder. An acceptor thread polls the listener and starts one thread per connection. Each
 * connection does one handshake and reads one request, which is logged under "METHOD path" and
 * handed to the handler registered for that key, or else answered with 404. handlers_, log_, fds_,
 * connections_ and stopping_ are shared between the threads and guarded by mutex_. The destructor
 * stops the acceptor, wakes the connections, joins every thread, and only then closes the sockets.
 */
#include "refserver/RawTlsServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <stdexcept>

#include "refserver/TestCertificates.h"

namespace kestro::test {

namespace {

// Header names are lowered so that lookups such as "content-length" match whatever case the client
// sent.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string trimmed(const std::string& s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  // All-blank text gives "", because find_first_not_of fails.
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// The request read from `ssl`: its head up to the empty line, then a body of its Content-Length.
bool readRequest(SSL* ssl, RecordedRequest& request) {
  // The head is read until its blank line; a head that grows past 1 MiB without one fails.
  std::string data;
  char buffer[4096];
  std::size_t headEnd = std::string::npos;
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    const int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0 || data.size() > 1024 * 1024) return false;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  std::size_t at = data.find("\r\n");
  const std::string line = data.substr(0, at);
  const auto space = line.find(' ');
  // For "GET /a?b=1 HTTP/1.1" the target is "/a?b=1", giving path "/a" and query "b=1"; without
  // '?' the query is empty.
  const auto target = line.substr(space + 1, line.rfind(' ') - space - 1);
  request.method = line.substr(0, space);
  request.path = target.substr(0, target.find('?'));
  request.query = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
  // at points at the CRLF ending the previous line, each header lies between at+2 and the next
  // CRLF, and the loop stops on reaching the CRLF where the blank line begins.
  while (at < headEnd) {
    const std::size_t next = data.find("\r\n", at + 2);
    const std::string header = data.substr(at + 2, next - at - 2);
    const auto colon = header.find(':');
    if (colon != std::string::npos) {
      request.headers.emplace(lower(header.substr(0, colon)), trimmed(header.substr(colon + 1)));
    }
    at = next;
  }
  const std::string length = request.header("content-length");
  const std::size_t bodySize = length.empty() ? 0 : std::stoul(length);
  request.body = data.substr(headEnd + 4);
  // Bytes read past the head already count toward the body; reading continues until Content-Length
  // is reached.
  while (request.body.size() < bodySize) {
    const int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0) return false;
    request.body.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

bool RawTlsServer::Connection::send(const std::string& bytes) {
  // Only a write of every byte counts as success; a partial write returns false.
  return SSL_write(static_cast<SSL*>(ssl_), bytes.data(), static_cast<int>(bytes.size())) ==
         static_cast<int>(bytes.size());
}

void RawTlsServer::Connection::closeNotify() {
  // Sends TLS close_notify; notified_ records that the handler chose to do so.
  SSL_shutdown(static_cast<SSL*>(ssl_));
  notified_ = true;
}

RawTlsServer::RawTlsServer() {
  // A client that goes away mid-answer must not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  std::string tmpl = (std::filesystem::temp_directory_path() / "kestro-rawtls-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("rawtls: mkdtemp failed");
  dir_ = tmpl;
  const TestCertificates certs = TestCertificates::create(dir_);
  caFile_ = certs.caCertFile;
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr ||
      SSL_CTX_use_certificate_chain_file(context, certs.serverCertFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, certs.serverKeyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("rawtls: TLS setup failed");
  }
  context_ = context;
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // sin_port stays 0 from the zero-initialisation, so the kernel picks the port, and getsockname
  // reads it back.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("rawtls: cannot listen on a loopback port");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] {
    for (;;) {
      pollfd wait{listener_, POLLIN, 0};
      // The 100 ms poll bounds how long the destructor waits for the acceptor to notice stopping_.
      const int ready = poll(&wait, 1, 100);
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
      }
      if (ready <= 0) continue;
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      // The fd is kept so that the destructor can shut it down and close it, since serve never
      // closes it; the thread is added under the lock that the destructor also takes.
      fds_.push_back(fd);
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

RawTlsServer::~RawTlsServer() {
  {
    std::lock_guard lock(mutex_);
    // stopping_ is set under the lock that the acceptor checks after each poll.
    stopping_ = true;
    // Wakes the connections still reading or writing.
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
  }
  // The acceptor is joined first so that connections_ stops growing before it is joined.
  acceptor_.join();
  // Every connection thread is joined before the fds are closed, so no thread uses a closed
  // descriptor.
  for (std::thread& connection : connections_) connection.join();
  for (int fd : fds_) close(fd);
  close(listener_);
  SSL_CTX_free(static_cast<SSL_CTX*>(context_));
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string RawTlsServer::baseUrl() const {
  return "https://127.0.0.1:" + std::to_string(port_);
}

std::string RawTlsServer::caFile() const {
  return caFile_;
}

void RawTlsServer::handle(const std::string& endpoint, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_[endpoint] = std::move(handler);
}

std::vector<RecordedRequest> RawTlsServer::requestsTo(const std::string& endpoint) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& [e, r] : log_) {
    if (e == endpoint) out.push_back(r);
  }
  return out;
}

void RawTlsServer::serve(int fd) {
  // 10 s send and receive timeouts bound a stalled client, and the destructor's shutdown wakes
  // them sooner.
  timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
  SSL_set_fd(ssl, fd);
  RecordedRequest request;
  // A failed handshake or unreadable request is neither logged nor answered.
  if (SSL_accept(ssl) == 1 && readRequest(ssl, request)) {
    // The query is left out of the key, so "/a?x=1" and "/a" reach the same handler, keyed as e.g.
    // "GET /a".
    const std::string endpoint = request.method + " " + request.path;
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      // The request is logged before its handler runs, so requestsTo sees it even if the handler
      // blocks. The handler is copied so that it runs outside the lock, while handle may replace
      // it.
      log_.emplace_back(endpoint, request);
      if (auto it = handlers_.find(endpoint); it != handlers_.end()) handler = it->second;
    }
    Connection connection(ssl);
    if (handler) {
      handler(request, connection);
    } else {
      connection.send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    }
  }
  // The TCP connection ends here, with TLS's close_notify only where the handler sent it; then
  // the client's end is awaited, so that nothing it has not read is reset away.
  shutdown(fd, SHUT_WR);
  char rest[4096];
  // The socket is drained until the client closes, or until an error or the receive timeout.
  while (recv(fd, rest, sizeof rest, 0) > 0) {
  }
  // The fd stays open here; the destructor closes it.
  SSL_free(ssl);
}

}  // namespace kestro::test
