// Decoding the update-check answer: a 1.5 MB one of 80,000 small entries (target: under 50 ms,
// for it is read on the main thread) beside the cost per kilobyte of an everyday one. Runs in a
// temporary HOME and XDG tree, as the tests do.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "records/ClientDownloadTO.h"
#include "records/Coding.h"

namespace {

using namespace kestro;

// The answer as the administration service sends it, with `entries` more small entries after
// the three real ones.
std::string updateCheckAnswer(std::size_t entries) {
  std::string body = "[";
  for (const char* os : {"MAC", "WINDOWS", "LINUX"}) {
    body += R"({"clientBuildNumber":"1.0.1-346","clientName":"kestro","clientVersion":"1.0.1",)"
            R"("downloadLink":"https:\/\/downloads.example.com\/kestro-1.0.1.pkg","osName":")";
    body += os;
    body += R"(","releaseDate":1717171717000,"size":"18.4 MB"},)";
  }
  for (std::size_t i = 0; i < entries; ++i) body += R"({"clientName":"k"},)";
  body.back() = ']';
  return body;
}

void decodeAnswer(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    auto list = decodeList<ClientDownloadTO>(body, JsonReader::plain);
    if (!list) {
      state.SkipWithError(list.message().c_str());
      return;
    }
    benchmark::DoNotOptimize(list.value->data());
  }
  const double kilobytes = static_cast<double>(body.size()) / 1024.0;
  state.counters["KB"] = kilobytes;
  // Seconds per kilobyte, printed with its SI prefix (u for microseconds).
  state.counters["time_per_KB"] = benchmark::Counter(
      kilobytes, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_DecodeUpdateCheck1500KB(benchmark::State& state) {
  decodeAnswer(state, updateCheckAnswer(80000));
}
BENCHMARK(BM_DecodeUpdateCheck1500KB)->Unit(benchmark::kMillisecond);

void BM_DecodeUpdateCheckSmall(benchmark::State& state) {
  decodeAnswer(state, updateCheckAnswer(0));
}
BENCHMARK(BM_DecodeUpdateCheckSmall)->Unit(benchmark::kMicrosecond);

// A home of its own, so that nothing the records library might touch lands in the user's.
std::filesystem::path isolateHome() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kestro-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return {};
  const std::filesystem::path home = pattern;
  setenv("HOME", home.c_str(), 1);
  for (const auto& [var, dir] :
       {std::pair{"XDG_CONFIG_HOME", ".config"}, std::pair{"XDG_DATA_HOME", ".local/share"},
        std::pair{"XDG_CACHE_HOME", ".cache"}, std::pair{"XDG_STATE_HOME", ".local/state"}}) {
    std::filesystem::create_directories(home / dir);
    setenv(var, (home / dir).c_str(), 1);
  }
  return home;
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path home = isolateHome();
  if (home.empty()) return 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  return 0;
}
