// Speed of the lenient JSON reader on large Pi-hole answers: a query log of
// 4000 entries (1.1 MiB; times with fractions, texts, small integers, as FTL
// writes them), and the worst case for number reading, a list of 100000
// random doubles written with all their digits (1.7 MiB).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <random>
#include <string>

#include "base/json.h"

namespace {

using namespace ombrel;

std::string queryLog() {
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> reply(0.0001, 0.2);
  std::string s = R"({"queries":[)";
  for (int i = 0; i < 4000; ++i) {
    if (i > 0) s += ',';
    const double time = 1734567890.0 + i * 2.713 + static_cast<double>(random() % 1000000) / 1e6;
    fmt::format_to(std::back_inserter(s),
                   R"({{"id":{},"time":{},"type":"A","domain":"host{}.cdn.example.net",)"
                   R"("cname":null,"status":"FORWARDED","client":{{"ip":"192.168.1.{}",)"
                   R"("name":"laptop{}.lan"}},"dnssec":"INSECURE","reply":{{"type":"IP",)"
                   R"("time":{}}},"list_id":null,"upstream":"9.9.9.9#53",)"
                   R"("ede":{{"code":-1,"text":null}}}})",
                   100000 + i, time, i % 97, i % 250, i % 13, reply(random));
  }
  s += R"(],"cursor":104000,"recordsTotal":4000,"recordsFiltered":4000,"draw":1,"took":0.0123})";
  return s;
}

std::string randomDoubles() {
  std::mt19937_64 random(11);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::string s = "[";
  for (int i = 0; i < 100000; ++i) {
    if (i > 0) s += ',';
    fmt::format_to(std::back_inserter(s), "{}", unit(random));
  }
  s += "]";
  return s;
}

void read(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto v = parseJSON(text);
    if (!v) {
      state.SkipWithError(v.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_ReadQueryLog(benchmark::State& state) {
  read(state, queryLog());
}
BENCHMARK(BM_ReadQueryLog)->Unit(benchmark::kMillisecond);

void BM_ReadRandomDoubles(benchmark::State& state) {
  read(state, randomDoubles());
}
BENCHMARK(BM_ReadRandomDoubles)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
