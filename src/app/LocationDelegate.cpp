#define KESTRO_LOG_SOURCE "Kestro"

#include "app/LocationDelegate.h"

namespace kestro::app {

void Delegate::locationManagerDidChangeAuthorization(int) {}

void Delegate::locationManagerDidUpdate(const std::string&) {}

}  // namespace kestro::app
