// Sound-font parts: one synth for the whole run, reset between parts.
#include "gm.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>
#include <string>

#include "fluidsynth.h"

namespace loops {

namespace {

constexpr int kBlock = 64;  // the synth's own block: events land on its edges
// MIDI channels count from 0 here, so 9 is the drum channel that musicians call 10.
constexpr int kDrumChannel = 9;

// The energy of a note played alone, smoothed over 1 ms.
std::vector<float> energy(const Stereo &s) {
    const float a = 1.0f - std::exp(-1.0f / 44.0f);
    std::vector<float> env(s.frames());
    float e = 0.0f;
    for (size_t i = 0; i < env.size(); ++i) {
        const float v = 0.5f * (s.l[i] + s.r[i]);
        e += a * (v * v - e);
        env[i] = e;
    }
    return env;
}

// Where a listener hears a note begin. A pluck or a drum: the steepest rise
// of its energy (risen over 2 ms). A breath, which takes 30 to 80 ms to
// speak and then swells with its vibrato: where it has come within 6 dB of
// its peak.
size_t heard_onset(const Stereo &s, bool breath) {
    const std::vector<float> env = energy(s);
    if (breath) {
        const float quarter = 0.25f * *std::max_element(env.begin(), env.end());
        return static_cast<size_t>(
            std::find_if(env.begin(), env.end(), [&](float e) { return e >= quarter; }) -
            env.begin());
    }
    constexpr size_t kRise = 88;
    size_t best = 0;
    float steepest = 0.0f;
    for (size_t i = kRise; i < env.size(); ++i)
        if (env[i] - env[i - kRise] > steepest) {
            steepest = env[i] - env[i - kRise];
            best = i;
        }
    return best;
}

// The synth and its sound font, made on first use and kept for the run, so
// the font is read once however many parts are played from it.
class Gm {
public:
    Gm() : fs_(fluidsynth()) {
        // Quiet: a warning about a missing MIDI or audio driver means nothing here.
        for (int level : {FluidSynth::kWarn, FluidSynth::kInfo, FluidSynth::kDebug})
            fs_.set_log_function(level, nullptr, nullptr);
        settings_ = fs_.new_settings();
        fs_.settings_setnum(settings_, "synth.sample-rate", kRate);
        fs_.settings_setint(settings_, "synth.cpu-cores", 1);
        fs_.settings_setint(settings_, "synth.polyphony", 128);
        fs_.settings_setint(settings_, "synth.reverb.active", 0);
        fs_.settings_setint(settings_, "synth.chorus.active", 0);
        fs_.settings_setint(settings_, "synth.lock-memory", 0);
        fs_.settings_setint(settings_, "synth.dynamic-sample-loading", 1);
        fs_.settings_setnum(settings_, "synth.gain", 0.5);
        synth_ = fs_.new_synth(settings_);
        if (!synth_ || (font_ = fs_.sfload(synth_, gm_sound_font(), 1)) == FluidSynth::kFailed) {
            if (synth_) fs_.delete_synth(synth_);
            fs_.delete_settings(settings_);
            throw std::runtime_error(std::string("cannot load the sound font ") + gm_sound_font());
        }
    }
    ~Gm() {
        fs_.delete_synth(synth_);
        fs_.delete_settings(settings_);
    }

