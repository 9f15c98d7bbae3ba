/*
 * Runs the capture helper as a child QProcess, one per interface, kept in processes_ under the
 * interface name together with an increasing id. start() replaces any earlier process on that
 * interface and passes the helper the interface, this process's id and the lifetime in seconds. It
 * then reports exactly once: the helper's stdout as the frame after a clean exit, or else a
 * failure text. stop() and stopAll() kill helpers without any callback, because they disconnect
 * first. The shared instance is parented to the application and stops every helper at aboutToQuit.
 */
#include "netdisco/linux/LldpCapture.h"

#include <QCoreApplication>
#include <QProcess>

namespace kestro::linuxnet {

std::string lldpCaptureHelperPath() {
  // A set but empty variable counts as unset.
  if (QByteArray env = qgetenv("KESTRO_LLDP_CAPTURE"); !env.isEmpty()) return env.toStdString();
  return (QCoreApplication::applicationDirPath() + "/kestro-lldp-capture").toStdString();
}

LldpCapture& LldpCapture::shared() {
  // Created once and owned by the application object. If no application exists at the first call,
  // it has no parent and no quit hook.
  static LldpCapture* instance = [] {
    auto* capture = new LldpCapture(QCoreApplication::instance());
    if (auto* app = QCoreApplication::instance()) {
      QObject::connect(app, &QCoreApplication::aboutToQuit, capture,
                       [capture] { capture->stopAll(); });
    }
    return capture;
  }();
  return *instance;
}

LldpCapture::~LldpCapture() {
  stopAll();
}

void LldpCapture::stop(QProcess* process) {
  // Disconnecting first keeps the finished() that the kill causes away from the callbacks, so a
  // stopped capture reports nothing.
  process->disconnect(this);
  process->kill();
  process->waitForFinished(1000);  // SIGKILL: returns at once, and reaps the helper
  delete process;
}

void LldpCapture::stopAll() {
  // The map is moved out before the loop, so processes_ is already empty and is not modified while
  // its entries are being stopped.
  auto processes = std::move(processes_);
  processes_.clear();
  for (auto& [name, running] : processes) stop(running.process);
}

void LldpCapture::stop(const std::string& interface, std::uint64_t id) {
  auto it = processes_.find(interface);
  // The id check keeps a stale id from an older search from killing a newer capture on the same
  // interface.
  if (it == processes_.end() || it->second.id != id) return;
  QProcess* process = it->second.process;
  processes_.erase(it);
  stop(process);
}

std::uint64_t LldpCapture::start(const std::string& helper, const std::string& interface,
                                 std::chrono::seconds lifetime, Frame onFrame, Failed onFailed) {
  if (auto old = processes_.find(interface); old != processes_.end()) {
    QProcess* process = old->second.process;
    processes_.erase(old);
    stop(process);
  }
  auto* process = new QProcess(this);
  // The pre-increment makes the first id 1, so 0 is never handed out.
  const std::uint64_t id = ++lastId_;
  processes_[interface] = {process, id};
  // The entry is erased only while it still maps to this process, since a later start() may
  // already have replaced it. deleteLater is used because finish runs inside the process's own
  // signal handler.
  auto finish = [this, process, interface] {
    if (auto it = processes_.find(interface);
        it != processes_.end() && it->second.process == process) {
      processes_.erase(it);
    }
    process->disconnect(this);
    process->deleteLater();
  };
  connect(process, &QProcess::errorOccurred, this,
          [process, onFailed, finish](QProcess::ProcessError error) {
            // Other errors, such as a crash, are followed by finished() and handled there;
            // FailedToStart is not, so it is reported here. The error text is read before finish()
            // runs.
            if (error != QProcess::FailedToStart) return;  // the others end in finished()
            std::string message = process->errorString().toStdString();
            finish();
            onFailed(message);
          });
  connect(process, &QProcess::finished, this,
          [process, onFrame, onFailed, finish](int exitCode, QProcess::ExitStatus status) {
            QByteArray frame = process->readAllStandardOutput();
            QByteArray err = process->readAllStandardError().trimmed();
            finish();
            // Exit 0 with empty stdout is still a failure: stderr's text if there is any,
            // otherwise "exited with status 0".
            if (status == QProcess::NormalExit && exitCode == 0 && !frame.isEmpty()) {
              onFrame(frame);
            } else if (!err.isEmpty()) {
              onFailed(err.toStdString());
            } else {
              onFailed(status == QProcess::CrashExit
                           ? "capture helper crashed"
                           : "capture helper exited with status " + std::to_string(exitCode));
            }
          });
  // The stream is opened ReadOnly because the helper is given no input.
  process->start(
      QString::fromStdString(helper),
      {QString::fromStdString(interface), QString::number(QCoreApplication::applicationPid()),
       QString::number(lifetime.count())},
      QIODevice::ReadOnly);
  return id;
}

}  // namespace kestro::linuxnet
