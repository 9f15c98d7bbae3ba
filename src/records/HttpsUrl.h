#pragma once

#include <QUrl>
#include <string>

namespace kestro {

// Whether the client may open `url` in the browser: a valid https address that names a host.
// The desktop would hand any other scheme (http, file, javascript, ...) to its own handler.
bool isHttpsUrl(const QUrl& url);

// `text` with every character but the unreserved ones percent-encoded, so that it stays one path
// segment or one query value whatever it holds.
std::string percentEncoded(const std::string& text);

}  // namespace kestro
