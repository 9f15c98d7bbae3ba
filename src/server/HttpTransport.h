#pragma once

#include <QSslConfiguration>
#include <QUrl>
#include <chrono>
#include <functional>
#include <string>

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;

namespace kestro {

// The one HTTP stack of the client: a network manager that lives on the main thread and reads
// every answer itself under its bounds (HttpExchangeManager), the TLS configuration every request
// uses, and the rules on which URLs may be fetched at all.
namespace HttpTransport {

// Created on first use; only to be touched on the main thread.
QNetworkAccessManager& manager();
// Gives manager() an empty cookie jar, in memory only: the cookies servers set until now go to
// none from here on. A new session begins with it (Session::begin).
void dropCookies();
// As the client ends, before main returns: deletes the network managers the application owns,
// with their replies and connections, and waits until the thread Qt runs their HTTP exchanges
// on, if any, has ended entirely; the TLS library cleans up as the process exits, and a thread
// still ending then crashes it. On the main thread, after the last call.
void end();

// TrustStore's configuration, the one the web log sink uses too: the system trust store plus any
// CA certificates added below, with the protocols and suites of TlsPolicy. Certificate errors are
// never ignored; a test or a private deployment adds its own CA instead. Each request also takes
// TlsPolicy::verifyHostName, its reply guardHostName.
QSslConfiguration sslConfiguration();
// Adds the PEM certificates in `path`; false when the file holds none. The environment variable
// KESTRO_EXTRA_CA_FILE names one such file, read on first use.
bool addTrustedCaFile(const std::string& path);

// Time-out of every call that does not set its own; 60 seconds unless a test shortens it.
std::chrono::milliseconds defaultTimeout();
void setDefaultTimeout(std::chrono::milliseconds timeout);

// Credentials must not travel in clear: https anywhere, http only to this machine.
// On refusal `reason` says why.
bool isAllowedUrl(const QUrl& url, std::string* reason = nullptr);

// Whether a call that began at `origin` may follow a redirect to `target`: the target passes
// isAllowedUrl, https never leads down to http, and a call that carries a token or a secret
// stays on its own scheme, host and port. On refusal `reason` says why.
bool isAllowedRedirect(const QUrl& origin, const QUrl& target, bool carriesCredentials,
                       std::string* reason = nullptr);

// Lets the reply of `request` follow only the redirects that isAllowedRedirect accepts; at any
// other it calls `refused` with the reason and aborts the reply. Call before sending `request`,
// then guardRedirects() on its reply.
void verifyRedirects(QNetworkRequest& request);
void guardRedirects(QNetworkReply* reply, const QUrl& origin, bool carriesCredentials,
                    std::function<void(const std::string& reason)> refused);

// Runs `work` on the main thread: at once when already there, else queued.
void onMainThread(std::function<void()> work);
bool isMainThread();

// "major.minor.patch" of the running kernel, "0.0.0" parts filled in when absent.
std::string kernelVersion();

}  // namespace HttpTransport

}  // namespace kestro
