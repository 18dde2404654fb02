// test_system.cpp - the system's life and its handle checks: outputs, init
// errors, calls on null, unknown and closed handles.
#include <stdlib.h>

#include <functional>
#include <limits>

#include "render.h"

namespace fmodex_test {
namespace {

// Restores an environment variable when it goes.
class ScopedEnv {
public:
    // Keeps only the pointer in name_, so the name has to outlive the object; the string literal
    // used below does. The value may be a temporary, because setenv copies it into the
    // environment.
    ScopedEnv(const char *name, const char *value) : name_(name) {
        const char *old = getenv(name);
        had_ = old != nullptr;
        // The old value is copied because the setenv that follows may invalidate the pointer
        // getenv returned.
        if (had_) old_ = old;
        setenv(name, value, 1);
    }
    ~ScopedEnv() {
        // had_ tells a variable that was unset from one set to the empty string: old_ is empty in
        // both cases, but only the first must end in unsetenv.
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char *name_;
    bool had_ = false;
    std::string old_;
};

// Walks one handle through its states in order: created, output chosen, initialised, closed. Each
// refused call must leave the state as it was, since the later steps reuse the same handle and
// expect success.
TEST(System, OutputTypesAndInitErrors) {
    EXPECT_EQ(FMOD_System_Create(nullptr), FMOD_ERR_INVALID_PARAM);
    FMOD_SYSTEM *sys = nullptr;
    ASSERT_EQ(FMOD_System_Create(&sys), FMOD_OK);
    for (int type : {0, 1, 3, 4, 6, 12, 14, 99, -1})
        EXPECT_EQ(FMOD_System_SetOutput(sys, FMOD_OUTPUTTYPE(type)), FMOD_ERR_PLUGIN_MISSING)
            << type;
    EXPECT_EQ(FMOD_System_SetOutput(sys, FMOD_OUTPUTTYPE_NOSOUND), FMOD_OK);
    EXPECT_EQ(FMOD_System_Update(sys), FMOD_ERR_UNINITIALIZED);
    // A refused Init must not count as the one Init allowed: the call with 36 channels further
    // down still has to succeed on this handle.
    EXPECT_EQ(FMOD_System_Init(sys, 0, 0, nullptr), FMOD_ERR_INVALID_PARAM);
    EXPECT_EQ(FMOD_System_Init(sys, -5, 0, nullptr), FMOD_ERR_INVALID_PARAM);
    // Each call has one bad value beside a good one, first a rate of 100, then a block of 1 frame,
    // so that each limit is tested on its own.
    EXPECT_EQ(FMODX_System_SetMixFormat(sys, 100, 256), FMOD_ERR_INVALID_PARAM);
    EXPECT_EQ(FMODX_System_SetMixFormat(sys, 48000, 1), FMOD_ERR_INVALID_PARAM);
    ASSERT_EQ(FMOD_System_Init(sys, 36, 0, nullptr), FMOD_OK);
    EXPECT_EQ(FMOD_System_Init(sys, 36, 0, nullptr), FMOD_ERR_INITIALIZED);
    // Even the output already in use is refused here, because the output can be chosen only before
    // Init.
    EXPECT_EQ(FMOD_System_SetOutput(sys, FMOD_OUTPUTTYPE_NOSOUND), FMOD_ERR_INITIALIZED);
    EXPECT_EQ(FMOD_System_Update(sys), FMOD_OK);
    EXPECT_EQ(FMOD_System_Close(sys), FMOD_OK);

    // The file output needs a path it can write.
    ASSERT_EQ(FMOD_System_Create(&sys), FMOD_OK);
    ASSERT_EQ(FMOD_System_SetOutput(sys, FMOD_OUTPUTTYPE_WAVWRITER_NRT), FMOD_OK);
    // The file output takes its path from Init's last argument, so null there is a bad parameter,
    // while a path that cannot be created is an output failure.
    EXPECT_EQ(FMOD_System_Init(sys, 4, 0, nullptr), FMOD_ERR_INVALID_PARAM);
    EXPECT_EQ(FMOD_System_Init(sys, 4, 0, const_cast<char *>("/nonexistent/dir/out.wav")),
              FMOD_ERR_OUTPUT_INIT);
    // Close must also accept a system whose Init never succeeded.
    EXPECT_EQ(FMOD_System_Close(sys), FMOD_OK);
}

// With no server to reach, the sound-server output fails at init, at once.
TEST(System, NoSoundServerGives60) {
    TempDir dir;
    // Declared after dir, so the variable is restored before the directory object is destroyed.
    ScopedEnv server("PULSE_SERVER", ("unix:" + dir.file("no-such.sock")).c_str());
    FMOD_SYSTEM *sys = nullptr;
    ASSERT_EQ(FMOD_System_Create(&sys), FMOD_OK);
    ASSERT_EQ(FMOD_System_SetOutput(sys, FMOD_OUTPUTTYPE_PULSEAUDIO), FMOD_OK);
    EXPECT_EQ(FMOD_System_Init(sys, 36, 0, nullptr), FMOD_ERR_OUTPUT_INIT);
    // The failed Init leaves the handle valid but uninitialised, so Update answers with that state
    // and not with a handle error.
    EXPECT_EQ(FMOD_System_Update(sys), FMOD_ERR_UNINITIALIZED);
    EXPECT_EQ(FMOD_System_Close(sys), FMOD_OK);
}

// Every call on a null, unknown or closed handle answers 36 and nothing breaks.
TEST(System, BadHandlesGive36) {
    TempDir dir;
    write_counter(dir.file("a.wav"), 48000, 500);
    FileSystem fs(dir.file("out.wav"), 48000, 256, 2);
    FMOD_SOUND *snd = fs.stream(dir.file("a.wav"));
    FMOD_CHANNEL *ch = fs.play(snd);
    FMOD_DSP *dsp = nullptr;
    ASSERT_EQ(FMOD_System_CreateDSPByType(fs.sys, FMOD_DSP_TYPE_LOWPASS, &dsp), FMOD_OK);
    FMOD_CHANNELGROUP *grp = nullptr;
    ASSERT_EQ(FMOD_System_CreateChannelGroup(fs.sys, "g", &grp), FMOD_OK);

    // Real, readable memory whose address the library never handed out; it serves as the unknown
    // handle of all four kinds.
    int junk_storage[16] = {};
    auto *junk_sys = reinterpret_cast<FMOD_SYSTEM *>(junk_storage);
    auto *junk_snd = reinterpret_cast<FMOD_SOUND *>(junk_storage);
    auto *junk_ch = reinterpret_cast<FMOD_CHANNEL *>(junk_storage);
    auto *junk_dsp = reinterpret_cast<FMOD_DSP *>(junk_storage);
    // A handle of one kind passed as another is unknown too.
    auto *dsp_as_sound = reinterpret_cast<FMOD_SOUND *>(dsp);
    auto *sound_as_dsp = reinterpret_cast<FMOD_DSP *>(snd);

    // Valid places for results, so that in the calls using them a bad handle is the only thing to
    // object to.
    FMOD_SOUND *s2 = nullptr;
    FMOD_CHANNEL *c2 = nullptr;
    FMOD_DSP *d2 = nullptr;
    FMOD_CHANNELGROUP *g2 = nullptr;
    FMOD_BOOL on = 0;
    auto check_all = [&](FMOD_SYSTEM *sys, FMOD_SOUND *sound, FMOD_CHANNEL *channel, FMOD_DSP *unit,
                         const char *what) {
        SCOPED_TRACE(what);
        // Skipped when the live system is passed in, as in the "wrong kind" round: these calls
        // would reach it, and Close would end it before the rest of the test.
        if (sys != fs.sys) {
            EXPECT_EQ(FMOD_System_SetOutput(sys, FMOD_OUTPUTTYPE_NOSOUND), FMOD_ERR_INVALID_HANDLE);
            EXPECT_EQ(FMOD_System_Init(sys, 2, 0, nullptr), FMOD_ERR_INVALID_HANDLE);
            EXPECT_EQ(FMOD_System_Update(sys), FMOD_ERR_INVALID_HANDLE);
            EXPECT_EQ(FMOD_System_Close(sys), FMOD_ERR_INVALID_HANDLE);
            EXPECT_EQ(FMOD_System_CreateStream(sys, dir.file("a.wav").c_str(), 0x2A, nullptr, &s2),
                      FMOD_ERR_INVALID_HANDLE);
            EXPECT_EQ(FMOD_System_CreateChannelGroup(sys, "x", &g2), FMOD_ERR_INVALID_HANDLE);
            EXPECT_EQ(FMOD_System_CreateDSPByType(sys, FMOD_DSP_TYPE_LOWPASS, &d2),
                      FMOD_ERR_INVALID_HANDLE);
            // Both arguments are bad here, and the handle error must win; with a live system the
            // same null gives FMOD_ERR_INVALID_PARAM, as checked further down.
            EXPECT_EQ(FMODX_System_GetStats(sys, nullptr), FMOD_ERR_INVALID_HANDLE);
        }
        EXPECT_EQ(FMOD_System_PlaySound(sys, FMOD_CHANNEL_FREE, sound, 0, &c2),
                  FMOD_ERR_INVALID_HANDLE);
        EXPECT_EQ(FMOD_Channel_SetVolume(channel, 0.5f), FMOD_ERR_INVALID_HANDLE);
        EXPECT_EQ(FMOD_Channel_AddDSP(channel, unit, nullptr), FMOD_ERR_INVALID_HANDLE);
        EXPECT_EQ(FMOD_System_AddDSP(sys, unit, nullptr), FMOD_ERR_INVALID_HANDLE);
        EXPECT_EQ(FMOD_DSP_GetActive(unit, &on), FMOD_ERR_INVALID_HANDLE);
        EXPECT_EQ(FMOD_DSP_Remove(unit), FMOD_ERR_INVALID_HANDLE);
        EXPECT_EQ(FMOD_DSP_SetParameter(unit, 0, 1000.0f), FMOD_ERR_INVALID_HANDLE);
    };
    check_all(nullptr, nullptr, nullptr, nullptr, "null");
    check_all(junk_sys, junk_snd, junk_ch, junk_dsp, "unknown");
    // The system is live here, so the errors must come from the other handles. The channel is a
    // real handle moved by one byte, which a check for nearness or range alone would let through.
    check_all(fs.sys, dsp_as_sound,
              reinterpret_cast<FMOD_CHANNEL *>(reinterpret_cast<char *>(ch) + 1), sound_as_dsp,
              "wrong kind");

    // Null out-pointers are bad arguments.
    EXPECT_EQ(FMOD_System_PlaySound(fs.sys, FMOD_CHANNEL_FREE, snd, 0, nullptr),
              FMOD_ERR_INVALID_PARAM);
    EXPECT_EQ(FMOD_System_CreateChannelGroup(fs.sys, "g", nullptr), FMOD_ERR_INVALID_PARAM);
    EXPECT_EQ(FMOD_System_CreateDSPByType(fs.sys, FMOD_DSP_TYPE_LOWPASS, nullptr),
              FMOD_ERR_INVALID_PARAM);
    EXPECT_EQ(FMOD_DSP_GetActive(dsp, nullptr), FMOD_ERR_INVALID_PARAM);
    EXPECT_EQ(FMODX_System_GetStats(fs.sys, nullptr), FMOD_ERR_INVALID_PARAM);

    // After close, every handle of the system is dead.
    FMOD_SYSTEM *closed = fs.sys;
    fs.close();
    check_all(closed, snd, ch, dsp, "closed");
    EXPECT_EQ(FMOD_DSP_GetActive(dsp, &on), FMOD_ERR_INVALID_HANDLE);
}

// The file output grows by one block per update and is a valid WAV file at close.
TEST(System, FileOutputGrowsBlockByBlock) {
    TempDir dir;
    const std::string out = dir.file("out.wav");
    FileSystem fs(out, 22050, 100);
    // Taken after init and before the first update, so the test need not know how long the header
    // is.
    const auto size0 = std::filesystem::file_size(out);
    for (int i = 1; i <= 5; ++i) {
        ASSERT_EQ(FMOD_System_Update(fs.sys), FMOD_OK);
        // One block is 100 frames of 2 floats, 800 bytes, so the fifth update must leave size0 +
        // 4000. The size is read while the file is still open, so each block must have reached it
        // by the time Update returns.
        EXPECT_EQ(std::filesystem::file_size(out), size0 + uintmax_t(i) * 100 * 2 * sizeof(float));
    }
    Rendered r = fs.finish();
    EXPECT_EQ(r.rate, 22050);
    EXPECT_EQ(r.frames(), 500);
}

// The file output mixes on the caller's own thread, in an update and in a
// rewrite: the thread's arithmetic is its own again when the call returns,
// a denormal neither flushed to zero (FTZ) nor read as zero (DAZ).
TEST(System, MixingOnTheCallersThreadLeavesItsDenormalsAsTheyWere) {
    TempDir dir;
    const std::string out = dir.file("out.wav");
    const OpenedSystem o = open_system(FMOD_OUTPUTTYPE_WAVWRITER_NRT, 48000, 128, 4, out.c_str(),
                                       /*window=*/1024);
    ASSERT_EQ(o.result, FMOD_OK) << o.failed;
    const struct {
        const char *call;
        std::function<FMOD_RESULT()> mix;
    } calls[] = {
        {"FMOD_System_Update", [&] { return FMOD_System_Update(o.sys); }},
        {"FMODX_System_Rewrite",
         [&] {
             unsigned long long start = 0;
             int frames = 0;
             return FMODX_System_Rewrite(o.sys, 0, &start, &frames);
         }},
    };
    for (const auto &c : calls) {
        SCOPED_TRACE(c.call);
        for (int i = 0; i < 4; ++i) ASSERT_EQ(FMOD_System_Update(o.sys), FMOD_OK);
        ASSERT_EQ(c.mix(), FMOD_OK);
        volatile float smallest_normal = std::numeric_limits<float>::min();
        volatile float denormal = smallest_normal / 4.0f;  // flushed to 0 under FTZ
        EXPECT_NE(denormal, 0.0f);
        volatile float read = denormal;
        EXPECT_NE(read * 2.0f, 0.0f);  // read as 0 under DAZ
    }
    FMOD_System_Close(o.sys);
}

// Channels: as many as asked, then 10; volumes must be finite and not negative.
TEST(System, ChannelsRunOutAndVolumesAreChecked) {
    TempDir dir;
    // Three channels for four streams, so that the fourth play finds none free.
    FileSystem fs(dir.file("out.wav"), 48000, 256, 3);
    FMOD_SOUND *s[4];
    for (int i = 0; i < 4; ++i) {
        std::string name = dir.file("s" + std::to_string(i) + ".wav");
        write_counter(name, 48000, 100);
        s[i] = fs.stream(name);
    }
    FMOD_CHANNEL *c[4] = {};
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(FMOD_System_PlaySound(fs.sys, -1, s[i], 0, &c[i]), FMOD_OK);
    EXPECT_NE(c[0], c[1]);
    EXPECT_NE(c[1], c[2]);
    // No update runs between the plays, so none of the first three can have ended and given its
    // channel back.
    EXPECT_EQ(FMOD_System_PlaySound(fs.sys, -1, s[3], 0, &c[3]), FMOD_ERR_CHANNEL_ALLOC);
    // A stream plays on one channel at a time.
    FMOD_CHANNEL *again = nullptr;
    // This succeeds with all three channels taken because the stream is given the channel it
    // already holds.
    EXPECT_EQ(FMOD_System_PlaySound(fs.sys, -1, s[0], 0, &again), FMOD_OK);
    EXPECT_EQ(again, c[0]);

    // NAN needs its own check in the library: it compares false with everything, so a test for
    // "less than zero" alone would let it in.
    for (float bad : {-0.1f, NAN, INFINITY, -INFINITY})
        EXPECT_EQ(FMOD_Channel_SetVolume(c[0], bad), FMOD_ERR_INVALID_PARAM) << bad;
    EXPECT_EQ(FMOD_Channel_SetVolume(c[0], 2.5f), FMOD_OK);  // not clamped
}

}  // namespace
}  // namespace fmodex_test
