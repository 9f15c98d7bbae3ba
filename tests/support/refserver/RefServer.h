#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestro::test {

// One request as the server saw it. Header names are kept lower-cased.
struct RecordedRequest {
  std::string method;
  std::string path;   // without the query, as sent (percent escapes kept)
  std::string query;  // raw text after "?", empty when none
  std::multimap<std::string, std::string> headers;
  std::string body;

  std::string header(const std::string& name) const;  // "" when missing
  bool hasHeader(const std::string& name) const;
};

// How one endpoint should misbehave. Unset members keep the normal answer.
struct Override {
  std::optional<int> status;
  std::optional<std::string> body;
  std::string contentType = "application/json";
  std::chrono::milliseconds delay{0};
  std::string location;  // sent as the "Location" header when not empty
  // The body begins as set and never ends: filler follows until the client goes away. It goes
  // out uncompressed, as application/octet-stream, so that every byte of it crosses the wire.
  bool neverEnds = false;
  // With neverEnds: the body goes out gzip-encoded ("Content-Encoding: gzip") whatever the
  // request accepts, its filler deflated to about a thousandth of its size.
  bool gzipped = false;
  // With gzipped: the filler is pseudo-random letters, deflated to about 60 %, as an ordinary
  // answer would be, in place of the run of one byte.
  bool gzippedText = false;
  // Sent as the "Content-Encoding" header when not empty, with the body as set: already encoded,
  // or not at all. Give it a type the server never compresses itself (see encoded()).
  std::string contentEncoding{};
  // How an answer cut short announces its whole body: by its length, by its length as two gzip
  // members (Content-Encoding: gzip), or chunked.
  enum class Framing { length, gzipMembers, chunked };
  // When set, the body announces all of itself, framed so, but only its first `*cutAfter` bytes
  // go out (as gzip: the first member, which encodes them) before the connection closes.
  std::optional<std::size_t> cutAfter{};
  Framing framing = Framing::length;

  static Override withStatus(int status, std::string body = "");
  static Override endless(std::string head, int status = 200);
  static Override endlessGzipped(std::string head, int status = 200);
  static Override endlessGzippedText(std::string head, int status = 200);
  static Override redirect(int status, std::string location);
  // `body` as it is, labelled with `encoding`, as application/octet-stream.
  static Override encoded(std::string encoding, std::string body, int status = 200);
  // `whole` announced framed as `framing`, cut after its first `sent` bytes; as
  // application/octet-stream, which the server never compresses itself.
  static Override cutShort(Framing framing, std::string whole, std::size_t sent, int status = 200);
  static Override malformed(int status = 200) { return {status, "{\"accessToken\": ", {}, {}, {}}; }
  static Override empty(int status = 200) { return {status, std::string(), {}, {}, {}}; }
  static Override late(std::chrono::milliseconds delay) { return {{}, {}, {}, delay, {}}; }
};

// A reference E911 server for tests and manual runs: HTTPS on a loopback port with a certificate
// from its own throw-away CA. It serves "tessil.info", the authentication service
// ("/auth-service"), the administration service ("/admin-service") and the location service
// ("/kestro-service") and records every request.
class RefServer {
public:
  struct Options {
    int port = 0;         // 0 picks a free port
    std::string workDir;  // where the certificates go; empty makes a temp dir
    std::chrono::seconds tokenLifetime{3600};
    std::chrono::seconds refreshLifetime{86400};
    // When set, the server acts as a front end shared by several sites: a client that asks for
    // this name in its server name indication gets a certificate for this name alone, any other
    // client the one for 127.0.0.1 and localhost.
    std::string serverName;
  };

  RefServer();
  explicit RefServer(Options options);
  ~RefServer();
  RefServer(const RefServer&) = delete;
  RefServer& operator=(const RefServer&) = delete;

  int port() const { return port_; }
  std::string baseUrl() const;  // "https://127.0.0.1:<port>"
  std::string caFile() const;   // PEM of the CA that signed the server certificate

  // Endpoints are named by method and path below the host, e.g. "POST /auth-service/login/device".
  // The verification endpoint is "GET /auth-service/registration/verify".
  void setOverride(const std::string& endpoint, Override o);
  // The endpoint's override answers carry "Retry-After: <value>" (e.g. "120" or an HTTP date), as
  // a server that refuses for now (408, 429, 503) tells when to try again.
  void setRetryAfter(const std::string& endpoint, std::string value);
  void clearOverrides();  // and the Retry-After values

  // Contents served.
  void setTessilInfo(std::string content);  // default names this server for both URLs
  void setErl(std::string json);            // answer of "/kestro-service/locations/discover"
  void setClientDownloads(std::string json);
  void setTokenLifetime(std::chrono::seconds lifetime);
  void setUsername(std::string username);
  // When set, only this device id (upper case UUID text) and secret may log in.
  void requireDevice(std::string deviceId, std::string secret);
  // When on, a device logs in only once it was registered and verified here: until then every
  // login is answered 401. Its first login after the verification binds its secret; another
  // secret is refused until the device verifies a new registration.
  void requireRegistration(bool on = true);
  // Called with each verification code issued, on a server thread.
  void onVerificationCode(std::function<void(const std::string& email, const std::string& code)>);
  // Forgets every token and refresh-token id handed out, as a restarted server would.
  void forgetTokens();
  // Ends the access tokens handed out early: service calls refuse them, a refresh takes them.
  void revokeAccessTokens();

  // The last tokens handed out.
  std::string lastAccessToken() const;
  std::string lastRefreshTokenId() const;
  std::string lastExchangeToken() const;
  // The verification code of the last registration of that e-mail address, "" when none.
  std::string verificationCodeFor(const std::string& email) const;

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requestsTo(const std::string& endpoint) const;
  void clearRequests();
  // Blocks until `count` requests to `endpoint` were recorded (answered or not). Not for a
  // thread whose event loop must run for the request to go out.
  bool waitForRequests(const std::string& endpoint, std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  void stop();

private:
  struct Impl;
  std::unique_ptr<Impl> d_;
  int port_ = 0;
};

}  // namespace kestro::test
