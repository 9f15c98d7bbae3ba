#pragma once

#include <QByteArray>
#include <QObject>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

class QProcess;

namespace kestro::linuxnet {

// Where the capture helper is: $KESTRO_LLDP_CAPTURE when set (tests run the one in the build
// tree), else next to the application's executable.
std::string lldpCaptureHelperPath();

// Runs one capture helper per interface. A newer capture on the same interface ends the older
// one, and all end with the application, so a link without LLDP never leaves a helper behind.
// Each helper is told this process's id, so that it ends when this process has, and a lifetime.
class LldpCapture : public QObject {
public:
  // What a helper's lifetime adds to the caller's wait, for a frame that comes late; the helper
  // caps what it is given.
  static constexpr std::chrono::seconds kLifetimeMargin{60};

  using Frame = std::function<void(const QByteArray&)>;
  using Failed = std::function<void(const std::string&)>;

  static LldpCapture& shared();
  ~LldpCapture() override;

  // Returns the capture's id, never 0.
  std::uint64_t start(const std::string& helper, const std::string& interface,
                      std::chrono::seconds lifetime, Frame onFrame, Failed onFailed);
  std::size_t running() const { return processes_.size(); }
  // Ends the capture `id` on the interface, without a callback, if it still runs there.
  void stop(const std::string& interface, std::uint64_t id);
  void stopAll();

private:
  struct Running {
    QProcess* process;
    std::uint64_t id;
  };
  explicit LldpCapture(QObject* parent) : QObject(parent) {}
  void stop(QProcess* process);
  std::map<std::string, Running> processes_;
  std::uint64_t lastId_ = 0;
};

}  // namespace kestro::linuxnet
