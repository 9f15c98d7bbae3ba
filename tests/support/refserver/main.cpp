// Runs the reference E911 server on a loopback port until interrupted, so that the client can be
// tried against it by hand:
//   kestro-refserver [--port N] [--dir DIR] [--erl FILE] [--downloads FILE]
//                    [--token-lifetime SECONDS] [--unknown-devices]
// It prints the base URL and the CA file that the client must be told to trust, and each
// verification code that it issues. With --unknown-devices a device logs in only once it has
// registered and verified its code.
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "refserver/RefServer.h"

namespace {
volatile std::sig_atomic_t stopRequested = 0;
void onSignal(int) {
  stopRequested = 1;
}

std::optional<std::string> readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}
}  // namespace

int main(int argc, char** argv) {
  kestro::test::RefServer::Options options;
  std::optional<std::string> erl, downloads;
  bool unknownDevices = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool hasValue = i + 1 < argc;
    if (arg == "--port" && hasValue) {
      options.port = std::atoi(argv[++i]);
    } else if (arg == "--dir" && hasValue) {
      options.workDir = argv[++i];
    } else if (arg == "--token-lifetime" && hasValue) {
      options.tokenLifetime = std::chrono::seconds(std::atoi(argv[++i]));
    } else if (arg == "--unknown-devices") {
      unknownDevices = true;
    } else if ((arg == "--erl" || arg == "--downloads") && hasValue) {
      auto content = readFile(argv[++i]);
      if (!content) {
        std::cerr << "kestro-refserver: cannot read " << argv[i] << "\n";
        return 2;
      }
      (arg == "--erl" ? erl : downloads) = content;
    } else {
      std::cerr << "usage: " << argv[0]
                << " [--port N] [--dir DIR] [--erl FILE] [--downloads FILE]"
                   " [--token-lifetime SECONDS] [--unknown-devices]\n";
      return 2;
    }
  }
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  try {
    kestro::test::RefServer server(options);
    if (erl) server.setErl(*erl);
    if (downloads) server.setClientDownloads(*downloads);
    server.requireRegistration(unknownDevices);
    server.onVerificationCode([](const std::string& email, const std::string& code) {
      std::cout << "verification code for " << email << ": " << code << "\n" << std::flush;
    });
    std::cout << "serving " << server.baseUrl() << "\n"
              << "host for the client: " << server.baseUrl() << "\n"
              << "trust this CA: KESTRO_EXTRA_CA_FILE=" << server.caFile() << "\n";
    if (unknownDevices) {
      std::cout << "devices log in only once registered and verified\n";
    }
    std::cout << std::flush;
    sigset_t none;
    sigemptyset(&none);
    while (!stopRequested) sigsuspend(&none);
    server.stop();
  } catch (const std::exception& e) {
    std::cerr << "kestro-refserver: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
