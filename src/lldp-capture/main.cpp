// kestro-lldp-capture <interface> <client pid> <lifetime seconds>: captures one LLDP frame on the
// interface and writes its bytes to standard output. Installed with cap_net_raw so that the client
// itself never holds capture rights; errors go to standard error with a non-zero exit status.
//
// The helper holds capture rights, a kernel ring and the interface's promiscuous mode, so it ends
// with the client that started it (the client's pid is passed, since a helper may be started by a
// client that is already gone), on SIGTERM, SIGINT or SIGHUP, and at its lifetime (at most
// kMaxLifetimeSeconds). Each end closes the capture, which leaves promiscuous mode.
#include <net/if.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kSnapLength = 65536;
constexpr int kReadTimeoutMs = 1000;
constexpr char kFilter[] = "ether proto 0x88cc";
constexpr long kMaxLifetimeSeconds = 15 * 60;
// Past the lifetime SIGALRM ends the helper even where it blocks outside the wait (opening the
// device, writing to a client that does not read); the kernel then releases the capture.
constexpr unsigned kAlarmSlackSeconds = 5;

int fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

int fail(pcap_t* pcap, const std::string& message) {
  pcap_close(pcap);
  return fail(message);
}

bool writeAll(const unsigned char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = write(STDOUT_FILENO, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A whole positive decimal number, or 0.
long positiveNumber(const char* text) {
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value <= 0) return 0;
  return value;
}

// The stop signals become readable on the returned descriptor instead of acting; dispositions
// and the mask come from whoever started the helper (a client that ignores SIGTERM passes that
// on), so both are set here.
int stopSignalDescriptor() {
  sigset_t stop;
  sigemptyset(&stop);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stop, sig);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGALRM, SIGPIPE}) signal(sig, SIG_DFL);
  if (sigprocmask(SIG_SETMASK, &stop, nullptr) != 0) return -1;
  return signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return fail("usage: kestro-lldp-capture <interface> <client pid> <seconds>");
  const std::string name = argv[1];
  const long clientPid = positiveNumber(argv[2]);
  const long lifetime = std::min(positiveNumber(argv[3]), kMaxLifetimeSeconds);
  if (clientPid == 0) return fail(std::string("Not a process id: ") + argv[2]);
  if (lifetime == 0) return fail(std::string("Not a number of seconds: ") + argv[3]);

  const int stopFd = stopSignalDescriptor();
  if (stopFd < 0) return fail(std::string("cannot take the stop signals: ") + std::strerror(errno));
  alarm(static_cast<unsigned>(lifetime) + kAlarmSlackSeconds);
  // Set before the parent is checked: a client ending after the check still signals the helper.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != clientPid) return fail("The client that started the capture has ended");

  if (name.empty() || name.size() >= IF_NAMESIZE || if_nametoindex(name.c_str()) == 0) {
    return fail("No such network interface: " + name);
  }

  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t* pcap = pcap_create(name.c_str(), errbuf);
  if (!pcap) return fail(errbuf);
  pcap_set_snaplen(pcap, kSnapLength);
  pcap_set_promisc(pcap, 1);
  pcap_set_immediate_mode(pcap, 1);
  pcap_set_timeout(pcap, kReadTimeoutMs);
  if (int rc = pcap_activate(pcap); rc < 0) {
    std::string message = pcap_statustostr(rc);
    if (rc == PCAP_ERROR || rc == PCAP_ERROR_PERM_DENIED || rc == PCAP_ERROR_NO_SUCH_DEVICE) {
      message += ": " + std::string(pcap_geterr(pcap));
    }
    return fail(pcap, message);
  }
  if (pcap_datalink(pcap) != DLT_EN10MB) return fail(pcap, "Not an Ethernet interface: " + name);
  bpf_program program{};
  if (pcap_compile(pcap, &program, kFilter, 1, PCAP_NETMASK_UNKNOWN) < 0 ||
      pcap_setfilter(pcap, &program) < 0) {
    return fail(pcap, pcap_geterr(pcap));
  }
  pcap_freecode(&program);
  const int captureFd = pcap_get_selectable_fd(pcap);
  if (captureFd < 0 || pcap_setnonblock(pcap, 1, errbuf) < 0) {
    return fail(pcap, captureFd < 0 ? "no descriptor to wait on" : errbuf);
  }

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(lifetime);
  for (;;) {
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    int rc = pcap_next_ex(pcap, &header, &data);
    if (rc == 1) {
      bool ok = writeAll(data, header->caplen);
      pcap_close(pcap);
      return ok ? 0 : fail(std::string("cannot write the frame: ") + std::strerror(errno));
    }
    if (rc < 0) return fail(pcap, rc == PCAP_ERROR ? pcap_geterr(pcap) : pcap_statustostr(rc));

    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      return fail(pcap, "No LLDP frame within " + std::to_string(lifetime) + " seconds");
    }
    pollfd fds[] = {{captureFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(std::min<long long>(left, INT_MAX))) < 0 && errno != EINTR) {
      return fail(pcap, std::string("cannot wait for frames: ") + std::strerror(errno));
    }
    if (fds[1].revents & POLLIN) {
      signalfd_siginfo info{};
      ssize_t n = read(stopFd, &info, sizeof info);
      int signo = n == sizeof info ? static_cast<int>(info.ssi_signo) : SIGTERM;
      return fail(pcap, std::string("Stopped: ") + strsignal(signo));
    }
  }
}
