// Tests of the sound module against the recording double: the result check
// and its texts, the audio start-up, the load of the 36 tracks, volumes and
// the tracks' effect units.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <map>
#include <regex>

#include "capture.h"
#include "fake_fmod.h"
#include "records.h"
#include "sound.h"

namespace {

// The load order, by file stem, beat first.
const char *const load_order[36] = {
    "beat",      "basse1",    "basse2",    "basse3",    "basse4",    "basse5",
    "basse6",    "basse7",    "delay1",    "delay2",    "delay3",    "delay4",
    "delay5",    "delay6",    "delay7",    "flute1",    "flute2",    "flute3",
    "flute4",    "flute5",    "flute6",    "flute7",    "organ1",    "organ2",
    "organ3",    "organ4",    "organ5",    "organ6",    "organ7",    "shamisen1",
    "shamisen2", "shamisen3", "shamisen4", "shamisen5", "shamisen6", "shamisen7",
};

// A handle of a type of the library's, numbered by `next`, never dereferenced.
template <typename T>
T *fake_handle(uintptr_t &next) {
    // Moves the caller's counter on by eight before using it, so a counter that starts at 0x1000
    // gives 0x1008, 0x1010 and so on. The counter is taken by reference, so handles of different
    // types drawn from one counter never share an address.
    return reinterpret_cast<T *>(next += 8);
}

// Has to spell the path just as the loader hands it to the stream call and prints it, because both
// are compared as whole strings.
std::string path_of(const std::string &stem) {
    return "./rededadudizudora/" + stem + ".wav";
}

// The 36 tracks of a record, in load order.
std::vector<Track *> tracks_in_load_order(MusicBox &box) {
    // The loader takes the delays before the flutes, while the record holds the flutes first, so
    // this list cannot follow the field order. Index t goes with load_order[t]: 0 is the beat, 8
    // the first delay, 15 the first flute, 35 the last shamisen. The pointers lead into `box`,
    // which must outlive them.
    std::vector<Track *> tracks{&box.beat};
    for (Track *group : {box.bass, box.delay, box.flute, box.organ, box.shamisen})
        for (int i = 0; i < 7; ++i) tracks.push_back(&group[i]);
    return tracks;
}

// A compact form of a call for comparing sequences: its name without the
// prefix and the arguments that are not handles.
std::string describe(const fake::Call &call) {
    // Drops the five characters of "FMOD_", so "FMOD_System_Init" becomes "System_Init". A name
    // shorter than five characters would make substr throw.
    std::string name = call.name.substr(5);
    if (name == "System_CreateStream")
        return name + " " + call.text + " mode=" + std::to_string(call.i) +
               (call.extra ? " exinfo" : "");
    if (name == "System_PlaySound")
        return name + " index=" + std::to_string(call.i) + " paused=" + std::to_string(call.j);
    // The unit type is kept in the text because one track creates three units, which would
    // otherwise look alike in a sequence.
    if (name == "System_CreateDSPByType") return name + " " + std::to_string(call.i);
    if (name == "System_CreateChannelGroup") return name + " " + call.text;
    if (name == "Channel_SetVolume" || name == "DSP_SetParameter") {
        char value[32];
        // %g rounds to six significant digits, which turns ON_VOLUME into "0.98". Equal texts
        // therefore do not prove equal bits; the tests that need the exact value compare the
        // floats themselves.
        std::snprintf(value, sizeof value, "%g", call.f);
        // Only a parameter call carries an index: index 1 with value 50 gives "DSP_SetParameter 1
        // 50", and a volume call gives "Channel_SetVolume 0.98".
        return name + (name == "DSP_SetParameter" ? " " + std::to_string(call.i) : "") + " " +
               value;
    }
    // A non-null `extra` shows up as a suffix, so a sequence that expects plain "System_AddDSP"
    // also proves that nothing was passed there.
    if (name == "System_AddDSP") return name + (call.extra ? " connection" : "");
    return name;
}

// Fixture for the tests that touch the module's globals. The sound module keeps its state in
// `music` and `sound_system`, and the double keeps a call log, so all three are put back before
// each test to keep one test's handles out of the next.
class Sound : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        music = MusicBox{};
        sound_system = nullptr;
    }

    // Starts the audio system and loads the music, keeping the output.
    MusicBox load() {
        // Declared outside the lambda so that the record returned by value survives the capture.
        // The tests can then compare it with the module's own `music`, which the same call fills.
        MusicBox copy{};
        // The order matters: the streams are created on `sound_system`, which the start-up sets.
        // The captured text begins with the four start-up lines, and the loading lines follow.
        output = capture_fd(1, [&] {
            init_sound_system();
            copy = init_and_play_music();
        });
        return copy;
    }

    std::string output;
};

// ---------------------------------------------------------------------------
// The records as the interface documents them: a record written out with its
// values in the documented field order (braces in order, as a C caller writes
// one) holds each value in the field of that name, down to the last track
// (records.h holds them to the documented fields and no more).

