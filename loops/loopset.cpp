// The set of 36 loops and the finishing step: fold, level, limit.
#include "loopset.h"

#include <algorithm>
#include <cmath>

#include "instruments.h"
#include "loudness.h"

namespace loops {

namespace {

// The set is mastered as a set. The beat carries the groove; the
// instruments take turns of a beat and a half or less in each half bar
// (instruments.h), a little over 4 LU under the beat while they play, and
// fall silent between their turns, so that with all 28 on they sound not
// even half as much as they would playing throughout; their peaks (plucks,
// bells, attacks that all fall on the downbeats) lower still, so that all 28
// over the groove stay under full scale. The bass lines, which play
// throughout and fill what the instruments leave, about 2 LU over the
// beat: a groove of the beat, a bass and one loop of each family stays over
// -18 LUFS. Each loop keeps within 4.2 LU of the beat. The ceilings are a
// hair under whole decibels so that rounding to 16 bits cannot push a
// sample over.
constexpr double kBeatLufs = -22.5, kBeatFloorLufs = -22.8;
constexpr double kGroovePeakDb = -6.1;
constexpr double kBassLufs = -20.65, kBassFloorLufs = -21.15;
constexpr double kInstrumentLufs = -26.95, kInstrumentFloorLufs = -26.95, kInstrumentPeakDb = -12.1;

// The air the basses, delays, flutes and organs get over 5 kHz, as a mix is
// opened up at the end; not the shamisens, whose bodies (each its own top)
// would sound alike under one shelf.
constexpr double kAirDb = 8.0;
constexpr Eq kBassEq{0.0, -4.0, 125.0, -3.0, 0.0, 0.0, kAirDb};
constexpr Eq kDelayEq{250.0, 0.0, 900.0, -4.0, 2000.0, 9.0, kAirDb};
constexpr Eq kFluteEq{0.0, 0.0, 0.0, 0.0, 3000.0, 6.0, kAirDb};
constexpr Eq kOrganEq{250.0, 0.0, 600.0, -4.0, 2000.0, 9.0, kAirDb};
constexpr Eq kShamisenEq{0.0, 0.0, 1000.0, -3.0, 6000.0, 6.0};

void equalise(Stereo &s, const Eq &eq) {
    for (std::vector<float> *ch : {&s.l, &s.r}) {
        Biquad cut, dip, shelf, air;
        if (eq.low_cut_hz > 0.0) cut.set_highpass(eq.low_cut_hz, 0.7);
        if (eq.low_shelf_db != 0.0) cut.set_low_shelf(100.0, eq.low_shelf_db);
        if (eq.dip_db != 0.0) dip.set_peak(eq.dip_hz, 0.8, eq.dip_db);
        if (eq.shelf_db != 0.0) shelf.set_high_shelf(eq.shelf_hz, eq.shelf_db);
        if (eq.air_db != 0.0) air.set_high_shelf(5000.0, eq.air_db);
        for (float &x : *ch) x = air.process(shelf.process(dip.process(cut.process(x))));
    }
}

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
            {"beat.wav", kBeatLufs, kBeatFloorLufs, kGroovePeakDb, beat_of, 0, nullptr, {}});
        struct Family {
            const char *stem;
            double lufs, floor_lufs, peak_db;
            Stereo (*render)(int);
            std::vector<Note> (*notes)(int);
            Eq eq;
        };
        // Equalised as a set: the basses give the lows and low mids to the kick and
        // the chords and gain a little definition; organs and delays leave
        // 250 Hz to 1 kHz, where everything piles up, and every instrument
        // has its top lifted and the air over 5 kHz, so a groove is open up
        // to the air.
        const Family families[] = {
            {"basse", kBassLufs, kBassFloorLufs, kGroovePeakDb, render_bass, bass_notes, kBassEq},
            {"delay", kInstrumentLufs, kInstrumentFloorLufs, kInstrumentPeakDb, render_delay,
             nullptr, kDelayEq},
            {"flute", kInstrumentLufs, kInstrumentFloorLufs, kInstrumentPeakDb, render_flute,
             flute_notes, kFluteEq},
            {"organ", kInstrumentLufs, kInstrumentFloorLufs, kInstrumentPeakDb, render_organ,
             nullptr, kOrganEq},
            {"shamisen", kInstrumentLufs, kInstrumentFloorLufs, kInstrumentPeakDb, render_shamisen,
             shamisen_notes, kShamisenEq}};
        for (const Family &f : families)
            for (int i = 0; i < kLinesPerInstrument; ++i)
                s.push_back({std::string(f.stem) + std::to_string(i + 1) + ".wav", f.lufs,
                             f.floor_lufs, f.peak_db, f.render, i, f.notes, f.eq});
        return s;
    }();
    return set;
}

void finish(Stereo &loop, double lufs_wanted, double floor_lufs, double peak_db) {
    const float ceiling = db_to_gain(peak_db);
    const Levels start = levels_of(loop);
    if (start.rms <= 0.0 || start.peak <= 0.0f) return;
    // Levelled by loudness, limited by RMS: the RMS that loudness asks for.
    const double crest_db = 20.0 * std::log10(start.peak / start.rms);
    // Each pass levels the loop and limits what that pushes over the ceiling;
    // limiting lowers the RMS a little, which the next pass makes up. A pass
    // that scales up without limiting is only taken when nothing then pokes
    // over, so the ceiling holds whenever this stops.
    for (int pass = 0; pass < 12; ++pass) {
        const Levels lv = levels_of(loop);
        if (lv.rms <= 0.0) return;
        // Limiting takes more from the peaks than from the loudness, so
        // the loudness an RMS stands for is read again on every pass.
        const double per_lufs = 20.0 * std::log10(lv.rms) - lufs(loop.l, loop.r, kRate);
        const double target = db_to_gain(std::clamp(peak_db - crest_db + kMaxLimitDb,
                                                    floor_lufs + per_lufs, lufs_wanted + per_lufs));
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
    equalise(rendered, entry.eq);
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
