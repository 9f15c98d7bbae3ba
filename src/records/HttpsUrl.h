#pragma once

#include <QUrl>
#include <optional>
#include <string>

namespace kestro {

// Whether the client may open `url` in the browser: a valid https address that names a host.
// The desktop would hand any other scheme (http, file, javascript, ...) to its own handler.
bool isHttpsUrl(const QUrl& url);

// What the server address `url` (as normalizedServerUrl() gives it) holds beyond its scheme, host
// and port, told for the user ("a path (/x) and a query (?q=1)"), or nothing when it holds no more,
// so that `url` + "/tessil.info" is the configuration address. A user name or password is named,
// never repeated. A text that is no URL with a host gives "no host".
std::optional<std::string> beyondServerAddress(const std::string& url);

// `text` with every character but the unreserved ones percent-encoded, so that it stays one path
// segment or one query value whatever it holds.
std::string percentEncoded(const std::string& text);

}  // namespace kestro
