#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "server/ApiClient.h"

namespace kestro {

// A server asks for no further try before this pause at most; a longer one is shortened to it.
constexpr std::chrono::seconds kLongestRetryAfter = std::chrono::hours(24);

// The pause an answer's "Retry-After" header asks for: delay-seconds, or an HTTP date (in any of
// its three forms) less `now`, a two-digit year read against `now` too. Absent when the header is
// missing or unreadable; a date already past asks for no pause, one past the longest pause for the
// longest.
std::optional<std::chrono::seconds> retryAfter(const HttpHeaders& headers,
                                               std::chrono::system_clock::time_point now);

// The log line of a login held back for `wait` by a server's Retry-After.
std::string loginWaitText(std::chrono::milliseconds wait);

}  // namespace kestro
