/*
 * Runs an HTTPS reference server on a loopback port for tests, with the routes of the auth, admin
 * and location services it stands in for, and records every request it receives. Each route first
 * goes through intercept, which logs the request and, when the test set an Override for that
 * endpoint, answers with it instead: plain, delayed, redirected, encoded, endless or cut short.
 * Token, device and registration state lives in Impl behind one mutex, which the test-facing
 * setters and the handler threads share. The condition variable wakes waitForRequests when a
 * request is logged, and wakes delayed answers when stop() runs.
 */
#include "refserver/RefServer.h"

#include <httplib.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <strings.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "refserver/TestCertificates.h"

namespace kestro::test {

namespace {

using Clock = std::chrono::system_clock;
using json = nlohmann::ordered_json;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Draws `bytes` random bytes and writes each as two lower-case hex digits, high nibble first, so
// the result is 2 * bytes characters long.
std::string randomHex(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  RAND_bytes(buf.data(), static_cast<int>(buf.size()));
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : buf) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Formats 32 random hex digits as 8-4-4-4-12 groups and sets the first digit of the third group to
// '4'.
std::string randomUuid() {
  std::string h = randomHex(16);
  h[12] = '4';
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20, 12);
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// Turns four random bytes into a big-endian 32-bit value; modulo 900000 plus 100000 keeps it
// within 100000..999999, so the code always has six digits.
std::string randomCode() {
  unsigned char b[4];
  RAND_bytes(b, sizeof b);
  std::uint32_t v = (std::uint32_t(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
  return std::to_string(100000 + v % 900000);
}

// Wall-clock milliseconds since the epoch, the unit of every token expiry stored in Impl.
std::int64_t millisNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Looks the name up lower-cased because intercept stores header names lower-cased; an absent
// header comes back as an empty string, so use hasHeader to tell it from an empty value.
std::string RecordedRequest::header(const std::string& name) const {
  auto it = headers.find(lower(name));
  return it == headers.end() ? std::string() : it->second;
}

bool RecordedRequest::hasHeader(const std::string& name) const {
  return headers.count(lower(name)) > 0;
}

// The factories build on one another: each takes the Override of a simpler one and sets one more
// field, so endlessGzippedText carries status, head, neverEnds, gzipped and gzippedText together.
Override Override::withStatus(int status, std::string body) {
  Override o;
  o.status = status;
  o.body = std::move(body);
  return o;
}

Override Override::endless(std::string head, int status) {
  // For an endless answer the body field holds the head that goes out before the filler.
  Override o = withStatus(status, std::move(head));
  o.neverEnds = true;
  return o;
}

Override Override::endlessGzipped(std::string head, int status) {
  Override o = endless(std::move(head), status);
  o.gzipped = true;
  return o;
}

Override Override::endlessGzippedText(std::string head, int status) {
  Override o = endlessGzipped(std::move(head), status);
  o.gzippedText = true;
  return o;
}

Override Override::redirect(int status, std::string location) {
  Override o;
  o.status = status;
  // The body is set, though empty, so intercept answers with this override and an empty body
  // rather than passing the request to the route.
  o.body = std::string();
  o.location = std::move(location);
  return o;
}

Override Override::encoded(std::string encoding, std::string body, int status) {
  Override o = withStatus(status, std::move(body));
  o.contentType = "application/octet-stream";
  o.contentEncoding = std::move(encoding);
  return o;
}

// `whole` is the body the answer announces, and `sent` is how many of its bytes go out before the
// connection drops; the gzipMembers framing also marks the body as gzip-encoded.
Override Override::cutShort(Framing framing, std::string whole, std::size_t sent, int status) {
  Override o = withStatus(status, std::move(whole));
  o.contentType = "application/octet-stream";
  o.cutAfter = sent;
  o.framing = framing;
  if (framing == Framing::gzipMembers) o.contentEncoding = "gzip";
  return o;
}

// Server state shared by the handler threads and the test thread; every field below `mutex` is
// read and written only while it is held.
struct RefServer::Impl {
  Options options;
  std::string dir;
  bool ownDir = false;
  TestCertificates certs;
  std::unique_ptr<httplib::SSLServer> server;
  // The context with the certificate for options.serverName; null without one.
  SSL_CTX* namedContext = nullptr;
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool stopping = false;
  std::vector<std::pair<std::string, RecordedRequest>> log;  // endpoint, request
  std::map<std::string, Override> overrides;
  std::map<std::string, std::string> retryAfters;  // endpoint -> Retry-After value
  std::string tessilInfo;
  // The default answer of the locations discover route; setErl replaces it.
  std::string erl = R"({"name":"Reference HQ","addressEntityName":"HQ",)"
                    R"("address":{"normalizedAddress":"1 MAIN ST, SPRINGFIELD"},)"
                    R"("normalizedGeoCoords":{"latitude":40.5,"longitude":-74.25}})";
  std::string downloads;
  std::string username = "device-user@example.com";
  std::optional<std::pair<std::string, std::string>> requiredDevice;
  std::map<std::string, std::int64_t> accessTokens;      // token -> expiry ms
  std::map<std::string, std::int64_t> refreshIds;        // id -> expiry ms
  std::map<std::string, std::string> verificationCodes;  // email -> code
  bool registrationRequired = false;
  std::map<std::string, std::string> registeringDevices;                // email -> device id
  // A device id mapped to nullopt has been verified but has no bound secret yet; its first login
  // binds one.
  std::map<std::string, std::optional<std::string>> registeredDevices;  // device id -> secret
  std::function<void(const std::string&, const std::string&)> codeIssued;
  std::string lastAccess, lastRefresh, lastExchange;

  // Hands the named certificate to the handshakes that ask for options.serverName.
  void pickCertificateByName() {
    // A separate context holds the named certificate, so the SNI callback can switch a handshake
    // over to it while other handshakes keep the server's default certificate.
    namedContext = SSL_CTX_new(TLS_server_method());
    if (namedContext == nullptr ||
        SSL_CTX_use_certificate_chain_file(namedContext, certs.namedCertFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(namedContext, certs.namedKeyFile.c_str(), SSL_FILETYPE_PEM) !=
            1) {
      throw std::runtime_error("refserver: named certificate setup failed");
    }
    SSL_CTX* context = server->ssl_context();
    // Passes this Impl as the callback argument, so the captureless callback can reach options and
    // namedContext.
    SSL_CTX_set_tlsext_servername_arg(context, this);
    SSL_CTX_set_tlsext_servername_callback(
        context, +[](SSL* ssl, int*, void* arg) {
          auto* self = static_cast<Impl*>(arg);
          const char* asked = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
          // Host names compare without regard to case. A handshake that sends no name, or another
          // name, keeps the default certificate, and the callback returns success in every case so
          // no handshake is refused here.
          if (asked != nullptr && strcasecmp(asked, self->options.serverName.c_str()) == 0) {
            SSL_set_SSL_CTX(ssl, self->namedContext);
          }
          return SSL_TLSEXT_ERR_OK;
        });
  }

  // Records the request and applies the endpoint's override; true when the override answered.
  bool intercept(const std::string& endpoint, const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    // Splits the target at the first '?': "/a?x=1" gives path "/a" and query "x=1", and a target
    // without '?' gives the whole target and an empty query.
    auto q = req.target.find('?');
    r.path = req.target.substr(0, q);
    r.query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
    // Names are lower-cased here, which is the form header() and hasHeader() look up.
    for (const auto& [k, v] : req.headers) r.headers.emplace(lower(k), v);
    r.body = req.body;
    std::optional<Override> o;
    std::string retryAfter;
    {
      std::unique_lock lock(mutex);
      // Logs the request before any delay and notifies, so waitForRequests sees a request while
      // its answer is still held back.
      log.emplace_back(endpoint, std::move(r));
      changed.notify_all();
      auto it = overrides.find(endpoint);
      // Copies the override under the lock, so a setOverride during the delay or the answer cannot
      // change the override being used.
      if (it != overrides.end()) o = it->second;
      if (auto after = retryAfters.find(endpoint); after != retryAfters.end()) {
        retryAfter = after->second;
      }
      // wait_for releases the mutex while it waits, so other requests and the setters carry on
      // during the delay.
      if (o && o->delay.count() > 0) {
        // Answer late, but never hold up the server's shutdown.
        changed.wait_for(lock, o->delay, [&] { return stopping; });
      }
    }
    // An override with neither status nor body, such as a delay alone, lets the route answer
    // normally after the delay; Retry-After is added only on the override path.
    if (!o || (!o->status && !o->body)) return false;
    res.status = o->status.value_or(200);
    if (!o->location.empty()) res.set_header("Location", o->location);
    if (!retryAfter.empty()) res.set_header("Retry-After", retryAfter);
    if (!o->contentEncoding.empty()) res.set_header("Content-Encoding", o->contentEncoding);
    if (o->neverEnds) {
      streamForever(res, o->body.value_or(std::string()), o->gzipped, o->gzippedText);
    } else if (o->cutAfter) {
      cutShort(res, *o);
    } else {
      res.set_content(o->body.value_or(std::string()), o->contentType.c_str());
    }
    return true;
  }

  // A chunked body that begins with `head` and then sends filler until the client closes the
  // connection or the server stops. Of a type the server never compresses: compressing the
  // filler would make it slow and small on the wire. Gzipped, it is compressed here instead: the
  // head, then the same gzip member of a long run of one byte over and over (members in a row
  // decode as their texts in a row), so that little on the wire decodes to much.
  void streamForever(httplib::Response& res, std::string head, bool gzipped, bool text) {
    // The head becomes its own gzip member ahead of the filler members.
    if (gzipped) {
      res.set_header("Content-Encoding", "gzip");
      head = gzip(head);
    }
    res.set_chunked_content_provider(
        "application/octet-stream",
        [this, head = std::move(head), gzipped, text](std::size_t offset, httplib::DataSink& sink) {
          {
            std::lock_guard lock(mutex);
            // Checked on every call, so stop() ends each endless stream at the next chunk and the
            // server thread can be joined.
            if (stopping) return false;
          }
          // The head goes out only with the first chunk, at offset 0; a failed write means the
          // client closed the connection.
          if (offset == 0 && !head.empty() && !sink.write(head.data(), head.size())) return false;
          // Each later call sends one more block: raw filler, or one of the prebuilt gzip members
          // when the stream is gzipped.
          const std::string& more = !gzipped ? filler() : text ? packedText() : packedRun();
          return sink.write(more.data(), more.size());
        });
  }

  // The override's body announced whole, framed as it says, of which only the first part goes out
  // before the connection closes: a provider that declines to go on makes the server drop the
  // connection without the rest (the closing chunk of a chunked body among it).
  static void cutShort(httplib::Response& res, const Override& o) {
    const std::string whole = o.body.value_or(std::string());
    // cutAfter is clamped to the body, so a cut past the end sends the whole body, yet the
    // connection still drops afterwards.
    const std::size_t cut = std::min(*o.cutAfter, whole.size());
    std::string sent = whole.substr(0, cut);
    std::size_t announced = whole.size();
    // The sent part and the remainder are compressed as separate members, and the length announced
    // is the sum of the two member sizes, as if both were going out.
    if (o.framing == Override::Framing::gzipMembers) {
      sent = gzip(sent);
      announced = sent.size() + gzip(whole.substr(cut)).size();
    }
    // Writes the sent part once, at offset 0, and returns false on any later call, which makes the
    // server drop the connection.
    auto once = [sent](std::size_t offset, httplib::DataSink& sink) {
      return offset == 0 && sink.write(sent.data(), sent.size());
    };
    if (o.framing == Override::Framing::chunked) {
      // Chunked: the first call returns true after it writes; the next call, at a later offset,
      // returns false before the closing chunk is written.
      res.set_chunked_content_provider(o.contentType, once);
    } else {
      res.set_content_provider(announced, o.contentType,
                               [once](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 // With a Content-Length the provider returns false even after
                                 // writing. Example: a 100-byte body with cutAfter 40 announces
                                 // 100, sends 40, then drops the connection.
                                 once(offset, sink);
                                 return false;
                               });
    }
  }

  // Each made once, when first sent, so that a process pays only for those it sends.
  static const std::string& filler() {
    // Function-local statics are initialised once, and thread-safely, on first use.
    static const std::string filler(64 * 1024, 'x');
    return filler;
  }
  // 16 MiB, about 16 KiB on the wire.
  static const std::string& packedRun() {
    // One gzip member of the 64 KiB filler repeated 256 times.
    static const std::string packed = gzip(filler(), 256);
    return packed;
  }
  // 1 MiB, about 600 KiB on the wire.
  static const std::string& packedText() {
    static const std::string packed = gzip(pseudoRandomLetters(1024 * 1024));
    return packed;
  }

  // `size` lower-case letters, the same on every run.
  static std::string pseudoRandomLetters(std::size_t size) {
    std::string out(size, 'a');
    // A fixed seed and a linear congruential step give the same letters on every run; the top
    // eight bits of the state pick each letter.
    std::uint32_t state = 1;
    for (char& c : out) {
      state = state * 1664525u + 1013904223u;
      c = static_cast<char>('a' + (state >> 24) % 26);
    }
    return out;
  }

  // `times` copies of `plain` in a row as one gzip member, made without holding them all.
  static std::string gzip(const std::string& plain, std::size_t times = 1) {
    // Zero-initialising the stream leaves zalloc, zfree and opaque null, so zlib uses its default
    // allocator.
    z_stream deflater{};
    // 15 + 16: the gzip header and trailer around the deflated text.
    if (deflateInit2(&deflater, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
      throw std::runtime_error("deflateInit2 failed");
    }
    std::string out;
    int result = Z_OK;
    for (std::size_t i = 0; i < times; ++i) {
      // The same input is fed `times` times, and only the last pass finishes the stream, so all
      // copies land in one member.
      const int flush = i + 1 == times ? Z_FINISH : Z_NO_FLUSH;
      deflater.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
      deflater.avail_in = static_cast<uInt>(plain.size());
      do {
        const std::size_t used = out.size();
        // Grows the output by the bound for the input still pending plus slack, then trims back
        // the unused tail after each deflate call.
        out.resize(used + deflateBound(&deflater, deflater.avail_in) + 64);
        deflater.next_out = reinterpret_cast<Bytef*>(out.data() + used);
        deflater.avail_out = static_cast<uInt>(out.size() - used);
        result = deflate(&deflater, flush);
        out.resize(out.size() - deflater.avail_out);
      } while (deflater.avail_in > 0 || (flush == Z_FINISH && result == Z_OK));
    }
    deflateEnd(&deflater);
    // A call with times 0 never runs deflate, leaves result at Z_OK and so throws here.
    if (result != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
    return out;
  }

  // Takes the mutex itself, so callers must not hold it: std::mutex is not recursive.
  json issueTokens() {
    std::lock_guard lock(mutex);
    std::int64_t now = millisNow();
    // The lifetimes are converted to milliseconds to match millisNow; setTokenLifetime affects
    // only tokens issued afterwards.
    std::int64_t exp = now + std::chrono::milliseconds(options.tokenLifetime).count();
    std::int64_t refreshExp = now + std::chrono::milliseconds(options.refreshLifetime).count();
    // Access tokens are "kat." followed by 48 hex digits; refresh ids are lower-case hex UUIDs.
    lastAccess = "kat." + randomHex(24);
    lastRefresh = randomUuid();
    accessTokens[lastAccess] = exp;
    refreshIds[lastRefresh] = refreshExp;
    json out;
    out["accessToken"] = lastAccess;
    out["claims"] = {{"iat", now}, {"exp", exp}, {"username", username}};
    out["refreshTokenInfo"] = {{"iat", now}, {"exp", refreshExp}, {"id", lastRefresh}};
    return out;
  }

  // The bearer token of the request when it is one this server issued and still valid.
  bool authorized(const httplib::Request& req, bool allowExpired = false) {
    std::string h = req.get_header_value("Authorization");
    // The scheme must be exactly "Bearer " at the start; the token is what follows those seven
    // characters.
    if (h.rfind("Bearer ", 0) != 0) return false;
    std::lock_guard lock(mutex);
    auto it = accessTokens.find(h.substr(7));
    // revokeAccessTokens sets expiries to 0, so revoked tokens fail here unless allowExpired is
    // set, while tokens removed by forgetTokens always fail.
    return it != accessTokens.end() && (allowExpired || it->second > millisNow());
  }

  static void sendJson(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, "application/json");
  }

  void routes() {
    auto& s = *server;
    s.Get("/tessil.info", [this](const httplib::Request& req, httplib::Response& res) {
      if (intercept("GET /tessil.info", req, res)) return;
      std::lock_guard lock(mutex);
      res.set_content(tessilInfo, "text/plain; charset=utf-8");
    });
    s.Post("/auth-service/login/device",
           [this](const httplib::Request& req, httplib::Response& res) {
             if (intercept("POST /auth-service/login/device", req, res)) return;
             json body = json::parse(req.body, nullptr, false);
             if (!body.is_object() || !body.contains("deviceId") || !body.contains("secret")) {
               return sendJson(res, 400, R"({"error":"bad request"})");
             }
             {
               std::lock_guard lock(mutex);
               // Device ids are compared upper-cased, as requireDevice and registration store
               // them.
               const std::string deviceId = upper(body.value("deviceId", ""));
               const std::string secret = body.value("secret", "");
               if (requiredDevice &&
                   (deviceId != requiredDevice->first || secret != requiredDevice->second)) {
                 return sendJson(res, 401, R"({"error":"unknown device"})");
               }
               if (registrationRequired) {
                 auto it = registeredDevices.find(deviceId);
                 // An unregistered device is refused, and so is a secret that differs from the one
                 // already bound.
                 if (it == registeredDevices.end() || (it->second && *it->second != secret)) {
                   return sendJson(res, 401, R"({"error":"unknown device"})");
                 }
                 // Binds the first secret a verified device logs in with; later logins must repeat
                 // it.
                 it->second = secret;
               }
             }
             sendJson(res, 200, issueTokens().dump());
           });
    s.Post("/auth-service/token/refresh",
           [this](const httplib::Request& req, httplib::Response& res) {
             if (intercept("POST /auth-service/token/refresh", req, res)) return;
             json body = json::parse(req.body, nullptr, false);
             bool known = false;
             // The body must be a bare JSON string holding the refresh id, and the access token
             // may be expired but must still be known.
             if (body.is_string() && authorized(req, true)) {
               std::lock_guard lock(mutex);
               // Lower-cased because issued ids are lower-case hex, so an upper-cased id from the
               // client still matches.
               auto it = refreshIds.find(lower(body.get<std::string>()));
               known = it != refreshIds.end() && it->second > millisNow();
               // Each refresh id works only once: using it removes it.
               if (known) refreshIds.erase(it);
             }
             if (!known) return sendJson(res, 401, R"({"error":"invalid refresh token"})");
             sendJson(res, 200, issueTokens().dump());
           });
    s.Get("/auth-service/token/exchange",
          [this](const httplib::Request& req, httplib::Response& res) {
            if (intercept("GET /auth-service/token/exchange", req, res)) return;
            // The exchange requires an unexpired access token, unlike refresh.
            if (!authorized(req)) return sendJson(res, 401, R"({"error":"unauthorized"})");
            std::lock_guard lock(mutex);
            lastExchange = "ext" + randomHex(16);
            res.set_content(lastExchange, "text/plain; charset=utf-8");
          });
    s.Post("/auth-service/registration/v2",
           [this](const httplib::Request& req, httplib::Response& res) {
             if (intercept("POST /auth-service/registration/v2", req, res)) return;
             json body = json::parse(req.body, nullptr, false);
             if (!body.is_object() || !body["email"].is_string() || !body["deviceId"].is_string()) {
               return sendJson(res, 400, R"({"error":"bad request"})");
             }
             const std::string email = body["email"].get<std::string>();
             const std::string code = randomCode();
             std::function<void(const std::string&, const std::string&)> issued;
             {
               std::lock_guard lock(mutex);
               // A new registration for the same email replaces its earlier code and device.
               verificationCodes[email] = code;
               registeringDevices[email] = upper(body["deviceId"].get<std::string>());
               // The callback is copied under the lock and called after releasing it, so it may
               // call back into the server without deadlock.
               issued = codeIssued;
             }
             if (issued) issued(email, code);
             sendJson(res, 200, R"({"additionalProperties":{"registration":"pending"}})");
           });
    s.Get(R"(/auth-service/registration/verify/(.*))",
          [this](const httplib::Request& req, httplib::Response& res) {
            if (intercept("GET /auth-service/registration/verify", req, res)) return;
            // The code is the capture after "verify/", and the email comes from the query string.
            std::string code = req.matches.size() > 1 ? std::string(req.matches[1]) : std::string();
            std::string email = req.get_param_value("email");
            std::lock_guard lock(mutex);
            auto it = verificationCodes.find(email);
            // An unknown email or a wrong code is answered 404, and a code works only once.
            if (it == verificationCodes.end() || it->second != code) {
              return sendJson(res, 404, R"({"error":"unknown verification code"})");
            }
            verificationCodes.erase(it);
            // The device is known from now on; its next login binds its secret anew.
            if (auto device = registeringDevices.find(email); device != registeringDevices.end()) {
              registeredDevices[device->second] = std::nullopt;
              registeringDevices.erase(device);
            }
            res.set_content("verified", "text/plain");
          });
    s.Get("/admin-service/client/downloads",
          [this](const httplib::Request& req, httplib::Response& res) {
            // Serves the downloads JSON that the constructor built or setClientDownloads replaced.
            if (intercept("GET /admin-service/client/downloads", req, res)) return;
            if (!authorized(req)) return sendJson(res, 401, R"({"error":"unauthorized"})");
            std::lock_guard lock(mutex);
            sendJson(res, 200, downloads);
          });
    s.Post("/kestro-service/locations/discover",
           [this](const httplib::Request& req, httplib::Response& res) {
             if (intercept("POST /kestro-service/locations/discover", req, res)) return;
             if (!authorized(req)) return sendJson(res, 401, R"({"error":"unauthorized"})");
             // Checks only that the body is well-formed JSON; its content does not affect the
             // answer.
             if (!json::accept(req.body)) return sendJson(res, 400, R"({"error":"bad request"})");
             std::lock_guard lock(mutex);
             sendJson(res, 200, erl);
           });
    // Anything else is recorded too, so tests can see stray calls. Routes match in the order
    // given, so these take only what none above took; an error handler would also see the 404s
    // answered above and record those requests twice.
    const auto stray = [this](const httplib::Request& req, httplib::Response& res) {
      // The endpoint key is the method and path, so a test can set an override for a path with no
      // route, such as "GET /downloads/kestro-1.0.0.deb".
      if (!intercept(req.method + " " + req.path, req, res)) res.status = 404;
    };
    s.Get(".*", stray);
    s.Post(".*", stray);
    s.Put(".*", stray);
    s.Patch(".*", stray);
    s.Delete(".*", stray);
    s.Options(".*", stray);
  }
};

RefServer::RefServer() : RefServer(Options{}) {}

RefServer::RefServer(Options options) : d_(std::make_unique<Impl>()) {
  d_->options = options;
  d_->dir = options.workDir;
  // Without a work directory a fresh one is made under the temp directory and removed by the
  // destructor.
  if (d_->dir.empty()) {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "kestro-refserver-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("refserver: mkdtemp failed");
    d_->dir = tmpl;
    d_->ownDir = true;
  }
  std::filesystem::create_directories(d_->dir);
  // With a server name the certificate set also holds a certificate for that name, used by
  // pickCertificateByName.
  d_->certs = options.serverName.empty()
                  ? TestCertificates::create(d_->dir)
                  : TestCertificates::createNamed(d_->dir, options.serverName);
  d_->server = std::make_unique<httplib::SSLServer>(d_->certs.serverCertFile.c_str(),
                                                    d_->certs.serverKeyFile.c_str());
  if (!d_->server->is_valid()) throw std::runtime_error("refserver: TLS setup failed");
  // Must follow the server's creation, since the SNI callback goes on the server's own context.
  if (!options.serverName.empty()) d_->pickCertificateByName();
  d_->server->set_keep_alive_max_count(100);
  d_->server->set_keep_alive_timeout(2);
  d_->routes();
  // A requested port that cannot be bound gives -1; port 0 or below lets the system pick, and
  // either failure throws below.
  port_ = options.port > 0
              ? (d_->server->bind_to_port("127.0.0.1", options.port) ? options.port : -1)
              : d_->server->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("refserver: cannot bind a loopback port");
  // Built after binding, because both URLs contain the bound port.
  d_->tessilInfo =
      "tessil.api.url=" + baseUrl() + "\ntessil.kestro.ui.url=" + baseUrl() + "/portal\n";
  d_->downloads = json::array({
                                  {{"clientName", "kestro-windows"}, {"osName", "WINDOWS"}},
                                  {{"clientName", "kestro-macos"}, {"osName", "MACOS"}},
                                  {{"clientBuildNumber", "1.0.0-1"},
                                   {"clientName", "kestro-linux"},
                                   {"clientVersion", "1.0.0"},
                                   {"downloadLink", baseUrl() + "/downloads/kestro-1.0.0.deb"},
                                   {"osName", "LINUX"},
                                   {"releaseDate", 1700000000000},
                                   {"size", "1048576"}},
                              })
                      .dump();
  // listen_after_bind runs the accept loop on this thread until stop().
  d_->thread = std::thread([this] { d_->server->listen_after_bind(); });
  // stop() does nothing to a server that has not begun to listen, so wait for that.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Gives up after ten seconds without an error; the constructor then returns even if the server
  // is not yet running.
  while (!d_->server->is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

RefServer::~RefServer() {
  stop();
  // Runs after stop(), so no handshake can still be using the named context; SSL_CTX_free accepts
  // null when there is none.
  SSL_CTX_free(d_->namedContext);
  if (d_->ownDir) {
    std::error_code ec;
    // Errors are ignored, so a directory that cannot be removed does not throw from the
    // destructor.
    std::filesystem::remove_all(d_->dir, ec);
  }
}

void RefServer::stop() {
  {
    std::lock_guard lock(d_->mutex);
    // Set under the lock so that delayed answers waiting in intercept and endless streams see it.
    d_->stopping = true;
  }
  // Wakes delayed answers at once instead of letting them sleep out their delay.
  d_->changed.notify_all();
  if (d_->server) d_->server->stop();
  // The joinable check makes a second stop(), such as the one in the destructor, harmless.
  if (d_->thread.joinable()) d_->thread.join();
}

std::string RefServer::baseUrl() const {
  return "https://127.0.0.1:" + std::to_string(port_);
}

std::string RefServer::caFile() const {
  return d_->certs.caCertFile;
}

// Replaces any earlier override for the endpoint; the endpoint is the key intercept uses, such as
// "POST /auth-service/token/refresh".
void RefServer::setOverride(const std::string& endpoint, Override o) {
  std::lock_guard lock(d_->mutex);
  d_->overrides[endpoint] = std::move(o);
}

// Retry-After is sent only when an override for the same endpoint answers the request.
void RefServer::setRetryAfter(const std::string& endpoint, std::string value) {
  std::lock_guard lock(d_->mutex);
  d_->retryAfters[endpoint] = std::move(value);
}

// Retry-After values go along with the overrides.
void RefServer::clearOverrides() {
  std::lock_guard lock(d_->mutex);
  d_->overrides.clear();
  d_->retryAfters.clear();
}

void RefServer::setTessilInfo(std::string content) {
  std::lock_guard lock(d_->mutex);
  d_->tessilInfo = std::move(content);
}

void RefServer::setErl(std::string json) {
  std::lock_guard lock(d_->mutex);
  d_->erl = std::move(json);
}

void RefServer::setClientDownloads(std::string json) {
  std::lock_guard lock(d_->mutex);
  d_->downloads = std::move(json);
}

void RefServer::setTokenLifetime(std::chrono::seconds lifetime) {
  std::lock_guard lock(d_->mutex);
  d_->options.tokenLifetime = lifetime;
}

void RefServer::setUsername(std::string username) {
  std::lock_guard lock(d_->mutex);
  d_->username = std::move(username);
}

void RefServer::requireDevice(std::string deviceId, std::string secret) {
  std::lock_guard lock(d_->mutex);
  d_->requiredDevice = std::make_pair(upper(std::move(deviceId)), std::move(secret));
}

void RefServer::requireRegistration(bool on) {
  std::lock_guard lock(d_->mutex);
  d_->registrationRequired = on;
}

void RefServer::onVerificationCode(
    std::function<void(const std::string& email, const std::string& code)> issued) {
  std::lock_guard lock(d_->mutex);
  d_->codeIssued = std::move(issued);
}

void RefServer::forgetTokens() {
  std::lock_guard lock(d_->mutex);
  d_->accessTokens.clear();
  d_->refreshIds.clear();
}

void RefServer::revokeAccessTokens() {
  std::lock_guard lock(d_->mutex);
  // Keeps the tokens known but expired, so refresh, which accepts expired access tokens, still
  // works.
  for (auto& [token, expiry] : d_->accessTokens) expiry = 0;
}

std::string RefServer::lastAccessToken() const {
  std::lock_guard lock(d_->mutex);
  return d_->lastAccess;
}

std::string RefServer::lastRefreshTokenId() const {
  std::lock_guard lock(d_->mutex);
  return d_->lastRefresh;
}

std::string RefServer::lastExchangeToken() const {
  std::lock_guard lock(d_->mutex);
  return d_->lastExchange;
}

std::string RefServer::verificationCodeFor(const std::string& email) const {
  std::lock_guard lock(d_->mutex);
  auto it = d_->verificationCodes.find(email);
  return it == d_->verificationCodes.end() ? std::string() : it->second;
}

std::vector<RecordedRequest> RefServer::requests() const {
  std::lock_guard lock(d_->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& [endpoint, r] : d_->log) out.push_back(r);
  return out;
}

// Endpoints are the keys given to intercept, so every verify request is logged as "GET
// /auth-service/registration/verify" whatever its code.
std::vector<RecordedRequest> RefServer::requestsTo(const std::string& endpoint) const {
  std::lock_guard lock(d_->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& [e, r] : d_->log) {
    if (e == endpoint) out.push_back(r);
  }
  return out;
}

void RefServer::clearRequests() {
  std::lock_guard lock(d_->mutex);
  d_->log.clear();
}

// Counts matching log entries since the last clearRequests and returns false if fewer than `count`
// arrive before the timeout.
bool RefServer::waitForRequests(const std::string& endpoint, std::size_t count,
                                std::chrono::milliseconds timeout) const {
  std::unique_lock lock(d_->mutex);
  // Woken by each logged request and by stop(); the predicate is checked again on every wake.
  return d_->changed.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(d_->log.begin(), d_->log.end(), [&](auto& e) {
             return e.first == endpoint;
           })) >= count;
  });
}

}  // namespace kestro::test
