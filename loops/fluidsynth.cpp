// libfluidsynth found at run time: dlopen and one dlsym per call.
#include "fluidsynth.h"

#include <dlfcn.h>

#include <stdexcept>
#include <string>
#include <type_traits>

namespace loops {

namespace {

// The library's own words for why it is not there, or `fallback`.
std::string dl_reason(const char *fallback) {
    // Reading dlerror also clears it, so the text can be had once per failure; with no error
    // pending it returns null and the fallback is used.
    const char *reason = dlerror();
    return reason ? reason : fallback;
}

}  // namespace

FluidSynth load_fluidsynth(const char *library) {
    const std::string install = std::string(" (install Debian's ") + kFluidSynthPackage + ")";
    // Drops any error left by an earlier dl call, so the reason reported below belongs to this
    // dlopen.
    dlerror();
    // RTLD_NOW makes an unresolved function symbol fail here instead of at its first call in
    // mid-render.
    void *handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        throw std::runtime_error(std::string("cannot load the sound-font synthesizer ") + library +
                                 install + ": " + dl_reason("not found"));
    FluidSynth fs{};
    std::string missing;
    // The cast takes its type from the member passed in, so the compiler cannot check that the
    // name matches that signature. Only the first name not found is kept for the message.
    const auto find = [&](auto &call, const char *name) {
        dlerror();
        void *address = dlsym(handle, name);
        if (!address && missing.empty()) missing = name;
        // POSIX guarantees a data pointer from dlsym converts to a function pointer.
        call = reinterpret_cast<std::remove_reference_t<decltype(call)>>(address);
    };
    // A member added to FluidSynth needs its own line here: without one it stays null and
    // `missing` does not notice.
    find(fs.set_log_function, "fluid_set_log_function");
    find(fs.new_settings, "new_fluid_settings");
    find(fs.delete_settings, "delete_fluid_settings");
    find(fs.settings_setnum, "fluid_settings_setnum");
    find(fs.settings_setint, "fluid_settings_setint");
    find(fs.new_synth, "new_fluid_synth");
    find(fs.delete_synth, "delete_fluid_synth");
    find(fs.sfload, "fluid_synth_sfload");
    find(fs.system_reset, "fluid_synth_system_reset");
    find(fs.program_select, "fluid_synth_program_select");
    find(fs.cc, "fluid_synth_cc");
    find(fs.set_gen, "fluid_synth_set_gen");
    find(fs.noteon, "fluid_synth_noteon");
    find(fs.noteoff, "fluid_synth_noteoff");
    find(fs.all_sounds_off, "fluid_synth_all_sounds_off");
    find(fs.write_float, "fluid_synth_write_float");
    if (!missing.empty()) {
        dlclose(handle);
        throw std::runtime_error(std::string("the sound-font synthesizer ") + library + " has no " +
                                 missing + ", not the library it should be" + install);
    }
    // The handle is not closed on success, since the pointers in `fs` hold only while the library
    // stays loaded.
    return fs;
}

const FluidSynth &fluidsynth() {
    // Initialised once, even with several threads calling; if loading throws, the next call tries
    // again.
    static const FluidSynth fs = load_fluidsynth(kFluidSynthLibrary);
    return fs;
}

}  // namespace loops
