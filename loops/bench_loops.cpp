// How long the generator takes to synthesise loops, one and all 36, in memory
// (no disk): the whole set must stay within 2 s on one core.
#include <benchmark/benchmark.h>

#include "loopset.h"

namespace {

void BM_WholeSet(benchmark::State &state) {
    for (auto _ : state)
        for (const loops::LoopEntry &entry : loops::loop_set())
            benchmark::DoNotOptimize(loops::make_loop(entry).l.data());
}
BENCHMARK(BM_WholeSet)->Unit(benchmark::kMillisecond)->Iterations(3);

// One loop at a time, to see which instrument costs most.
void BM_OneLoop(benchmark::State &state) {
    const loops::LoopEntry &entry = loops::loop_set()[static_cast<size_t>(state.range(0))];
    state.SetLabel(entry.name);
    for (auto _ : state) benchmark::DoNotOptimize(loops::make_loop(entry).l.data());
}
BENCHMARK(BM_OneLoop)->DenseRange(0, 35, 1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