TEST(Records, WrittenInTheDocumentedOrderEachValueIsInItsField) {
    uintptr_t next = 0x1000;  // a handle of its own for every field
    const auto track = [&](float volume) {
        FMOD_SOUND *sound = fake_handle<FMOD_SOUND>(next);
        FMOD_CHANNEL *channel = fake_handle<FMOD_CHANNEL>(next);
        // Highpass, lowpass and compressor have the same pointer type, so the compiler would
        // accept them in the wrong order. A separate handle for each makes a swap visible at run
        // time.
        FMOD_DSP *highpass = fake_handle<FMOD_DSP>(next), *lowpass = fake_handle<FMOD_DSP>(next),
                 *compressor = fake_handle<FMOD_DSP>(next);
        // Filled by position, not by name: this is the line that depends on the declared order of
        // the fields, and the checks after it read each value back by name.
        const Track t{sound, volume, channel, {highpass, lowpass, compressor}};
        EXPECT_EQ(t.sound_handle, sound);
        EXPECT_EQ(t.volume, volume);
        EXPECT_EQ(t.channel, channel);
        EXPECT_EQ(t.effects.highpass, highpass);
        EXPECT_EQ(t.effects.lowpass, lowpass);
        EXPECT_EQ(t.effects.compressor, compressor);
        return t;
    };
    FMOD_CHANNELGROUP *g[5];
    for (auto &one : g) one = fake_handle<FMOD_CHANNELGROUP>(next);
    FMOD_DSP *main_compressor = fake_handle<FMOD_DSP>(next);
    Track t[36];  // in the documented order: the beat, then seven of each family
    // Sixty-fourths are exact in a float, so each track gets a volume of its own that compares
    // exactly, from 0 for the beat to 35/64 = 0.546875 for the last track.
    for (int i = 0; i < 36; ++i) t[i] = track(float(i) / 64);
    // Again by position, this time for the whole record. The five groups share one type and the
    // five families another, so only the values can show two of them exchanged.
    const MusicBox box{g[0],
                       g[1],
                       g[2],
                       g[3],
                       g[4],
                       main_compressor,
                       t[0],
                       {t[1], t[2], t[3], t[4], t[5], t[6], t[7]},
                       {t[8], t[9], t[10], t[11], t[12], t[13], t[14]},
                       {t[15], t[16], t[17], t[18], t[19], t[20], t[21]},
                       {t[22], t[23], t[24], t[25], t[26], t[27], t[28]},
                       {t[29], t[30], t[31], t[32], t[33], t[34], t[35]}};
    // The same record field by field, by name.
    MusicBox named{};
    named.flute_group = g[0];
    named.delay_group = g[1];
    named.organ_group = g[2];
    named.shamisen_group = g[3];
    named.tune_group = g[4];
    named.main_compressor = main_compressor;
    named.beat = t[0];
    // Each family starts seven after the one before: bass at 1, flute at 8, delay at 15, organ at
    // 22, shamisen at 29. With i = 6 the last one reads t[35], the end of the array.
    for (int i = 0; i < 7; ++i) {
        named.bass[i] = t[1 + i];
        named.flute[i] = t[8 + i];
        named.delay[i] = t[15 + i];
        named.organ[i] = t[22 + i];
        named.shamisen[i] = t[29 + i];
    }
    // Compares handles and the bits of the volumes, and a failure names the first field that
    // differs, for example "delay[0].sound_handle" if flute and delay were exchanged in a way that
    // left the flutes equal.
    EXPECT_TRUE(same_record(box, named));
}

// ---------------------------------------------------------------------------
// The result check.

