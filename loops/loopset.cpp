// The set of 36 loops and the finishing step: fold, level, limit.
#include "loopset.h"

#include <algorithm>
#include <cmath>

#include "instruments.h"
#include "loudness.h"

namespace loops {

namespace {

// The set is mastered as a set: beat and bass carry the groove and sit at the
// top of the range; the instruments sit 3.5 LU under them, and their peaks
// (plucks, bells, attacks that all fall on the downbeats) lower still, so
// that all 28 over the groove stay under full scale, while each loop keeps
// within 4.2 LU of the beat. The ceilings are a hair under whole decibels so
// that rounding to 16 bits cannot push a sample over.
constexpr double kGrooveLufs = -22.0, kGrooveFloorLufs = -22.5, kGroovePeakDb = -6.1;
constexpr double kInstrumentLufs = -25.7, kInstrumentFloorLufs = -26.0, kInstrumentPeakDb = -12.1;

Stereo beat_of(int) {
    return render_beat();
}

struct Levels {
    double rms;  // over both channels
    float peak;
};

Levels levels_of(const Stereo &s) {
    // Eight float lanes, so the adds need not wait on one another, each lane
    // summing a short block before it goes into the double total.
    constexpr size_t kLanes = 8, kBlock = 4096;
    double total = 0.0;
    float peak = 0.0f;
    const float *l = s.l.data();
    const float *r = s.r.data();
    const size_t n = s.frames();
    size_t i = 0;
    while (i + kLanes <= n) {
        float sum[kLanes] = {}, pk[kLanes] = {};
        for (const size_t end = std::min(n, i + kBlock) / kLanes * kLanes; i < end; i += kLanes)
            for (size_t k = 0; k < kLanes; ++k) {
                sum[k] += l[i + k] * l[i + k] + r[i + k] * r[i + k];
                const float a = std::fabs(l[i + k]), b = std::fabs(r[i + k]);
                const float m = a > b ? a : b;
                pk[k] = m > pk[k] ? m : pk[k];
            }
        for (size_t k = 0; k < kLanes; ++k) {
            total += sum[k];
            peak = std::max(peak, pk[k]);
        }
    }
    for (; i < n; ++i) {
        total += double(l[i]) * l[i] + double(r[i]) * r[i];
        peak = std::max({peak, std::fabs(l[i]), std::fabs(r[i])});
    }
    return {std::sqrt(total / (2.0 * static_cast<double>(n))), peak};
}

// Scales the loop by `gain` and keeps every peak under `ceiling` with a
// look-ahead limiter: the gain a frame needs is reached 1.5 ms ahead of it
// (a straight fade, so no step), and recovers over about 40 ms after. The
// loop is treated as the circle it is played as, so the wrap stays seamless.
void limit(Stereo &loop, float gain, float ceiling) {
    const size_t n = loop.frames();
    constexpr size_t kAhead = 66;  // 1.5 ms
    const float release = 1.0f - std::exp(-1.0f / (0.040f * kRate));
    // The least gain any of the next kAhead frames needs, round the circle;
    // only the few frames over the ceiling need anything.
    std::vector<float> ahead(n, 1.0f);
    for (size_t i = 0; i < n; ++i) {
        const float a = gain * std::max(std::abs(loop.l[i]), std::abs(loop.r[i]));
        if (a <= ceiling) continue;
        const float need = ceiling / a;
        for (size_t k = 0; k <= kAhead; ++k) {
            float &g = ahead[(i + n - k) % n];
            g = std::min(g, need);
        }
    }
    // Recovery, twice round so the start follows on from the end.
    std::vector<float> held(n);
    float g = 1.0f;
    for (int lap = 0; lap < 2; ++lap)
        for (size_t i = 0; i < n; ++i) {
            g = std::min(ahead[i], g + (1.0f - g) * release);
            held[i] = g;
        }
    // The fade: the mean of the last kAhead + 1 held gains, each of which
    // covers this frame, so none lets it over.
    double sum = 0.0;
    for (size_t k = n - kAhead; k < n; ++k) sum += held[k];
    for (size_t i = 0; i < n; ++i) {
        sum += held[i];
        const float f = gain * static_cast<float>(sum / (kAhead + 1));
        sum -= held[(i + n - kAhead) % n];
        loop.l[i] *= f;
        loop.r[i] *= f;
    }
}

}  // namespace

const std::vector<LoopEntry> &loop_set() {
    static const std::vector<LoopEntry> set = [] {
        std::vector<LoopEntry> s;
        s.push_back(
            {"beat.wav", kGrooveLufs, kGrooveFloorLufs, kGroovePeakDb, beat_of, 0, nullptr});
        struct Family {
            const char *stem;
            double lufs, floor_lufs, peak_db;
            Stereo (*render)(int);
            std::vector<Note> (*notes)(int);
        };
        const Family families[] = {
            {"basse", kGrooveLufs, kGrooveFloorLufs, kGroovePeakDb, render_bass, bass_notes},
            {"delay", kInstrumentLufs, kInstrumentFloorLufs, kInstrumentPeakDb, render_delay,
             nullptr},
            {"flute", kInstrumentLufs, kInstrumentFloorLufs, kInstrumentPeakDb, render_flute,
             flute_notes},
            {"organ", kInstrumentLufs, kInstrumentFloorLufs, kInstrumentPeakDb, render_organ,
             nullptr},
            {"shamisen", kInstrumentLufs, kInstrumentFloorLufs, kInstrumentPeakDb, render_shamisen,
             shamisen_notes}};
        for (const Family &f : families)
            for (int i = 0; i < kLinesPerInstrument; ++i)
                s.push_back({std::string(f.stem) + std::to_string(i + 1) + ".wav", f.lufs,
                             f.floor_lufs, f.peak_db, f.render, i, f.notes});
        return s;
    }();
    return set;
}

void finish(Stereo &loop, double lufs_wanted, double floor_lufs, double peak_db) {
    const float ceiling = db_to_gain(peak_db);
    const Levels start = levels_of(loop);
    if (start.rms <= 0.0 || start.peak <= 0.0f) return;
    // Levelled by loudness, limited by RMS: the RMS that loudness asks for.
    const double rms_per_lufs = 20.0 * std::log10(start.rms) - lufs(loop.l, loop.r, kRate);
    const double rms_db = lufs_wanted + rms_per_lufs, floor_db = floor_lufs + rms_per_lufs;
    const double crest_db = 20.0 * std::log10(start.peak / start.rms);
    const double target =
        db_to_gain(std::clamp(peak_db - crest_db + kMaxLimitDb, floor_db, rms_db));
    // Each pass levels the loop and limits what that pushes over the ceiling;
    // limiting lowers the RMS a little, which the next pass makes up. A pass
    // that scales up without limiting is only taken when nothing then pokes
    // over, so the ceiling holds whenever this stops.
    for (int pass = 0; pass < 6; ++pass) {
        const Levels lv = levels_of(loop);
        if (lv.rms <= 0.0) return;
        if (std::abs(std::log10(lv.rms / target)) * 20.0 < 0.05 && lv.peak <= ceiling) return;
        const float g = static_cast<float>(target / lv.rms);
        if (lv.peak * g <= ceiling) {
            for (size_t i = 0; i < loop.frames(); ++i) {
                loop.l[i] *= g;
                loop.r[i] *= g;
            }
            return;
        }
        limit(loop, g, ceiling);
    }
}

Stereo make_loop(const LoopEntry &entry) {
    Stereo rendered = entry.render(entry.which);
    Stereo loop = fold(rendered);
    finish(loop, entry.lufs, entry.floor_lufs, entry.peak_db);
    return loop;
}

std::vector<int16_t> to_pcm16(const Stereo &loop) {
    const auto q = [](float x) {
        const float y = std::clamp(x, -1.0f, 1.0f) * 32767.0f;
        return static_cast<int16_t>(y + std::copysign(0.5f, y));  // round half away from zero
    };
    std::vector<int16_t> out(2 * loop.frames());
    for (size_t i = 0; i < loop.frames(); ++i) {
        out[2 * i] = q(loop.l[i]);
        out[2 * i + 1] = q(loop.r[i]);
    }
    return out;
}

}  // namespace loops
