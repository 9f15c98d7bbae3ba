// Cost of a log call on the calling thread (logging off and on) and the sustained rate of the
// file sink. Runs in a temporary HOME so that no log lands in the real documents folder.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <atomic>
#include <cstdio>
#include <map>
#include <string>

#include "logging/FileLogger.h"
#include "logging/FileLoggerManager.h"
#include "logging/KestroLogger.h"
#include "logging/LogManager.h"
#include "support/TempHome.h"

namespace {

using namespace kestro;

// Counts what reaches it; stands in for the sinks so that the caller's cost is measured alone.
class CountingSink : public Logging {
public:
  void log(const std::string& message, Level) override {
    count.fetch_add(1, std::memory_order_relaxed);
    benchmark::DoNotOptimize(message.data());
  }
  std::atomic<long> count{0};
};

std::string tempHome;

void BM_LogCallOff(benchmark::State& state) {
  KestroLogger& logger = KestroLogger::shared();
  logger.setEnabled(false);
  int composed = 0;
  for (auto _ : state) {
    KLOG_INFO("populate()", (++composed, std::string("Scanning for WiFi networks... ") +
                                             std::to_string(composed)));
  }
  if (composed != 0) state.SkipWithError("a message was composed while logging was off");
}
// The caller's cost varies with the machine's load: the median of the repetitions is the figure.
constexpr int kRepetitions = 12;
BENCHMARK(BM_LogCallOff)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

void BM_LogCallOn(benchmark::State& state) {
  KestroLogger& logger = KestroLogger::shared();
  LogManager& manager = logger.logMgr();
  const auto wired = manager.loggers();
  manager.removeAllLoggers();
  auto sink = std::make_shared<CountingSink>();
  sink->setLevels({Level::info});
  manager.add(sink);
  logger.setEnabled(true);
  long n = 0;
  for (auto _ : state) {
    KLOG_INFO("populate()", "Scanning for WiFi networks... " + std::to_string(++n));
  }
  logger.setEnabled(false);
  manager.drain();
  if (sink->count.load() != n) state.SkipWithError("lines were lost");
  manager.setLoggers(wired);
}
BENCHMARK(BM_LogCallOn)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

// The file sink alone, writing on the calling thread: lines per second.
void BM_FileSinkRate(benchmark::State& state) {
  FileLoggerManager files(FileLoggerManager::Options{tempHome + "/Documents-rate", {}});
  FileLogger sink(files);
  const std::string message =
      "NetworkData - populate() - line 204: Scanning for WiFi networks... found 12 networks";
  for (auto _ : state) sink.log(message, Level::info);
  state.SetItemsProcessed(state.iterations());
  files.deleteAllLogFiles();
}
BENCHMARK(BM_FileSinkRate)->MinTime(1.0)->UseRealTime();

// End to end through the manager's serial queue: enqueue a burst and wait for the file.
void BM_FileSinkThroughManager(benchmark::State& state) {
  auto manager = LogManager::create();
  manager->setApplicationCallbackLogger(std::nullopt);
  FileLoggerManager files(FileLoggerManager::Options{tempHome + "/Documents-queue", {}});
  auto sink = std::make_shared<FileLogger>(files);
  manager->add(sink);
  const std::string message =
      "NetworkData - populate() - line 204: Scanning for WiFi networks... found 12 networks";
  const int burst = 10000;
  for (auto _ : state) {
    for (int i = 0; i < burst; ++i) manager->log(message, Level::info);
    manager->drain();
  }
  state.SetItemsProcessed(state.iterations() * burst);
  manager->removeAllLoggers();
  files.deleteAllLogFiles();
}
BENCHMARK(BM_FileSinkThroughManager)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps the median of each repeated benchmark for the summary printed at the end.
class MedianReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median" && !r.error_occurred) {
        medianNs[r.run_name.function_name] = r.GetAdjustedRealTime();
      }
    }
  }
  std::map<std::string, double> medianNs;
};

}  // namespace

int main(int argc, char** argv) {
  kestro::test::TempHome home;
  if (home.path().empty()) return 1;
  tempHome = home.path();
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  auto& m = reporter.medianNs;
  if (m.count("BM_LogCallOff")) {
    std::printf("\nlog call, logging off: median %.1f ns of %d runs\n", m["BM_LogCallOff"],
                kRepetitions);
  }
  if (m.count("BM_LogCallOn")) {
    std::printf("log call, logging on: median %.0f ns of %d runs (target < 2000 ns)\n",
                m["BM_LogCallOn"], kRepetitions);
  }
  return 0;
}
