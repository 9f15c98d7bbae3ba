#pragma once

#include <QUrl>

namespace kestro {

// Whether the client may open `url` in the browser: a valid https address that names a host.
// The desktop would hand any other scheme (http, file, javascript, ...) to its own handler.
bool isHttpsUrl(const QUrl& url);

}  // namespace kestro
