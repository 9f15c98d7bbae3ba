// Sleep, wake and the wired-link checks of the application delegate.
#define KESTRO_LOG_SOURCE "AppDelegate"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/AppDelegate.h"
#include "app/NetworkChangeHandler.h"
#include "logging/KestroLogger.h"
#include "netdisco/NetworkData.h"
#include "netdisco/NetworkStatusMonitor.h"
#include "netdisco/NetworkUtils.h"
#include "netdisco/linux/LldpCapture.h"
#include "records/Defaults.h"
#include "server/AppState.h"

namespace kestro::app {

namespace {

constexpr char kCaptureGroup[] = "kestro_bpf";

ProcessCredentials credentialsOf(const AppDelegate::Hooks& hooks) {
  return hooks.credentials ? hooks.credentials() : ProcessCredentials::current();
}

}  // namespace

std::string AppDelegate::captureDevicePath() const {
  return hooks_.captureDevicePath.empty() ? linuxnet::lldpCaptureHelperPath()
                                          : hooks_.captureDevicePath;
}

void AppDelegate::sleepListener(SleepEvent event) {
  constexpr char label[] = "sleepListener(_:)";
  KLOG_VERBOSE(label, "Sleep event triggered");
  if (event == SleepEvent::willSleep) {
    KLOG_INFO(label, "Computer going to sleep");
    appState.sleeping = true;
  } else if (event == SleepEvent::didWake) {
    KLOG_INFO(label, "Computer woke from sleep");
    bool wasSleeping = appState.sleeping;
    appState.sleeping = false;
    // Path changes while asleep were dropped: the offline mark may be stale and the computer may
    // have moved. Handle the path the monitor holds now as if it had just changed.
    if (wasSleeping) {
      NetworkChangeHandler (*this)(NetworkStatusMonitor::shared());
      serverPathAvailable();
    }
  }
}

void AppDelegate::checkAccessLldp() {
  constexpr char label[] = "checkAccessLldp()";
  currentState.showLldp = false;
  const std::string path = captureDevicePath();
  if (path.empty()) {
    KLOG_INFO(label, "file path does not exist");
    return;
  }
  if (access(path.c_str(), F_OK) != 0) {
    KLOG_INFO(label, "bpf0 file not found");
    return;
  }
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    KLOG_WARN(label, "Error reading group name of file path");
  } else {
    const group* owner = getgrgid(st.st_gid);
    if (!owner || !owner->gr_name || owner->gr_name[0] == '\0') {
      KLOG_WARN(label, "No group found for file /dev/bpf0");
      return;
    }
    if (std::string(owner->gr_name) == kCaptureGroup) {
      if (auto why = executeRefusal(st, kCaptureGroup, credentialsOf(hooks_))) {
        // Asked again before each opening of Settings; the reason is worth one line.
        if (*why != lldpOffReason_) {
          KLOG_INFO(label,
                    "LLDP is off, this user cannot run the capture helper " + path + ": " + *why);
          lldpOffReason_ = *why;
        }
      } else {
        KLOG_INFO(label, "LLDP Timeout is shown");
        currentState.showLldp = true;
      }
    }
  }
  KLOG_INFO(label, "bpf0 file found");
}

void AppDelegate::checkEthernetConnection() {
  constexpr char label[] = "checkEthernetConnection()";
  const std::int64_t minutes = lldpWaitMinutes();
  if (minutes < 1 || !isLldpEnabled(captureDevicePath(), credentialsOf(hooks_))) {
    KLOG_INFO(label, "LLDP disabled or permissions not set, skipping searching for LLDP frames");
    return;
  }
  KLOG_INFO(label, "LLDP timeout: " + std::to_string(minutes) + " minutes");
  NetworkData& netData = NetworkData::shared();
  if (netData.chassisId() && netData.portId()) return;
  // The ids wait for the next report; nothing is sent from here.
  findLldpInAny(listLldpInterfaces(), minutes * 60.0,
                [&netData](const std::string& name, const std::string& chassis,
                           const std::string& port) { netData.setLldp(name, chassis, port); });
}

}  // namespace kestro::app
