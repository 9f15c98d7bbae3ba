/*
 * Keeps a process-wide pointer to the installed delegate, and current() falls back to a do-nothing
 * delegate until one is installed, so callers always get an object to call.
 */
#include "server/AppDelegate.h"

namespace kestro {

namespace {
class NoDelegate final : public AppDelegate {
public:
  void notify(const std::string&, const std::optional<std::string>&, const std::string&,
              bool) override {}
  void buildMenuFor(int) override {}
  void didClickRegister() override {}
};

NoDelegate noDelegate;
AppDelegate* installed = nullptr;
}  // namespace

AppDelegate& AppDelegate::current() {
  return installed ? *installed : noDelegate;
}

void AppDelegate::notifyHostConnectionError() {
  notify("Host connection error", std::nullopt,
         "Please try entering correct host URL or check your network connection.", false);
}

void AppDelegate::install(AppDelegate* delegate) {
  // Passing nullptr makes current() return the do-nothing delegate again.
  installed = delegate;
}

}  // namespace kestro
