// Sound-font parts: one synth for the whole run, reset between parts.
#include "gm.h"

#include <fluidsynth.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace loops {

namespace {

constexpr int kBlock = 64;  // the synth's own block: events land on its edges
// MIDI channels count from 0 here, so 9 is the drum channel that musicians call 10.
constexpr int kDrumChannel = 9;

// The synth and its sound font, made on first use and kept for the run, so
// the font is read once however many parts are played from it.
class Gm {
public:
    Gm() {
        // Quiet: a warning about a missing MIDI or audio driver means nothing here.
        for (int level : {FLUID_WARN, FLUID_INFO, FLUID_DBG})
            fluid_set_log_function(level, nullptr, nullptr);
        settings_ = new_fluid_settings();
        fluid_settings_setnum(settings_, "synth.sample-rate", kRate);
        fluid_settings_setint(settings_, "synth.cpu-cores", 1);
        fluid_settings_setint(settings_, "synth.polyphony", 128);
        fluid_settings_setint(settings_, "synth.reverb.active", 0);
        fluid_settings_setint(settings_, "synth.chorus.active", 0);
        fluid_settings_setint(settings_, "synth.lock-memory", 0);
        // Sample data is loaded when a preset is selected, so only the instruments that parts use
        // take up memory.
        fluid_settings_setint(settings_, "synth.dynamic-sample-loading", 1);
        fluid_settings_setnum(settings_, "synth.gain", 0.5);
        synth_ = new_fluid_synth(settings_);
        // The font is loaded only if the synth exists. A constructor that throws never gets its
        // destructor run, so both objects are freed by hand before the throw.
        if (!synth_ || (font_ = fluid_synth_sfload(synth_, gm_sound_font(), 1)) == FLUID_FAILED) {
            if (synth_) delete_fluid_synth(synth_);
            delete_fluid_settings(settings_);
            throw std::runtime_error(std::string("cannot load the sound font ") + gm_sound_font());
        }
    }
    ~Gm() {
        // The synth was built on the settings, so it goes first.
        delete_fluid_synth(synth_);
        delete_fluid_settings(settings_);
    }

    Stereo render(const GmPart &part, const std::vector<Note> &notes, double tail_s) {
        // Every part shares this synth, so the last part's controllers are cleared and program,
        // pan, release and tuning are all sent again below.
        fluid_synth_system_reset(synth_);
        const int ch = part.drums ? kDrumChannel : 0;
        if (part.drums)
            fluid_synth_program_select(synth_, ch, font_, 128, 0);
        else
            fluid_synth_program_select(synth_, ch, font_, 0, part.program);
        // Pan -0.3 gives 44.95, sent as 45; +1 rounds to 128 and is clamped to 127, the largest
        // controller value.
        fluid_synth_cc(synth_, ch, 10,
                       std::clamp(static_cast<int>(std::lround(64 + 63.5 * part.pan)), 0, 127));
        fluid_synth_set_gen(synth_, ch, GEN_VOLENVRELEASE,
                            static_cast<float>(part.release_timecents));
        // A range of 2 semitones makes 8192 bend steps equal 200 cents: 50 cents gives 8192 + 2048
        // = 10240. +200 would reach 16384, one past the 14-bit limit, hence the clamp.
        fluid_synth_pitch_wheel_sens(synth_, ch, 2);
        fluid_synth_pitch_bend(synth_, ch, std::clamp(8192 + part.cents * 8192 / 200, 0, 16383));

        struct Event {
            size_t frame;
            bool on;
            int key, velocity;
        };
        std::vector<Event> events;
        const auto on_block = [](double beats) {
            return static_cast<size_t>(std::lround(beats_to_frames(beats) / kBlock)) * kBlock;
        };
        for (const Note &n : notes) {
            // The floor is 1 because MIDI reads a note-on with velocity 0 as a note-off.
            const int vel = std::clamp(static_cast<int>(std::lround(127.0 * n.velocity)), 1, 127);
            const size_t on = on_block(n.start);
            events.push_back({on, true, n.midi, vel});
            // A note lasts at least one block. With both events on one frame the note-off would
            // sort first, and the note would then sound on to the end.
            events.push_back(
                {std::max(on + kBlock, on_block(n.start + n.length)), false, n.midi, 0});
        }
        // At one frame a note ends before the next one on its key begins.
        std::stable_sort(events.begin(), events.end(), [](const Event &a, const Event &b) {
            return a.frame != b.frame ? a.frame < b.frame : (!a.on && b.on);
        });
        Stereo out = render_buffer(tail_s);
        // Frames written so far; the synth only moves forward, so events must come in time order.
        size_t done = 0;
        const auto run_to = [&](size_t frame) {
            // Events past the end of the buffer are still sent, but render nothing more.
            frame = std::min(frame, out.frames());
            while (done < frame) {
                const int n = static_cast<int>(std::min<size_t>(frame - done, 1 << 14));
                fluid_synth_write_float(synth_, n, out.l.data() + done, 0, 1, out.r.data() + done,
                                        0, 1);
                done += static_cast<size_t>(n);
            }
        };
        for (const Event &e : events) {
            run_to(e.frame);
            if (e.on)
                fluid_synth_noteon(synth_, ch, e.key, e.velocity);
            else
                fluid_synth_noteoff(synth_, ch, e.key);
        }
        // The tail after the last event, where releases ring out.
        run_to(out.frames());
        fluid_synth_all_sounds_off(synth_, -1);
        return out;
    }

private:
    fluid_settings_t *settings_ = nullptr;
    fluid_synth_t *synth_ = nullptr;
    int font_ = FLUID_FAILED;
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
