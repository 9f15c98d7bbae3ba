#include "server/KWalletStore.h"

#include <QCoreApplication>
#include <QTimer>

namespace kestro::kwallet {

// Not wired yet: KWallet is never taken.
bool inUse() {
  return false;
}

void look(const std::string&, std::function<void(Look look)> completed) {
  QTimer::singleShot(0, QCoreApplication::instance(), [completed = std::move(completed)] {
    completed(Look{State::notRunning, {}});
  });
}

void read(const std::string&, bool, std::function<void(Read read)> completed) {
  QTimer::singleShot(0, QCoreApplication::instance(), [completed = std::move(completed)] {
    completed(Read{State::notRunning, {}, false});
  });
}

void write(const std::string&, const std::string&, bool,
           std::function<void(State state, bool written)> completed) {
  QTimer::singleShot(0, QCoreApplication::instance(),
                     [completed = std::move(completed)] { completed(State::notRunning, false); });
}

Watch::Watch(std::function<void()> changed, QObject* parent)
    : QObject(parent), changed_(std::move(changed)) {}

}  // namespace kestro::kwallet
