// Runs the reference E911 server on a loopback port until interrupted, so that the client can be
// tried against it by hand:
//   kestro-refserver [--port N] [--dir DIR]
// It prints the base URL and the CA file that the client must be told to trust.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include "refserver/RefServer.h"

namespace {
volatile std::sig_atomic_t stopRequested = 0;
void onSignal(int) {
  stopRequested = 1;
}
}  // namespace

int main(int argc, char** argv) {
  kestro::test::RefServer::Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      options.port = std::atoi(argv[++i]);
    } else if (arg == "--dir" && i + 1 < argc) {
      options.workDir = argv[++i];
    } else {
      std::cerr << "usage: " << argv[0] << " [--port N] [--dir DIR]\n";
      return 2;
    }
  }
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  try {
    kestro::test::RefServer server(options);
    std::cout << "serving " << server.baseUrl() << "\n"
              << "host for the client: " << server.baseUrl() << "\n"
              << "trust this CA: KESTRO_EXTRA_CA_FILE=" << server.caFile() << "\n"
              << std::flush;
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
