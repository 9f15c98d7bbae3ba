#pragma once

#include <string>

namespace kestro::app {

// Turns location events into work: a refresh on "always" authorization; the update check and a
// location report on every update.
class Delegate {
public:
  void locationManagerDidChangeAuthorization(int status);
  void locationManagerDidUpdate(const std::string& description);
};

}  // namespace kestro::app