    Stereo render(const GmPart &part, const std::vector<Note> &notes, double tail_s) {
        const int ch = part.drums ? kDrumChannel : 0;
        // Each sample as it sounds alone: when its attack is heard.
        std::map<int, size_t> lags;  // by key * 128 + velocity
        if (part.strike_early)
            for (const Note &n : notes) {
                auto [it, fresh] = lags.try_emplace(n.midi * 128 + velocity_of(n));
                if (fresh) {
                    const size_t lag = attack_lag(part, ch, n.midi, velocity_of(n));
                    it->second = lag > kick_lag() ? lag - kick_lag() : 0;
                }
            }
        setup(part, ch);

        struct Event {
            size_t frame;
            bool on;
            int key, velocity;
        };
        std::vector<Event> events;
        struct Struck {
            size_t on, off;
            int key, velocity;
        };
        std::vector<Struck> struck;
        const auto on_block = [](double beats) {
            return static_cast<size_t>(std::lround(beats_to_frames(beats) / kBlock)) * kBlock;
        };
        // Three laps of the loop, the middle one kept: it holds what the
        // lap before left ringing, and its last notes are stopped as the next
        // lap begins (a closed hat chokes the open one across the seam).
        const int laps = part.circular ? 3 : 1;
        const size_t lap_frames = part.circular ? kLoopFrames : 0;
        for (int lap = 0; lap < laps; ++lap)
            for (const Note &n : notes) {
                const int vel = velocity_of(n);
                // Struck early by the sample's lag, so its attack is heard on
                // the beat; a note that would start before the loop does comes
                // in at its end, which the start follows on from.
                const size_t lag = part.strike_early ? lags[n.midi * 128 + vel] : 0;
                long on = static_cast<long>(lap * lap_frames + on_block(n.start)) -
                          static_cast<long>(lag);
                if (on < 0) {
                    if (laps > 1) continue;  // before the first lap, which is not kept
                    on += kLoopFrames;
                }
                on = (on + kBlock / 2) / kBlock * kBlock;
                const size_t length =
                    std::max<size_t>(kBlock, on_block(n.start + n.length) - on_block(n.start));
                struck.push_back(
                    {static_cast<size_t>(on), static_cast<size_t>(on) + length, n.midi, vel});
            }
        // A key struck again stops its last note first, however early the
        // new note was struck.
        std::sort(struck.begin(), struck.end(), [](const Struck &a, const Struck &b) {
            return a.key != b.key ? a.key < b.key : a.on < b.on;
        });
        for (size_t i = 0; i < struck.size(); ++i) {
            if (i + 1 < struck.size() && struck[i + 1].key == struck[i].key)
                struck[i].off =
                    std::max(struck[i].on + kBlock, std::min(struck[i].off, struck[i + 1].on));
            events.push_back({struck[i].on, true, struck[i].key, struck[i].velocity});
            events.push_back({struck[i].off, false, struck[i].key, 0});
        }
        // At one frame a note ends before the next one on its key begins.
        std::stable_sort(events.begin(), events.end(), [](const Event &a, const Event &b) {
            return a.frame != b.frame ? a.frame < b.frame : (!a.on && b.on);
        });
        Stereo out(render_buffer(tail_s).frames() + (laps - 1) * lap_frames);
        size_t done = 0;
        const auto run_to = [&](size_t frame) {
            frame = std::min(frame, out.frames());
            while (done < frame) {
                const int n = static_cast<int>(std::min<size_t>(frame - done, 1 << 14));
                fs_.write_float(synth_, n, out.l.data() + done, 0, 1, out.r.data() + done, 0, 1);
                done += static_cast<size_t>(n);
            }
        };
        for (const Event &e : events) {
            run_to(e.frame);
            if (e.on)
                fs_.noteon(synth_, ch, e.key, e.velocity);
            else
                fs_.noteoff(synth_, ch, e.key);
        }
        run_to(out.frames());
        hush();
        if (!part.circular) return out;
        Stereo middle = render_buffer(tail_s);
        std::copy_n(out.l.begin() + kLoopFrames, kLoopFrames, middle.l.begin());
        std::copy_n(out.r.begin() + kLoopFrames, kLoopFrames, middle.r.begin());
        return middle;
    }

private:
    static int velocity_of(const Note &n) {
        return std::clamp(static_cast<int>(std::lround(127.0 * n.velocity)), 1, 127);
    }

    void setup(const GmPart &part, int ch) {
        fs_.system_reset(synth_);
        if (part.drums)
            fs_.program_select(synth_, ch, font_, 128, 0);
        else
            fs_.program_select(synth_, ch, font_, 0, part.program);
        fs_.cc(synth_, ch, 10,
               std::clamp(static_cast<int>(std::lround(64 + 63.5 * part.pan)), 0, 127));
        fs_.set_gen(synth_, ch, FluidSynth::kGenVolEnvRelease,
                    static_cast<float>(part.release_timecents));
    }

    // Stops every voice and runs the synth on, its output let go, until it is
    // silent: a stopped voice still fades out over the next blocks (a flute's
    // breath over a tenth of a second), which would otherwise sound at the
    // start of whatever is rendered next.
    void hush() {
        fs_.all_sounds_off(synth_, -1);
        float l[kBlock], r[kBlock];
        for (int block = 0; block < kRate / kBlock * 10; ++block) {
            fs_.write_float(synth_, kBlock, l, 0, 1, r, 0, 1);
            if (std::all_of(l, l + kBlock, [](float x) { return x == 0.0f; }) &&
                std::all_of(r, r + kBlock, [](float x) { return x == 0.0f; }))
                return;
        }
    }

    // The kit's kick, which the loops are timed by, takes this long to its
    // attack as well: a note struck early is struck so much less early.
    size_t kick_lag() {
        if (kick_lag_ == kUnknown)
            kick_lag_ = attack_lag({0, true, 0.0f}, kDrumChannel, kKickKey, 127);
        return kick_lag_;
    }

    // One note alone: how long after its note-on its attack is heard. The
    // probe is a whole number of the synth's blocks, so the part's own
    // events still land on block edges.
    size_t attack_lag(const GmPart &part, int ch, int key, int vel) {
        setup(part, ch);
        Stereo s(static_cast<size_t>((part.breath ? 0.25 : 0.1) * kRate) / kBlock * kBlock);
        fs_.noteon(synth_, ch, key, vel);
        fs_.write_float(synth_, static_cast<int>(s.frames()), s.l.data(), 0, 1, s.r.data(), 0, 1);
        hush();
        return heard_onset(s, part.breath);
    }

    static constexpr size_t kUnknown = ~size_t{0};
    const FluidSynth &fs_;
    static constexpr int kKickKey = 36;
    size_t kick_lag_ = kUnknown;
    FluidSynth::Settings *settings_ = nullptr;
    FluidSynth::Synth *synth_ = nullptr;
    int font_ = FluidSynth::kFailed;
};

}  // namespace

const char *gm_sound_font() {
    return LOOPS_SOUND_FONT;
}

Stereo render_gm(const GmPart &part, const std::vector<Note> &notes, double tail_s) {
    // Built on the first call; if that throws, the next call tries again. Calls must not overlap,
    // since they share one synth.
    static Gm gm;
    return gm.render(part, notes, tail_s);
}

}  // namespace loops
