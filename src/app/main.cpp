#include <QApplication>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <memory>
#include <string_view>

namespace {
// --help and --version must work without a display, so they get a core application only.
bool wantsTextOnly(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--help" || a == "-h" || a == "--help-all" || a == "--version" || a == "-v") {
      return true;
    }
  }
  return false;
}
}  // namespace

int main(int argc, char** argv) {
  std::unique_ptr<QCoreApplication> app;
  if (wantsTextOnly(argc, argv)) {
    app = std::make_unique<QCoreApplication>(argc, argv);
  } else {
    app = std::make_unique<QApplication>(argc, argv);
  }
  QCoreApplication::setApplicationName("kestro");
  QCoreApplication::setApplicationVersion(KESTRO_VERSION_TEXT);

  QCommandLineParser parser;
  parser.setApplicationDescription(
      "Keeps the E911 location service informed of where this computer is.");
  parser.addHelpOption();
  parser.addVersionOption();
  parser.process(*app);
  return 0;
}
