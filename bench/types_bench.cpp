// Decoding an API answer and encoding its snapshot payload: a month's answer (30 points) and
// an answer at the 8 MiB body cap. Figures are bytes of answer per second.
//
//   build/<dir>/bench/types_bench
#include <benchmark/benchmark.h>

#include <cstdint>
#include <limits>
#include <string>

#include "internal/base/date.h"
#include "internal/sectors/types.h"

namespace {

// An answer in the shape the API sends, with an extra member per point as real answers may
// carry: `points` daily points, or as many as fit in `maxBytes`.
std::string answer(int points, size_t maxBytes = SIZE_MAX) {
  std::string body = R"({"symbol":"BBCA","start":"1900-01-01","end":"2025-01-31","data":[)";
  base::CivilDate day{1900, 1, 1};
  std::string point;
  for (int i = 0; i < points; ++i) {
    int64_t net = (i % 2 == 0 ? 1 : -1) * (int64_t{1234567} * (i + 1) % 99'999'999'999);
    point = i > 0 ? "," : "";
    point += R"({"date":")" + base::FormatDate(day) + R"(","net_foreign_inflow":)" +
             std::to_string(net) + R"(,"note":"x"})";
    if (body.size() + point.size() + 2 > maxBytes) break;
    body += point;
    day = base::AddDays(day, 1);
  }
  body += "]}";
  return body;
}

void decodeEncode(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    auto flow = sectors::DecodeForeignFlow(body);
    if (!flow.ok()) state.SkipWithError("decode failed");
    std::string payload = sectors::EncodeForeignFlow(*flow);
    benchmark::DoNotOptimize(payload.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}

void decode(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    auto flow = sectors::DecodeForeignFlow(body);
    benchmark::DoNotOptimize(flow);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(body.size()));
}

void encode(benchmark::State& state, const std::string& body) {
  auto decoded = sectors::DecodeForeignFlow(body);
  if (!decoded.ok()) state.SkipWithError("decode failed");
  const sectors::ForeignFlow flow = decoded.value_or(sectors::ForeignFlow{});
  size_t bytes = 0;
  for (auto _ : state) {
    std::string payload = sectors::EncodeForeignFlow(flow);
    bytes = payload.size();
    benchmark::DoNotOptimize(payload.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

const std::string& small() {
  static const std::string kBody = answer(30);
  return kBody;
}

const std::string& large() {
  static const std::string kBody = answer(INT32_MAX, size_t{8} << 20);  // the body cap
  return kBody;
}

void BM_DecodeEncode30(benchmark::State& s) { decodeEncode(s, small()); }
void BM_DecodeEncode8MiB(benchmark::State& s) { decodeEncode(s, large()); }
void BM_Decode8MiB(benchmark::State& s) { decode(s, large()); }
void BM_Encode8MiB(benchmark::State& s) { encode(s, large()); }

BENCHMARK(BM_DecodeEncode30);
BENCHMARK(BM_DecodeEncode8MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode8MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode8MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