TEST(ResultCheck, ReportsOnStandardOutputAndExitsWith255) {
    // Codes 23 and 87 have texts of their own, 87 being the last that does. 88, 1000000 and -1 lie
    // past either end and must get the fallback text instead of a read outside the table.
    struct Case {
        int code;
        const char *text;
    } cases[] = {
        {23, "File not found. "},
        {87,
         "The requested event, event group, event category or event property could not be found. "},
        {88, "Unknown error."},
        {1000000, "Unknown error."},
        {-1, "Unknown error."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        // The check ends the process on an error, so it runs in a child, which leaves the test
        // program alive to read the output and the exit status.
        ChildRun run = run_in_child([&] { ERRCHECK_DEBUG(c.code, "sound.cpp", 123); });
        // The listed texts end in a space, which stays in front of the newline: code 23 gives
        // "FMOD error 23 in sound.cpp:123 File not found. \n". The fallback text has no such
        // space.
        EXPECT_EQ(run.out,
                  "FMOD error " + std::to_string(c.code) + " in sound.cpp:123 " + c.text + "\n");
        EXPECT_EQ(run.status, 255);
    }
}

TEST(ResultCheck, ZeroPassesSilently) {
    ChildRun run = run_in_child([] {
        // Success is shown by what comes after: the word "returned" can only be printed if the
        // check came back, and being the whole output it also shows that the check printed
        // nothing.
        ERRCHECK_DEBUG(0, "sound.cpp", 1);
        std::printf("returned");
    });
    EXPECT_EQ(run.out, "returned");
    EXPECT_EQ(run.status, 0);
}

TEST(ResultCheck, ErrorTexts) {
    // A sample of codes with their exact texts, trailing space included. The other codes are held
    // only to the general rules in the loop below.
    const std::map<int, std::string> listed = {
        {0, "No errors."},
        {10, "Error trying to allocate a channel. "},
        {19, "Error loading file. "},
        {22,
         "End of file unexpectedly reached while trying to read essential data (truncated "
         "data?). "},
        {23, "File not found. "},
        {25, "Unsupported file or audio format. "},
        {36, "An invalid object handle was used. "},
        {37, "An invalid parameter was passed to this function. "},
        {42, "Not enough memory or resources. "},
        {60, "Error initializing output device. "},
        {66, "A requested output, dsp unit type or codec was not available. "},
        {87,
         "The requested event, event group, event category or event property could not be found. "},
    };
    std::map<std::string, int> seen;
    // Starts at 1 because the text of code 0, "No errors.", has no trailing space and would break
    // the rule checked here.
    for (int code = 1; code <= 87; ++code) {
        SCOPED_TRACE(code);
        std::string text = fmod_error_text(code);
        // Stops the test when the text is too short, as the checks below read its last two
        // characters. Together they demand exactly one space at the end.
        ASSERT_GE(text.size(), 2u);
        EXPECT_EQ(text.back(), ' ');
        EXPECT_NE(text[text.size() - 2], ' ');
        // emplace refuses a text that is already a key, which catches a row repeated by mistake.
        // The message then looks up the code that had the text first.
        EXPECT_TRUE(seen.emplace(text, code).second) << "same text as row " << seen[text];
    }
    for (const auto &[code, text] : listed) EXPECT_EQ(fmod_error_text(code), text) << code;
    // Values just past the table, far past it and below zero, down to the smallest int, so that a
    // bounds check on one side only would be noticed.
    for (int code : {88, 89, 1 << 20, -1, std::numeric_limits<int>::min()})
        EXPECT_STREQ(fmod_error_text(code), "Unknown error.") << code;
}

// ---------------------------------------------------------------------------
// The audio system.

TEST_F(Sound, StartUpUpdateAndShutdown) {
    std::string out = capture_fd(1, [] { init_sound_system(); });
    EXPECT_EQ(out, "init...\n... FMOD system\n... FMOD output\n... FMOD inited\n");
    // An assertion that ends the test, because the next lines take references to the first three
    // entries of the log.
    ASSERT_EQ(fake::calls().size(), 3u);
    const fake::Call &create = fake::calls()[0];
    const fake::Call &output_call = fake::calls()[1];
    const fake::Call &init = fake::calls()[2];
    EXPECT_EQ(create.name, "FMOD_System_Create");
    // The module must keep the very handle that the create call gave out; the two calls after it
    // are then checked to act on that same handle.
    EXPECT_EQ(sound_system, create.out);
    EXPECT_EQ(output_call.name, "FMOD_System_SetOutput");
    EXPECT_EQ(output_call.target, sound_system);
    EXPECT_EQ(output_call.i, 13);
    EXPECT_EQ(init.name, "FMOD_System_Init");
    EXPECT_EQ(init.target, sound_system);
    // The count equals the number of tracks, each of which is started by a play call of its own
    // during the load.
    EXPECT_EQ(init.i, 36);
    EXPECT_EQ(init.j, 0);
    EXPECT_EQ(init.extra, nullptr);

    // Neither the update nor the close is checked.
    fake::fail("FMOD_System_Update", 0, FMOD_ERR_INVALID_HANDLE);
    fake::fail("FMOD_System_Close", 0, FMOD_ERR_INVALID_HANDLE);
    // Runs in a child so that, if a check were added to either call, the exit would show up as
    // status 255 with a report instead of ending the test program.
    ChildRun run = run_in_child([] {
        update_music();
        update_music();
        shutdown_sound_system();
    });
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    // The child inherits the log of its parent, so the three start-up calls count too: 3 + 2
    // updates + 1 close = 6.
    EXPECT_EQ(run.call_names.size(), 6u);
    EXPECT_EQ(run.call_names.back(), "FMOD_System_Close");
}

TEST_F(Sound, StartUpFailureReportsAfterTheLinesSoFar) {
    // `lines_before` counts the progress lines printed ahead of the report. "init..." comes before
    // the first call, so even a failing create leaves one line, and each call that succeeds adds
    // another.
    struct Case {
        const char *call;
        FMOD_RESULT code;
        int lines_before;
    } cases[] = {
        {"FMOD_System_Create", FMOD_ERR_MEMORY, 1},
        {"FMOD_System_SetOutput", FMOD_ERR_PLUGIN_MISSING, 2},
        {"FMOD_System_Init", FMOD_ERR_OUTPUT_INIT, 3},
    };
    const std::string lines[] = {"init...", "... FMOD system", "... FMOD output"};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call);
        fake::reset();
        // Set after the reset, so that each case starts with an empty log and the first call of
        // that name is the one refused.
        fake::fail(c.call, 1, c.code);
        ChildRun run = run_in_child([] { init_sound_system(); });
        std::vector<std::string> out = split_lines(run.out);
        // Fixes the number of lines before they are indexed: the progress lines plus one report,
        // with nothing printed after it.
        ASSERT_EQ(out.size(), static_cast<size_t>(c.lines_before + 1));
        for (int i = 0; i < c.lines_before; ++i) EXPECT_EQ(out[i], lines[i]);
        // The source line is left open as digits, so edits to sound.cpp do not disturb the test.
        // The error text goes into the pattern as it is, which suits these three texts; one with
        // brackets, such as that of code 22, needs the escaping used in the load failure test.
        EXPECT_TRUE(std::regex_match(
            out.back(), std::regex("FMOD error " + std::to_string(c.code) +
                                   " in sound\\.cpp:[0-9]+ " + fmod_error_text(c.code))))
            << out.back();
        EXPECT_EQ(run.status, 255);
    }
}

