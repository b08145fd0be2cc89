// What the request path pays for counting, and what a scrape pays for the page.
#include <benchmark/benchmark.h>

#include <string>

#include "stats/CStats.h"
#include "stats/MetricsText.h"

namespace {

using namespace vornique;

void BM_CountFinalReply(benchmark::State& state) {
    stats::CCounters counters;
    std::int32_t code = 0;
    for (auto _ : state) {
        counters.Requests.Add(62, code);
        code = code == 0 ? 1007 : 0;
    }
}
BENCHMARK(BM_CountFinalReply)->Threads(1)->Threads(2);

void BM_ObserveRoundTrip(benchmark::State& state) {
    stats::CCounters counters;
    std::uint32_t ms = 0;
    for (auto _ : state) counters.HostRoundTrip.Observe(ms++ % 3000);
}
BENCHMARK(BM_ObserveRoundTrip);

// A page as a busy site has it: every TranCode with a handful of codes.
void BM_RenderMetrics(benchmark::State& state) {
    stats::CCounters counters;
    for (int tran = 60; tran <= 68; ++tran) {
        for (int code : {0, 1003, 1007, 100201, 100202}) counters.Requests.Add(tran, code);
    }
    for (std::uint32_t ms = 0; ms < 5000; ms += 7) counters.HostRoundTrip.Observe(ms);
    stats::CMetricsInputs inputs;
    inputs.QueueLength = 3;
    inputs.TranCodeName = [](std::int32_t id) { return "Tran" + std::to_string(id); };
    inputs.Version = "RU 5.02";
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string page = stats::RenderMetrics(counters, inputs);
        bytes = page.size();
        benchmark::DoNotOptimize(page.data());
    }
    state.counters["page_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RenderMetrics);

}  // namespace
