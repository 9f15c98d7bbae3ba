#include "app/Kestro.h"

#include "logging/KestroLogger.h"

namespace kestro::app {

Kestro::Kestro(AppDelegate::Hooks hooks, std::unique_ptr<LocationSource> locMgr, QObject* parent)
    : QObject(parent),
      appDelegate_(std::make_unique<AppDelegate>(std::move(hooks))),
      locMgr_(std::move(locMgr)) {}

Kestro::~Kestro() = default;

void Kestro::setupNotifications() {}

void Kestro::run() {
  appDelegate_->applicationDidFinishLaunching();
}

}  // namespace kestro::app
