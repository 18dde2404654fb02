// The beat: a synthesised drum groove (kick, snare with ghost notes, closed
// and open hats), written as a drum-machine grid.
#include <algorithm>

#include "instruments.h"
#include "score.h"

namespace loops {

namespace {

// One lane per drum, one character per sixteenth, four bars.
constexpr const char *kKick =
    "X.....x...X..... | X.....x...X...x. | X.....x...X..... | X.....x..xX..x..";
constexpr const char *kSnare =
    "....X..g....X..g | ....X..g.g..X... | ....X..g....X..g | ....X..g..g.X.gX";
constexpr const char *kHat =
    "xgxgxgxgxgxgxgxg | xgxgxgxgxgxgxg.. | xgxgxgxgxgxgxgxg | xgxgxgxgxgxgxg..";
constexpr const char *kOpen =
    "................ | ..............x. | ................ | ..............x.";

// Late sixteenths (the "e" and "a" of each beat) are pushed back this far for
// the hats and ghost notes; the kick stays on the grid.
constexpr double kSwingBeats = 0.025;

double swung(double beat) {
    const double sixteenth = beat * 4.0;
    const bool late = static_cast<long>(std::lround(sixteenth)) % 2 == 1;
    return late ? beat + kSwingBeats : beat;
}

void kick(Stereo &out, size_t at, float vel, Rng &rng) {
    const size_t len = static_cast<size_t>(0.7 * kRate);
    Adsr amp(0.001, 0.55, 0.0f, 0.05);
    double phase = 0.0;
    OnePole click_hp;
    click_hp.set_hz(1500.0);
    // The pitch falls from 208 Hz to 48 Hz: a fast and a slower exponential.
    double sweep_slow = 120.0, sweep_fast = 40.0;  // Hz above the resting pitch
    const double slow = std::exp(-1.0 / (0.03 * kRate)), fast = std::exp(-1.0 / (0.004 * kRate));
    for (size_t n = 0; n < len; ++n) {
        phase += (48.0 + sweep_slow + sweep_fast) / kRate;
        sweep_slow *= slow;
        sweep_fast *= fast;
        float body = sine(phase) * amp.next();
        body = saturate(1.6f * body) / saturate(1.6f);
        float click = 0.0f;
        if (n < 150) {
            const float w = static_cast<float>(n) / 150.0f;  // a 3.4 ms bump
            click = click_hp.highpass(rng.bipolar()) * w * (1.0f - w);
        }
        out.add(at + n, vel * (body + click), Pan(0.0f));
    }
}

void snare(Stereo &out, size_t at, float vel, Rng &rng) {
    const size_t len = static_cast<size_t>(0.45 * kRate);
    Adsr tone_env(0.001, 0.12, 0.0f, 0.05), noise_env(0.001, 0.28, 0.0f, 0.05);
    Biquad hp, peak;
    hp.set_highpass(1200.0, 0.7);
    peak.set_peak(4500.0, 1.0, 5.0);
    double p1 = 0.0, p2 = 0.0;
    const Pan pan(0.06f);
    double bend = 0.25;  // the heads start a quarter sharp and settle in ~10 ms
    const double settle = std::exp(-1.0 / (0.01 * kRate));
    for (size_t n = 0; n < len; ++n) {
        const double drop = 1.0 + bend;
        bend *= settle;
        p1 += 185.0 * drop / kRate;
        p2 += 330.0 * drop / kRate;
        const float tone = (0.6f * sine(p1) + 0.35f * sine(p2)) * tone_env.next();
        const float noise = peak.process(hp.process(rng.bipolar())) * noise_env.next();
        // Ghost notes are duller as well as softer.
        out.add(at + n, vel * (0.55f * tone + 0.6f * noise * (0.5f + 0.5f * vel)), pan);
    }
}

// A metallic cluster of six square waves (a classic drum-machine hat) with noise.
void hat(Stereo &out, size_t at, float vel, double decay_s, size_t choke_at, Rng &rng) {
    static constexpr double kRatios[] = {2.0, 3.0, 4.16, 5.43, 6.79, 8.21};
    const size_t len = static_cast<size_t>((decay_s * 1.2 + 0.05) * kRate);
    Adsr env(0.0005, decay_s, 0.0f, 0.02);
    Biquad hp1, hp2;
    hp1.set_highpass(7000.0, 0.7);
    hp2.set_highpass(7000.0, 0.7);
    double ph[6] = {};
    for (int k = 0; k < 6; ++k) ph[k] = rng.uniform();
    const Pan pan(0.3f);
    for (size_t n = 0; n < len; ++n) {
        if (at + n == choke_at) env.gate_off();
        float metal = 0.0f;
        for (int k = 0; k < 6; ++k) {
            ph[k] += 40.0 * kRatios[k] * 3.0 / kRate;
            if (ph[k] >= 1.0) ph[k] -= 1.0;
            metal += ph[k] < 0.5 ? 1.0f : -1.0f;
        }
        const float x = hp2.process(hp1.process(0.12f * metal + 0.9f * rng.bipolar()));
        out.add(at + n, vel * x * env.next(), pan);
        if (env.done()) break;
    }
}

}  // namespace

Stereo render_beat() {
    Stereo kicks = render_buffer(2.5), kit = render_buffer(2.5);
    Rng rng(0xBEA7);
    for (const Hit &h : parse_grid(kKick)) kick(kicks, frame_at(h.start), h.velocity, rng);
    for (const Hit &h : parse_grid(kSnare))
        snare(kit, frame_at(swung(h.start)), 0.7f * h.velocity, rng);

    const auto opens = parse_grid(kOpen);
    for (const Hit &h : parse_grid(kHat)) {
        const float human = 1.0f + 0.12f * rng.bipolar();
        hat(kit, frame_at(swung(h.start)), 0.28f * h.velocity * human, 0.05, SIZE_MAX, rng);
    }
    for (const Hit &h : opens) {
        // The closed hat on the next downbeat chokes the open one.
        hat(kit, frame_at(swung(h.start)), 0.2f * h.velocity, 0.5, frame_at(swung(h.start + 0.5)),
            rng);
    }
    add_reverb(kit, 0.35f, 0.35f, 0.5f);
    kicks.mix(kit, 1.0f);
    return kicks;
}

}  // namespace loops
