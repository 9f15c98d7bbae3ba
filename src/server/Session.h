#pragma once

#include <cstdint>
#include <string>

namespace kestro {

// What the client holds of the one server it talks to is one session: the configuration taken
// (the API and portal addresses, the host they came from), the device id, and the tokens issued
// to that id there. A session ends only where a configuration or a device id is taken (the
// application delegate calls begin()); the pieces themselves stay where the calls read them
// (TessilInfo, AppState::deviceId, JsonWebToken). Every API call remembers the session it was
// sent in, and an answer that arrives in a later one reaches no handler: ApiClient::send, which
// every answer passes, asks holds(). Main thread only.
class Session {
public:
  static Session& shared();

  // What a call remembers of the session it was sent in.
  struct Mark {
    std::uint64_t number = 0;
    std::string endpoint;  // the API address the call went to
  };

  // The session now held, as a call sent now remembers it.
  Mark mark() const { return {number_, endpoint_}; }
  std::uint64_t number() const { return number_; }
  const std::string& endpoint() const { return endpoint_; }

  // A new session begins, with its API address: the answers of every call sent before are not
  // used from now on, and the cookies servers set before are sent no more.
  void begin(std::string endpoint);

  // Whether the answer of a call sent in `sent` may be used: only in the session it was sent in.
  // Else the log says "<what> answered in an earlier session (<endpoint>), not used" under
  // `label`.
  bool holds(const Mark& sent, const char* label, const std::string& what) const;

  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

private:
  std::uint64_t number_ = 0;
  std::string endpoint_;
};

}  // namespace kestro
