#include <QApplication>
#include <QCommandLineParser>

#include "records/Bundle.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("kestro");
  QApplication::setQuitOnLastWindowClosed(false);
  const auto& bundle = kestro::Bundle::main();
  QApplication::setApplicationVersion(
      QString::fromStdString(bundle.appVersion().value_or("Unknown") + " (build " +
                             bundle.buildNumber().value_or("Unknown") + ")"));

  QCommandLineParser parser;
  parser.setApplicationDescription(
      "Keeps the E911 location service informed of where this computer is.");
  parser.addHelpOption();
  parser.addVersionOption();
  parser.process(app);
  return 0;
}