// ---------------------------------------------------------------------------
// Loading the music.

TEST_F(Sound, LoadMakesTheCallsInOrder) {
    MusicBox copy = load();
    std::vector<std::string> expected = {"System_Create", "System_SetOutput", "System_Init"};
    // Every track costs six calls, the last of which sets its volume to zero. The unit types 5, 17
    // and 3 come in the order highpass, compressor, lowpass, as the handle checks further down
    // confirm.
    auto add_track = [&](const char *stem) {
        expected.push_back("System_CreateStream " + path_of(stem) + " mode=42");
        expected.push_back("System_PlaySound index=-1 paused=0");
        expected.push_back("System_CreateDSPByType 5");
        expected.push_back("System_CreateDSPByType 17");
        expected.push_back("System_CreateDSPByType 3");
        expected.push_back("Channel_SetVolume 0");
    };
    add_track(load_order[0]);
    // The beat is switched on as soon as its own six calls are done, before the groups exist. It
    // is the only track with a second volume call.
    expected.push_back("Channel_SetVolume 0.98");
    // The creation order of the groups differs from their order in the record, so the handle
    // checks below pair them by name and not by position.
    for (const char *group :
         {"tune_plus_bass", "all_flute", "all_shamisen", "all_organ", "all_delay"})
        expected.push_back(std::string("System_CreateChannelGroup ") + group);
    for (int i = 1; i < 36; ++i) add_track(load_order[i]);
    // The master compressor has the same unit type as the compressor of each track, but it is
    // added to the system and given its four parameters, each written as index and value.
    expected.push_back("System_CreateDSPByType 17");
    expected.push_back("System_AddDSP");
    for (const char *param : {"0 0", "1 50", "2 500", "3 0"})
        expected.push_back(std::string("DSP_SetParameter ") + param);

    std::vector<std::string> actual;
    for (const fake::Call &call : fake::calls()) actual.push_back(describe(call));
    EXPECT_EQ(actual, expected);

    // The handles each call gets are the ones the calls before it made, and
    // the record holds them where they belong.
    const std::vector<fake::Call> &calls = fake::calls();
    std::vector<Track *> tracks = tracks_in_load_order(music);
    // Skips the three start-up calls. From here `at` is the log position of the current track's
    // first call, and the track's six calls lie at `at` to `at + 5`.
    size_t at = 3;
    for (int t = 0; t < 36; ++t) {
        SCOPED_TRACE(load_order[t]);
        Track &track = *tracks[t];
        const fake::Call &stream = calls[at];
        const fake::Call &play = calls[at + 1];
        EXPECT_EQ(stream.target, sound_system);
        EXPECT_EQ(track.sound_handle, stream.out);
        EXPECT_EQ(play.arg, track.sound_handle);
        EXPECT_EQ(track.channel, play.out);
        // The units are created in another order than EffectSet declares them: the compressor is
        // second in the log and third in the struct. Pairing these three by field order would
        // fail.
        EXPECT_EQ(track.effects.highpass, calls[at + 2].out);
        EXPECT_EQ(track.effects.compressor, calls[at + 3].out);
        EXPECT_EQ(track.effects.lowpass, calls[at + 4].out);
        EXPECT_EQ(calls[at + 5].target, track.channel);
        at += 6;
        // After the beat come six calls that belong to no other track: its switch-on and the five
        // groups. They take `at` from 9 to 15, where the first bass line starts.
        if (t == 0) {
            EXPECT_EQ(calls[at].target, track.channel);
            EXPECT_EQ(music.tune_group, calls[at + 1].out);
            EXPECT_EQ(music.flute_group, calls[at + 2].out);
            EXPECT_EQ(music.shamisen_group, calls[at + 3].out);
            EXPECT_EQ(music.organ_group, calls[at + 4].out);
            EXPECT_EQ(music.delay_group, calls[at + 5].out);
            at += 6;
        }
    }
    // Here `at` is 3 + 12 + 35 * 6 = 225. The last six calls are the creation of this unit, its
    // attachment and its four parameters, which makes 231 in all.
    EXPECT_EQ(music.main_compressor, calls[at].out);
    EXPECT_EQ(calls[at + 1].target, sound_system);
    EXPECT_EQ(calls[at + 1].arg, music.main_compressor);
    for (int p = 0; p < 4; ++p) EXPECT_EQ(calls[at + 2 + p].target, music.main_compressor);
    EXPECT_TRUE(fake::active(music.main_compressor));
    // The tracks' units are created by the load but not attached, so a fresh load plays without
    // them until one of the set_..._on functions is called.
    for (Track *track : tracks) {
        EXPECT_FALSE(fake::active(track->effects.highpass));
        EXPECT_FALSE(fake::active(track->effects.lowpass));
        EXPECT_FALSE(fake::active(track->effects.compressor));
    }
    EXPECT_TRUE(same_record(copy, music));
}

