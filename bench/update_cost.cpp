// update_cost.cpp - the cost of one FMOD_System_Update call while the 36
// loops play on the real-time no-sound output (the music box calls it on every
// pass of a main loop that never sleeps).
//
//   bench_update DIR [Google Benchmark flags]
// DIR holds rededadudizudora/*.wav.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "fmod.h"
#include "fmodex_ext.h"

#include "bench_common.h"

namespace {

using bench::loop_name;

std::string g_dir;

void BM_SystemUpdate(benchmark::State &state) {
    FMOD_SYSTEM *sys = nullptr;
    FMOD_System_Create(&sys);
    FMOD_System_SetOutput(sys, FMOD_OUTPUTTYPE_NOSOUND);
    FMODX_System_SetMixFormat(sys, 44100, 0);
    if (FMOD_System_Init(sys, 36, 0, nullptr) != FMOD_OK) {
        state.SkipWithError("System_Init failed");
        return;
    }
    for (int i = 0; i < 36; ++i) {
        std::string path = g_dir + "/rededadudizudora/" + loop_name(i) + ".wav";
        FMOD_SOUND *s;
        FMOD_CHANNEL *c;
        if (FMOD_System_CreateStream(sys, path.c_str(), 0x2A, nullptr, &s) != FMOD_OK ||
            FMOD_System_PlaySound(sys, FMOD_CHANNEL_FREE, s, 0, &c) != FMOD_OK) {
            state.SkipWithError("could not start the loops");
            return;
        }
        FMOD_Channel_SetVolume(c, 0.98f);
    }
    for (auto _ : state) benchmark::DoNotOptimize(FMOD_System_Update(sys));
    FMOD_System_Close(sys);
}
BENCHMARK(BM_SystemUpdate)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_update DIR [benchmark flags]\n");
        return 2;
    }
    g_dir = argv[1];
    argv[1] = argv[0];
    --argc;
    ++argv;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
