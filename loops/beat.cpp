// The beat: a drum groove (kick, snare with ghost notes, closed and open
// hats) written as a drum-machine grid and played on the sound font's kit;
// the room is on the snare and hats, the kick stays dry and alone under
// 120 Hz.
#include <algorithm>

#include "gm.h"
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

// General MIDI drum keys of the kit on channel 10.
constexpr int kKickKey = 36, kSnareKey = 38, kClosedHatKey = 42, kOpenHatKey = 46;

// The kit's levels against one another, before the loop is levelled: the
// snare's crack and the hats' presence and air carry the beat over the
// instruments and over the bass lines' lows, the kick under them still the
// loudest peak.
constexpr float kSnareGain = 0.85f, kHatGain = 2.0f, kKickGain = 0.65f;
constexpr float kKickSpread = 0.06f;

// Each hit's velocity is moved at random by up to `spread` of itself, as a
// drummer's hits are.
void add_hits(std::vector<Note> &notes, const char *grid, int key, float gain, bool swing,
              Rng *human, float spread = 0.2f) {
    for (const Hit &h : parse_grid(grid)) {
        const float v = gain * h.velocity * (human ? 1.0f + spread * human->bipolar() : 1.0f);
        notes.push_back({swing ? swung(h.start) : h.start, 0.25, key, std::min(v, 1.0f)});
    }
}

}  // namespace

Stereo render_beat() {
    std::vector<Note> kicks, snare, hats;
    Rng rng(0xBEA7);
    // No two kicks quite alike: the same sample, its velocity a little
    // apart from hit to hit, so the onset stays where it is.
    Rng kick_rng(0x4B1C);
    add_hits(kicks, kKick, kKickKey, 1.0f - kKickSpread, false, &kick_rng, kKickSpread);
    add_hits(snare, kSnare, kSnareKey, 0.9f, true, nullptr);
    add_hits(hats, kHat, kClosedHatKey, 0.75f, true, &rng);
    // The closed hat on the next downbeat chokes the open one (the kit's
    // hats share one exclusive class): the hats are rendered round the
    // circle, so bar 4's open hat is choked across the seam as well.
    add_hits(hats, kOpen, kOpenHatKey, 0.7f, true, nullptr);
    Stereo out = render_gm({0, true, 0.0f}, kicks, 2.5);
    // The snare a little left, the hats right, as a drummer's kit is heard
    // from the front; the room spreads them.
    GmPart snare_part{0, true, -0.2f};
    GmPart hat_part{0, true, 0.45f};
    hat_part.circular = true;
    Stereo room = render_gm(snare_part, snare, 2.5);
    Stereo hat = render_gm(hat_part, hats, 2.5);
    // Under 120 Hz belongs to the kick and the bass: the snare's boom goes,
    // and its body gives way to its crack.
    for (std::vector<float> *ch : {&room.l, &room.r}) {
        Biquad low_cut, body, crack;
        low_cut.set_highpass(120.0, 0.7);
        body.set_peak(220.0, 1.0, -5.0);
        crack.set_peak(2500.0, 0.7, 9.0);
        for (float &x : *ch) x = crack.process(body.process(low_cut.process(x)));
    }
    // The hats with their presence, about 2.5 kHz, and their air, about
    // 8 kHz, lifted (they carry a groove's top octaves while the instruments
    // take turns), and nothing left to hiss above 15 kHz.
    for (std::vector<float> *ch : {&hat.l, &hat.r}) {
        Biquad low_cut, presence, air, top;
        low_cut.set_highpass(300.0, 0.7);
        presence.set_peak(2500.0, 0.8, 7.0);
        air.set_peak(8000.0, 1.0, 7.0);
        top.set_lowpass(15000.0, 0.7);
        for (float &x : *ch) x = top.process(air.process(presence.process(low_cut.process(x))));
    }
    for (std::vector<float> *ch : {&room.l, &room.r})
        for (float &x : *ch) x *= kSnareGain;
    room.mix(hat, kHatGain);
    add_reverb(room, kKitRoom);
    for (std::vector<float> *ch : {&out.l, &out.r})
        for (float &x : *ch) x *= kKickGain;
    out.mix(room, 1.0f);
    return out;
}

}  // namespace loops
