// Speed and memory of the traffic paths at their limits: converting an nlbwmon
// export of 8 MiB and 200000 rows (1024 devices), and validating a traffic
// file of 1 MiB and 1024 devices.
//
//   traffic_bench [benchmark flags]   times both
//   traffic_bench --peak-import       converts the export once, read from a
//                                     file as the import command reads it, and
//                                     prints the process's peak resident memory
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <spanstream>
#include <string>
#include <string_view>

#include "traffic/nlbwmon.h"
#include "traffic/snapshot.h"
#include "traffic/traffic_result.h"

namespace {

using namespace ombrel;
using namespace std::chrono;

constexpr int kRows = 200000;
constexpr int kDevices = 1024;

std::string minutesAgo(int m) {
  return trafficISO(floor<microseconds>(system_clock::now()) - minutes(m));
}

// Rows in the -g mac,ip layout of the family, MAC, IP and the two counters:
// half carry both addresses, a quarter only the MAC, a quarter only the IP
// (joined to the MAC seen with it). White space at the end fills 8 MiB.
std::string nlbwExport() {
  std::string s;
  s.reserve(kNLBWMaxInputBytes);
  s += R"({"columns":["family","mac","ip","rx_bytes","tx_bytes"],"data":[)";
  for (int i = 0; i < kRows; ++i) {
    const int d = i % kDevices;
    const std::string mac = fmt::format("\"02:00:00:00:{:02x}:{:02x}\"", d / 256, d % 256);
    const std::string ip = fmt::format("\"10.0.{}.{}\"", d / 256, d % 256);
    const long rx = (i * 7919L) % 100000, tx = (i * 104729L) % 10000;
    const int kind = i % 10;
    if (i > 0) s += ',';
    if (kind < 5) {
      fmt::format_to(std::back_inserter(s), "[4,{},{},{},{}]", mac, ip, rx, tx);
    } else if (kind < 7) {
      fmt::format_to(std::back_inserter(s), "[4,{},null,{},{}]", mac, rx, tx);
    } else {
      fmt::format_to(std::back_inserter(s), "[4,null,{},{},{}]", ip, rx, tx);
    }
  }
  s += "]}";
  if (s.size() > kNLBWMaxInputBytes) std::abort();
  s.append(kNLBWMaxInputBytes - s.size(), ' ');
  return s;
}

// 1024 devices whose labels are 80 characters written mostly as escaped
// surrogate pairs, the longest form a label can take; white space fills 1 MiB.
std::string trafficFile() {
  std::string s = fmt::format(
      R"({{"schema_version":1,"source":"nlbwmon","scope":"period total","observed_at":"{}",)"
      R"("period_start":"{}","period_end":"{}","devices":[)",
      minutesAgo(1), minutesAgo(60 * 24), minutesAgo(1));
  for (int d = 0; d < kDevices; ++d) {
    std::string label = fmt::format("Device {:04}", d);
    for (int c = 11; c < 80; ++c) label += (c % 12 == 0) ? "-" : "\\ud83d\\ude00";
    if (d > 0) s += ',';
    fmt::format_to(std::back_inserter(s),
                   R"({{"id":"mac-02:00:00:00:{:02x}:{:02x}","label":"{}","address":"10.0.{}.{}",)"
                   R"("rx_bytes":{},"tx_bytes":{}}})",
                   d / 256, d % 256, label, d / 256, d % 256, 123456789012L + d, 9876543210L + d);
  }
  s += "]}";
  if (s.size() > kTrafficFileMaxBytes) std::abort();
  s.append(kTrafficFileMaxBytes - s.size(), '\n');
  return s;
}

void BM_ImportNLBW(benchmark::State& state) {
  const std::string input = nlbwExport();
  const std::string observed = minutesAgo(1), start = minutesAgo(60 * 24);
  for (auto _ : state) {
    std::ispanstream in(std::span<const char>(input.data(), input.size()));
    auto r = ImportNLBWWithSkipped(&in, nullptr, observed, start, observed);
    if (!r || r->document.at("devices").as_array().size() != kDevices) {
      state.SkipWithError("conversion failed");
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
}
BENCHMARK(BM_ImportNLBW)->Unit(benchmark::kMillisecond);

void BM_ValidateTrafficFile(benchmark::State& state) {
  const std::string bytes = trafficFile();
  for (auto _ : state) {
    auto r = validateTrafficJSON(bytes, system_clock::now());
    if (!r || r->devices.size() != kDevices) {
      state.SkipWithError(r ? "devices missing" : r.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_ValidateTrafficFile)->Unit(benchmark::kMillisecond);

double residentMiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // Linux reports KiB
}

int peakImport() {
  char path[] = "/tmp/ombrel-bench-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return 1;
  ::close(fd);
  {
    const std::string input = nlbwExport();
    std::ofstream(path, std::ios::binary) << input;
  }
  const double before = residentMiB();
  const auto started = steady_clock::now();
  std::ifstream in(path, std::ios::binary);
  const std::string observed = minutesAgo(1), start = minutesAgo(60 * 24);
  auto r = ImportNLBWWithSkipped(&in, nullptr, observed, start, observed);
  const auto took = duration_cast<microseconds>(steady_clock::now() - started);
  ::unlink(path);
  if (!r) {
    std::fprintf(stderr, "conversion failed: %s\n", r.error().text().c_str());
    return 1;
  }
  std::printf("conversion of 8 MiB, %d rows read from a file: %.1f ms, %zu devices\n", kRows,
              took.count() / 1000.0, r->document.at("devices").as_array().size());
  std::printf("peak resident memory of the process: %.1f MiB (%.1f MiB before the conversion)\n",
              residentMiB(), before);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--peak-import") return peakImport();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
