#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace kestro {

class AppDelegate;

// The server configuration: the API and portal base URLs that the host publishes in its
// "tessil.info" file. One instance for the process, touched on the main thread only.
class TessilInfo {
public:
  static TessilInfo& shared();

  static constexpr const char* FILENAME = "tessil.info";
  static constexpr const char* API_URL = "tessil.api.url";
  static constexpr const char* KESTRO_UI_URL = "tessil.kestro.ui.url";

  // What a host's file names: the API and portal base URLs, and the host it came from.
  struct Configuration {
    std::string apiUrl;
    std::string portalUrl;
    std::string host;
  };

  // The configuration taken, the client's: absent until one was taken in this run.
  std::optional<std::string> apiUrl;       // API base URL
  std::optional<std::string> kestroUiUrl;  // web portal base URL
  std::optional<std::string> loadedHost;   // the host whose file named them

  AppDelegate& appDelegate() const;  // where the "Host connection error" notice goes

  std::string description() const;

  // Fetches host + "/" + FILENAME; a 2xx answer whose text names an API address the calls may use
  // (HttpTransport::isAllowedUrl) is handed to `fetched` as a value: nothing of it is the
  // client's until take(). A redirect that HttpTransport::isAllowedRedirect accepts is fetched as
  // a request of its own, under its own host's name; the time-out covers them all. Every other
  // outcome (a host that gives no URL, no answer, a time-out, an answer past
  // AnswerBound::kConfiguration, a refused redirect, a redirect without a target, more than 50
  // redirects, another status, a text without a usable API address) is a failed fetch: an "Error: "
  // line, escaped as in the log, goes to standard output, the "Host connection error" notice is
  // posted unless `tellUser` is false, and `failed` is called. Returns at once; the rest happens on
  // the main thread.
  void fetchConfiguration(const std::string& host,
                          std::function<void(const Configuration& fetched)> fetched,
                          std::function<void()> failed = {}, bool tellUser = true);
  // Makes `configuration` the client's: its URLs and host replace the ones held. The caller
  // takes a fetched configuration only while its host is still the one saved.
  void take(const Configuration& configuration);

  // Why no request can be made for `host`, or nothing when it gives a URL that may be fetched.
  static std::optional<std::string> unusableHost(const std::string& host);

  bool isValid() const;

  // The API and portal base URLs named in `content`, each normalised; empty when absent.
  static std::pair<std::string, std::string> parse(const std::string& content);

  TessilInfo() = default;

private:
  // How a fetch fails: every failure ends alike, so that callers retry it and the user hears of
  // it.
  std::function<void(const std::string& why)> failure(bool tellUser, std::function<void()> failed);
  // The configuration that `content`, fetched from `host`, names into `configuration`. Returns why
  // there is none when it names no API address the calls may use, else the empty text.
  static std::string read(const std::string& host, const std::string& content,
                          Configuration& configuration);
};

}  // namespace kestro
