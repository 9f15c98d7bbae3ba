/*
 * Sets up a Qt application with no display, names it, and builds its version text from the main
 * bundle's app version and build number. It then handles the help and version options, prints a
 * notice to standard error and exits with 0.
 */
#include <QCommandLineParser>
#include <QCoreApplication>
#include <cstdio>

#include "records/Bundle.h"

int main(int argc, char** argv) {
  // The status-area application is not there yet, so no display is needed.
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName("kestro");
  const auto& bundle = kestro::Bundle::main();
  // Set before the parser runs so that --version prints it; with neither value known it reads
  // "Unknown (build Unknown)".
  QCoreApplication::setApplicationVersion(
      QString::fromStdString(bundle.appVersion().value_or("Unknown") + " (build " +
                             bundle.buildNumber().value_or("Unknown") + ")"));

  QCommandLineParser parser;
  parser.setApplicationDescription(
      "Keeps the E911 location service informed of where this computer is.");
  parser.addHelpOption();
  parser.addVersionOption();
  // On --help or --version this prints and exits, so the lines below run only otherwise.
  parser.process(app);

  std::fprintf(stderr, "kestro %s: the status-area application is not available yet.\n",
               qPrintable(QCoreApplication::applicationVersion()));
  return 0;
}