TEST_F(Sound, LoadPrints109LinesAndLeavesOnlyTheBeatOn) {
    MusicBox copy = load();
    std::vector<std::string> lines = split_lines(output);
    // Three lines for each of the 36 tracks and one for the main compressor make 109, after the
    // four start-up lines. The exact count also keeps the indexing below in range.
    ASSERT_EQ(lines.size(), 4u + 109u);
    lines.erase(lines.begin(), lines.begin() + 4);
    for (int t = 0; t < 36; ++t) {
        SCOPED_TRACE(load_order[t]);
        EXPECT_EQ(lines[3 * t], "... track '" + path_of(load_order[t]) + "' loaded");
        EXPECT_EQ(lines[3 * t + 1], "... track playing");
        EXPECT_EQ(lines[3 * t + 2], "... init effects");
    }
    EXPECT_EQ(lines.back(), "... main compressor inited");

    uint32_t bits;
    // Copies the bytes to look at the bit pattern, since reading a float through an integer
    // pointer is undefined in C++.
    std::memcpy(&bits, &ON_VOLUME, sizeof bits);
    EXPECT_EQ(bits, 0x3F7AE148u);
    // Checks the module's record and the returned one alike, because the caller holds a record
    // separate from the module's.
    for (MusicBox *box : {&music, &copy}) {
        std::vector<Track *> tracks = tracks_in_load_order(*box);
        EXPECT_EQ(tracks[0]->volume, ON_VOLUME);
        for (int t = 1; t < 36; ++t) EXPECT_EQ(tracks[t]->volume, 0.0f) << load_order[t];
    }
}

TEST_F(Sound, RefusedVolumeCallsDuringLoadChangeNothingStored) {
    fake::fail("FMOD_Channel_SetVolume", 0, FMOD_ERR_INVALID_HANDLE);
    MusicBox copy = load();
    // One silencing call for each of the 36 tracks plus the beat's switch-on. All 37 are still
    // made although each is refused, and the last output line shows that the load went on to its
    // end.
    EXPECT_EQ(fake::calls_named("FMOD_Channel_SetVolume").size(), 37u);
    EXPECT_EQ(copy.beat.volume, ON_VOLUME);
    std::vector<Track *> tracks = tracks_in_load_order(copy);
    for (int t = 1; t < 36; ++t) EXPECT_EQ(tracks[t]->volume, 0.0f) << load_order[t];
    EXPECT_EQ(split_lines(output).back(), "... main compressor inited");
}

