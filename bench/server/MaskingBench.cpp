// Masking an answer's text for the log, done on the main thread: a body in which each control byte
// and the text after it spell the device secret as the log line writes them, again and again,
// with as many secrets known as a long run keeps. The time grows with the text alone: 1 MiB under
// 50 ms, and at most 20 times the time of 64 KiB.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "server/KnownSecrets.h"

namespace kestro {
namespace {

// Spelled by "\x1a" and the text after its control byte.
const std::string kDeviceSecret = "a1b2c3d4e5f60718293a4b5c6d7e8f90";

// `kib` KiB of the secret less its first letter, each after byte 0x1a (written "\x1a").
std::string spelledAgainAndAgain(std::size_t kib) {
  const std::string piece = "\x1a" + kDeviceSecret.substr(1);
  std::string text;
  text.reserve(kib * 1024 + piece.size());
  while (text.size() < kib * 1024) text += piece;
  text.resize(kib * 1024);
  return text;
}

// What a run holds after months of renewals: the device secret, its tokens and the replaced ones
// it keeps.
void fill(KnownSecrets& known) {
  known.hold(KnownSecrets::Held::deviceSecret, {kDeviceSecret});
  const std::string payload(600, 'Q');
  for (std::size_t i = 0; i < KnownSecrets::kCapacity + 1; ++i) {
    known.hold(KnownSecrets::Held::accessToken,
               {"eyJhbGciOiJSUzI1NiJ9." + payload + std::to_string(i) + ".sig"});
    known.hold(KnownSecrets::Held::refreshTokenId,
               {"0f8fad5b-d9cb-469f-a165-" + std::to_string(100000000000 + i),
                "0F8FAD5B-D9CB-469F-A165-" + std::to_string(100000000000 + i)});
  }
  known.hold(KnownSecrets::Held::exchangeToken, {"exchange token 7Hq2xY"});
}

// The time the calling thread ran: what it holds of the main thread, without the time other
// processes of a busy machine take.
double threadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

std::map<std::size_t, double> medianMs;

void BM_MaskSecretSpelledThroughEscapes(benchmark::State& state) {
  const auto kib = static_cast<std::size_t>(state.range(0));
  KnownSecrets known;
  fill(known);
  const std::string text = spelledAgainAndAgain(kib);
  // The secrets' search is made once after they change, not for each text.
  benchmark::DoNotOptimize(known.masked("warm"));
  std::vector<double> samples;
  for (auto _ : state) {
    const double start = threadSeconds();
    // The login's own secret among them, as its answer's description is masked.
    const std::string masked = known.masked(text, {kDeviceSecret});
    const double elapsed = threadSeconds() - start;
    state.SetIterationTime(elapsed);
    samples.push_back(elapsed * 1000);
    if (masked.find(kDeviceSecret.substr(1)) != std::string::npos) {
      state.SkipWithError("the secret was left unmasked");
      return;
    }
    benchmark::DoNotOptimize(masked.data());
  }
  std::sort(samples.begin(), samples.end());
  const double median = samples[samples.size() / 2];
  medianMs[kib] = median;
  state.counters["median_ms"] = median;
  state.counters["places"] = static_cast<double>(text.size() / kDeviceSecret.size());
  if (kib == 1024) {
    std::printf(
        "\nmasking 1 MiB spelling the secret through escapes: median %.1f ms (target < 50 ms)%s\n",
        median, median < 50 ? "" : "  ** TARGET MISSED **");
  }
  if (kib == 1024 && medianMs.count(64)) {
    const double ratio = median / medianMs[64];
    std::printf("1 MiB / 64 KiB: %.1fx (target <= 20x)%s\n", ratio,
                ratio <= 20 ? "" : "  ** TARGET MISSED **");
  }
}
BENCHMARK(BM_MaskSecretSpelledThroughEscapes)
    ->ArgName("KiB")
    ->Arg(4)
    ->Arg(16)
    ->Arg(64)
    ->Arg(1024)
    ->UseManualTime()
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestro
