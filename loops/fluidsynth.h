// The few calls of libfluidsynth (API 2, soname libfluidsynth.so.3) that the
// sound-font parts make, found in the library at run time: building the
// generator needs no development package, running it Debian's libfluidsynth3.
#pragma once

namespace loops {

// The calls as the library documents them, its handles opaque here.
struct FluidSynth {
    struct Settings;
    struct Synth;
    using LogFunction = void (*)(int level, const char *message, void *data);

    // Log levels, as the library numbers them.
    static constexpr int kWarn = 2, kInfo = 3, kDebug = 4;
    static constexpr int kFailed = -1;  // what a failing call returns
    // The SoundFont 2 generator of the volume envelope's release, in timecents.
    static constexpr int kGenVolEnvRelease = 38;

    LogFunction (*set_log_function)(int level, LogFunction function, void *data);
    Settings *(*new_settings)();
    void (*delete_settings)(Settings *settings);
    int (*settings_setnum)(Settings *settings, const char *name, double value);
    int (*settings_setint)(Settings *settings, const char *name, int value);
    Synth *(*new_synth)(Settings *settings);
    void (*delete_synth)(Synth *synth);
    // The font's id, or kFailed.
    int (*sfload)(Synth *synth, const char *filename, int reset_presets);
    int (*system_reset)(Synth *synth);
    int (*program_select)(Synth *synth, int channel, int font_id, int bank, int preset);
    int (*cc)(Synth *synth, int channel, int controller, int value);
    int (*set_gen)(Synth *synth, int channel, int generator, float value);
    int (*noteon)(Synth *synth, int channel, int key, int velocity);
    int (*noteoff)(Synth *synth, int channel, int key);
    int (*all_sounds_off)(Synth *synth, int channel);  // channel -1: every channel
    // `frames` float frames into each side, at its offset and stride (in floats).
    int (*write_float)(Synth *synth, int frames, void *left, int left_offset, int left_stride,
                       void *right, int right_offset, int right_stride);
};

// Debian's name for the package that holds the library.
inline constexpr const char *kFluidSynthPackage = "libfluidsynth3";
inline constexpr const char *kFluidSynthLibrary = "libfluidsynth.so.3";

// Opens `library` and finds every call in it; the handle stays open for the
// run. Throws std::runtime_error, its text one line naming the Debian package,
// when the library or one of its calls is missing.
FluidSynth load_fluidsynth(const char *library);

// The system's libfluidsynth.so.3, loaded on first use.
const FluidSynth &fluidsynth();

}  // namespace loops