TEST_F(Sound, LoadFailuresEndTheProcessAtTheFailingCall) {
    // Started once in the parent, with its output kept out of the way. The children inherit
    // `sound_system`, so each case covers the load alone.
    capture_fd(1, [] { init_sound_system(); });
    // The line counts follow from three lines per track. organ3 is load_order[24], so its stream
    // is the 25th and 24 * 3 = 72 lines come first. The second play call belongs to basse1, after
    // the beat's three lines and its own "loaded" line: 4. Failures at the master compressor come
    // after all 108 track lines.
    struct Case {
        const char *name;
        const char *call;
        int nth;
        FMOD_RESULT code;
        size_t lines_before;    // loading lines before the report
        const char *last_call;  // the failing call, the last one made
        bool groups_created;
    } cases[] = {
        {"beat stream missing", "FMOD_System_CreateStream", 1, FMOD_ERR_FILE_NOTFOUND, 0,
         "FMOD_System_CreateStream", false},
        {"organ3 stream missing", "FMOD_System_CreateStream", 25, FMOD_ERR_FILE_NOTFOUND, 72,
         "FMOD_System_CreateStream", true},
        {"no free channel", "FMOD_System_PlaySound", 2, FMOD_ERR_CHANNEL_ALLOC, 4,
         "FMOD_System_PlaySound", true},
        {"second unit of a track", "FMOD_System_CreateDSPByType", 2, FMOD_ERR_MEMORY, 2,
         "FMOD_System_CreateDSPByType", false},
        {"a group", "FMOD_System_CreateChannelGroup", 3, FMOD_ERR_MEMORY, 3,
         "FMOD_System_CreateChannelGroup", true},
        {"master compressor", "FMOD_System_AddDSP", 1, FMOD_ERR_INVALID_PARAM, 108,
         "FMOD_System_AddDSP", true},
        {"compressor release", "FMOD_DSP_SetParameter", 3, FMOD_ERR_INVALID_PARAM, 108,
         "FMOD_DSP_SetParameter", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        music = MusicBox{};
        fake::fail(c.call, c.nth, c.code);
        ChildRun run = run_in_child([] { init_and_play_music(); });
        EXPECT_EQ(run.status, 255);
        std::vector<std::string> lines = split_lines(run.out);
        ASSERT_EQ(lines.size(), c.lines_before + 1);
        // Puts a backslash before brackets, dots and question marks, so that the text is matched
        // literally: "File not found. " becomes "File not found\. ".
        EXPECT_TRUE(std::regex_match(
            lines.back(),
            std::regex("FMOD error " + std::to_string(c.code) + " in sound\\.cpp:[0-9]+ " +
                       std::regex_replace(fmod_error_text(c.code), std::regex("[().?]"), "\\$&"))))
            << lines.back();
        ASSERT_FALSE(run.call_names.empty());
        EXPECT_EQ(run.call_names.back(), c.last_call);
        // The groups are made right after the beat, so a failure within the beat's own calls
        // leaves none in the log. A refused group call is logged too, which is why the case that
        // fails at a group expects true.
        bool groups = std::count(run.call_names.begin(), run.call_names.end(),
                                 "FMOD_System_CreateChannelGroup") > 0;
        EXPECT_EQ(groups, c.groups_created);
    }
}

// Every call of the load but the volume calls goes through the check: failing
// any one of them ends the process right there, with a report that names the
// line of its own check.  The cases are the calls of a complete load.
TEST_F(Sound, EveryLoadCallButTheVolumesIsChecked) {
    capture_fd(1, [] { init_sound_system(); });
    // Clears the start-up calls from the log, so that position k in the recorded load is also
    // position k in the log of each child.
    fake::reset();
    capture_fd(1, [] { init_and_play_music(); });
    // A copy, as fake::reset() below clears the log that a reference would show.
    // NOLINTNEXTLINE(performance-unnecessary-copy-initialization)
    const std::vector<fake::Call> load_calls = fake::calls();
    // The bracketed digits capture the source line of the check that reported. The code and the
    // text are fixed, since every case below is refused with the same error.
    const std::regex report(
        "FMOD error 42 in sound\\.cpp:([0-9]+) Not enough memory or resources\\. ");

    std::map<std::string, int> seen;             // calls of each name so far
    std::map<std::string, std::string> line_of;  // check line of each call site
    // Runs the load once for each checked call: 36 * 5 for the tracks, 5 groups and 6 for the
    // master compressor, 191 children in all. The 37 volume calls are passed over, but k still
    // counts them, which keeps it equal to the number of calls made before the failing one.
    for (size_t k = 0; k < load_calls.size(); ++k) {
        const fake::Call &call = load_calls[k];
        if (call.name == "FMOD_Channel_SetVolume") continue;
        // The double is told which call to refuse by name and by its number among calls of that
        // name, so the position k has to be turned into such a number.
        int nth = ++seen[call.name];
        // One site per check in the source: the master compressor's unit is
        // created after the last track, the groups differ by name, the
        // parameters by index.
        std::string site = describe(call);
        // The description holds the path, which would make 36 sites out of the one place where
        // streams are created.
        if (call.name == "FMOD_System_CreateStream") site = "stream";
        // The type alone cannot tell the master unit from a track's compressor; the AddDSP call
        // that follows it can. The size test keeps the look ahead inside the log.
        if (call.name == "FMOD_System_CreateDSPByType" && k + 1 < load_calls.size() &&
            load_calls[k + 1].name == "FMOD_System_AddDSP")
            site += " master";
        SCOPED_TRACE(site + " #" + std::to_string(nth));

        fake::reset();
        music = MusicBox{};
        fake::fail(call.name, nth, FMOD_ERR_MEMORY);
        ChildRun run = run_in_child([] { init_and_play_music(); });
        EXPECT_EQ(run.status, 255);
        // The failing call must be the last one, so the child's log holds the k calls before it
        // and that call itself.
        ASSERT_EQ(run.call_names.size(), k + 1);
        EXPECT_EQ(run.call_names.back(), call.name);
        std::vector<std::string> lines = split_lines(run.out);
        ASSERT_FALSE(lines.empty());
        std::smatch match;
        // `match` refers to the characters of lines.back() and does not copy them, so `lines` must
        // stay unchanged while it is in use.
        ASSERT_TRUE(std::regex_match(lines.back(), match, report)) << lines.back();
        // Stores the line at a site's first failure. For later failures emplace leaves the entry
        // alone and returns it, so each one is compared with the first.
        auto it = line_of.emplace(site, match[1]).first;
        EXPECT_EQ(it->second, match[1]) << "one site, one line";
    }
    // stream, play, three units, five groups, master unit, add, four parameters
    ASSERT_EQ(line_of.size(), 16u);
    // The map turned round, to show that no two sites share a line; two checks on one source line
    // would make a report ambiguous.
    std::map<std::string, std::string> site_of_line;
    for (const auto &[site, line] : line_of)
        EXPECT_TRUE(site_of_line.emplace(line, site).second)
            << site << " reports the line of " << site_of_line[line];
}

// ---------------------------------------------------------------------------
// Volumes.

TEST_F(Sound, VolumeOperations) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The switch goes by comparison with zero: -0.0 equals 0.0 and so counts as off, while 0.5 and
    // NaN do not equal it and are switched off.
    struct Case {
        const char *name;
        void (*op)(Track *);
        float stored;
        float expected;
    } cases[] = {
        {"switch 0.0", switch_volume, 0.0f, ON_VOLUME},
        {"switch -0.0", switch_volume, -0.0f, ON_VOLUME},
        {"switch on-volume", switch_volume, ON_VOLUME, 0.0f},
        {"switch 1.0", switch_volume, 1.0f, 0.0f},
        {"switch 0.5", switch_volume, 0.5f, 0.0f},
        {"switch NaN", switch_volume, nan, 0.0f},
        {"on when off", set_volume_on, 0.0f, ON_VOLUME},
        {"on when on", set_volume_on, ON_VOLUME, ON_VOLUME},
        {"off when on", set_volume_off, ON_VOLUME, 0.0f},
        {"off when off", set_volume_off, 0.0f, 0.0f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        Track track{};
        track.channel = fake::make<FMOD_CHANNEL>();
        track.volume = c.stored;
        c.op(&track);
        // Compared by bits, because == would let -0.0 pass for 0.0.
        EXPECT_TRUE(same_bits(track.volume, c.expected)) << track.volume;
        // Exactly one call in every case, so setting a track to the state it is already in still
        // reaches the channel.
        ASSERT_EQ(fake::calls().size(), 1u);
        EXPECT_EQ(fake::calls()[0].name, "FMOD_Channel_SetVolume");
        EXPECT_EQ(fake::calls()[0].target, track.channel);
        EXPECT_TRUE(same_bits(fake::calls()[0].f, c.expected)) << fake::calls()[0].f;
    }
}

TEST_F(Sound, RefusedVolumeCallKeepsTheStoredValue) {
    Track track{};
    track.channel = fake::make<FMOD_CHANNEL>();
    fake::fail("FMOD_Channel_SetVolume", 0, FMOD_ERR_INVALID_HANDLE);
    // The stored volume follows the request and not the answer. That is why the second switch goes
    // back to zero although the channel accepted neither call.
    switch_volume(&track);
    EXPECT_EQ(track.volume, ON_VOLUME);
    switch_volume(&track);
    EXPECT_EQ(track.volume, 0.0f);
    EXPECT_EQ(fake::calls_named("FMOD_Channel_SetVolume").size(), 2u);
}

TEST_F(Sound, SelectTrackBassSetsAllSevenInOrder) {
    // The index may lie outside the seven lines: 7 and -1 match none of them and silence them all.
    // Choosing the line that already sounds leaves it on.
    struct Case {
        int sounding;  // the line on before the call, -1 for none
        int index;
        int on;  // the line on after, -1 for none
    } cases[] = {{-1, 0, 0}, {-1, 3, 3}, {2, 6, 6}, {3, 3, 3}, {4, 7, -1}, {4, -1, -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.index);
        fake::reset();
        music = MusicBox{};
        for (int j = 0; j < 7; ++j) {
            // A channel of its own for each line, so the target of each call shows which line it
            // was meant for.
            music.bass[j].channel = fake::make<FMOD_CHANNEL>();
            music.bass[j].volume = j == c.sounding ? ON_VOLUME : 0.0f;
        }
        MusicBox before = music;
        select_track_bass(c.index);
        // All seven lines are set every time, including those whose volume stays the same, and the
        // loop below expects them in ascending order.
        ASSERT_EQ(fake::calls().size(), 7u);
        for (int j = 0; j < 7; ++j) {
            float expected = j == c.on ? ON_VOLUME : 0.0f;
            EXPECT_EQ(fake::calls()[j].target, music.bass[j].channel) << j;
            EXPECT_EQ(fake::calls()[j].f, expected) << j;
            EXPECT_EQ(music.bass[j].volume, expected) << j;
        }
        // Only the bass volumes change.
        for (int j = 0; j < 7; ++j) before.bass[j].volume = music.bass[j].volume;
        // The new bass volumes have just been copied into the old record, so any difference that
        // remains is a field the call should have left alone.
        EXPECT_TRUE(same_record(before, music));
    }
}

// ---------------------------------------------------------------------------
// Effect units.

TEST_F(Sound, FilterAttachGoesByTheActiveFlag) {
    // `unit` is a pointer to a member: it picks the field of EffectSet that the two functions of
    // the case must act on, so one body serves both filters.
    struct Case {
        const char *name;
        void (*on)(Track *);
        void (*off)(Track *);
        FMOD_DSP *EffectSet::*unit;
    } cases[] = {
        {"highpass", set_highpass_on, set_highpass_off, &EffectSet::highpass},
        {"lowpass", set_lowpass_on, set_lowpass_off, &EffectSet::lowpass},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        Track track{};
        track.channel = fake::make<FMOD_CHANNEL>();
        // Three separate units, so acting on the wrong one of the track's effects changes the
        // handle in the log.
        track.effects = {fake::make<FMOD_DSP>(), fake::make<FMOD_DSP>(), fake::make<FMOD_DSP>()};
        FMOD_DSP *unit = track.effects.*c.unit;

        c.off(&track);  // not attached: a query and nothing else
        c.on(&track);
        c.on(&track);  // already attached
        c.off(&track);
        c.off(&track);  // already detached

        std::vector<std::string> names;
        for (const fake::Call &call : fake::calls()) {
            names.push_back(call.name);
            // The unit is the argument when it is added to a channel and the target in the other
            // calls, where it is queried or removed.
            EXPECT_EQ(call.name == "FMOD_Channel_AddDSP" ? call.arg : call.target, unit);
        }
        // Each of the five operations begins with a query. Only the second and the fourth find the
        // unit in the other state and go on to add or remove it, which gives 5 + 2 = 7 calls.
        EXPECT_EQ(names, (std::vector<std::string>{"FMOD_DSP_GetActive", "FMOD_DSP_GetActive",
                                                   "FMOD_Channel_AddDSP", "FMOD_DSP_GetActive",
                                                   "FMOD_DSP_GetActive", "FMOD_DSP_Remove",
                                                   "FMOD_DSP_GetActive"}));
        const fake::Call &add = fake::calls()[2];
        EXPECT_EQ(add.target, track.channel);
        EXPECT_EQ(add.extra, nullptr);
        EXPECT_FALSE(fake::active(unit));
    }
}

TEST_F(Sound, UnitActiveOnAnotherTrackStaysThere) {
    Track first{};
    Track second{};
    first.channel = fake::make<FMOD_CHANNEL>();
    second.channel = fake::make<FMOD_CHANNEL>();
    FMOD_DSP *unit = fake::make<FMOD_DSP>();
    UpDspTrack(&first, unit);
    UpDspTrack(&second, unit);
    auto adds = fake::calls_named("FMOD_Channel_AddDSP");
    ASSERT_EQ(adds.size(), 1u);
    EXPECT_EQ(adds[0].target, first.channel);
    // Query, add, query. The active flag says that a unit is attached but not to which channel, so
    // the second track's request ends after its query and the unit stays on the first.
    EXPECT_EQ(fake::calls().size(), 3u);
}

TEST_F(Sound, FilterParametersGoUnchanged) {
    struct Case {
        const char *name;
        void (*set)(FMOD_DSP *, float, float);
    } cases[] = {{"lowpass", SetLowpass}, {"highpass", SetHighpass}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        FMOD_DSP *unit = fake::make<FMOD_DSP>();
        // A very large value and a negative one, so that clamping or scaling on the way would
        // show.
        c.set(unit, 1.0e6f, -3.5f);
        auto sets = fake::calls_named("FMOD_DSP_SetParameter");
        ASSERT_EQ(sets.size(), 2u);
        EXPECT_EQ(sets[0].target, unit);
        EXPECT_EQ(sets[0].i, 0);
        EXPECT_EQ(sets[0].f, 1.0e6f);
        EXPECT_EQ(sets[1].i, 1);
        EXPECT_EQ(sets[1].f, -3.5f);

        // A refused cutoff ends the process before the resonance is sent; a
        // refused resonance ends it too.
        for (size_t refused : {1u, 2u}) {
            // Counts from 1 and serves twice: as the number of the call to refuse and, below, as
            // the number of calls expected in the log.
            SCOPED_TRACE(refused);
            fake::reset();
            fake::fail("FMOD_DSP_SetParameter", static_cast<int>(refused), FMOD_ERR_INVALID_PARAM);
            ChildRun run = run_in_child([&] { c.set(unit, -1.0f, 1.0f); });
            EXPECT_EQ(run.status, 255);
            EXPECT_TRUE(std::regex_match(
                run.out, std::regex("FMOD error 37 in sound\\.cpp:[0-9]+ "
                                    "An invalid parameter was passed to this function\\. \n")))
                << run.out;
            // Builds a list of that many equal names: one when the cutoff is refused, two when the
            // resonance is.
            EXPECT_EQ(run.call_names, std::vector<std::string>(refused, "FMOD_DSP_SetParameter"));
        }
    }
}

TEST_F(Sound, AttachAndDetachFailuresEndTheProcess) {
    struct Case {
        const char *call;
        bool attached_first;
        void (*op)(Track *);
    } cases[] = {
        {"FMOD_DSP_GetActive", false, set_highpass_on},
        {"FMOD_Channel_AddDSP", false, set_lowpass_on},
        {"FMOD_DSP_GetActive", true, set_lowpass_off},
        {"FMOD_DSP_Remove", true, set_highpass_off},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call);
        fake::reset();
        Track track{};
        track.channel = fake::make<FMOD_CHANNEL>();
        track.effects = {fake::make<FMOD_DSP>(), fake::make<FMOD_DSP>(), fake::make<FMOD_DSP>()};
        // Detaching reaches the remove call only if the unit is active. Both filters are attached,
        // so the same preparation serves either off function.
        if (c.attached_first) {
            set_highpass_on(&track);
            set_lowpass_on(&track);
        }
        // Set after the attaching above, so that the refusal meets the operation in the child and
        // not the calls that prepare it.
        fake::fail(c.call, 1, FMOD_ERR_INVALID_HANDLE);
        ChildRun run = run_in_child([&] { c.op(&track); });
        EXPECT_EQ(run.status, 255);
        EXPECT_TRUE(
            std::regex_match(run.out, std::regex("FMOD error 36 in sound\\.cpp:[0-9]+ "
                                                 "An invalid object handle was used\\. \n")))
            << run.out;
        // The refused call is the last in the log, so a failed query is not followed by an attempt
        // to attach or detach.
        EXPECT_EQ(run.call_names.back(), c.call);
    }
}

}  // namespace
