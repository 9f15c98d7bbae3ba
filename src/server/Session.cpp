#include "server/Session.h"

#include "logging/KestroLogger.h"
#include "server/HttpTransport.h"

namespace kestro {

Session& Session::shared() {
  static Session* instance = new Session();
  return *instance;
}

void Session::begin(std::string endpoint) {
  ++number_;
  endpoint_ = std::move(endpoint);
  // A load balancer's or firewall's cookie belongs to the session it was set in.
  HttpTransport::dropCookies();
}

bool Session::holds(const Mark& sent, const char* label, const std::string& what) const {
  if (sent.number == number_) return true;
  KLOG_INFO(label, what + " answered in an earlier session (" + sent.endpoint + "), not used");
  return false;
}

}  // namespace kestro
