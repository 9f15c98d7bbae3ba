// kestro-lldp-capture <interface>: captures one LLDP frame on the interface and writes its bytes
// to standard output. Installed with cap_net_raw so that the client itself never holds capture
// rights; errors go to standard error with a non-zero exit status.
#include <net/if.h>
#include <pcap/pcap.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int kSnapLength = 65536;
constexpr int kReadTimeoutMs = 1000;
constexpr char kFilter[] = "ether proto 0x88cc";

int fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return fail("usage: kestro-lldp-capture <interface>");
  // A capture may wait forever for a frame; it must not outlive the client that asked for it.
  prctl(PR_SET_PDEATHSIG, SIGTERM);

  const std::string name = argv[1];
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
    pcap_close(pcap);
    return fail(message);
  }
  if (pcap_datalink(pcap) != DLT_EN10MB) {
    pcap_close(pcap);
    return fail("Not an Ethernet interface: " + name);
  }
  bpf_program program{};
  if (pcap_compile(pcap, &program, kFilter, 1, PCAP_NETMASK_UNKNOWN) < 0 ||
      pcap_setfilter(pcap, &program) < 0) {
    std::string message = pcap_geterr(pcap);
    pcap_close(pcap);
    return fail(message);
  }
  pcap_freecode(&program);

  for (;;) {
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    int rc = pcap_next_ex(pcap, &header, &data);
    if (rc == 0) continue;  // read timeout, keep waiting
    if (rc < 0) {
      std::string message = rc == PCAP_ERROR ? pcap_geterr(pcap) : pcap_statustostr(rc);
      pcap_close(pcap);
      return fail(message);
    }
    bool ok = writeAll(data, header->caplen);
    pcap_close(pcap);
    return ok ? 0 : fail(std::string("cannot write the frame: ") + std::strerror(errno));
  }
}
