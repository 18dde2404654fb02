// Tests of the keyboard controller against the recording double: every
// mapped key reaches its own loop with one operation, modifiers change
// nothing, and unmapped keys do nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "capture.h"
#include "controller.h"
#include "fake_fmod.h"
#include "records.h"
#include "sound.h"

namespace {

// The zeroed event leaves every field not set here at 0. By default only the key symbol differs
// between events, which lets a test vary one field at a time.
SDL_Event key_event(SDLKey sym, SDLMod mod = KMOD_NONE, Uint8 scancode = 0, Uint16 unicode = 0) {
    SDL_Event event{};
    event.type = SDL_KEYDOWN;
    event.key.type = SDL_KEYDOWN;
    event.key.state = SDL_PRESSED;
    event.key.keysym.sym = sym;
    event.key.keysym.mod = mod;
    event.key.keysym.scancode = scancode;
    event.key.keysym.unicode = unicode;
    return event;
}

// Loads the music through the double, keeps main's copy as the controller's
// record, and maps every channel to the file stem it plays.
class Keys : public ::testing::Test {
protected:
    // The recording and the two globals outlive a test, so they are cleared before loading. The
    // load runs inside capture_fd to keep whatever it prints out of the test output. The recorded
    // calls are then replayed to learn which channel plays which file.
    void SetUp() override {
        fake::reset();
        music = MusicBox{};
        current_music = nullptr;
        capture_fd(1, [&] {
            init_sound_system();
            copy = init_and_play_music();
        });
        // The link takes two steps: creating a stream ties a sound to its path, and playing that
        // sound ties a channel to the sound. A single pass is enough because a sound is created
        // before it is played.
        std::map<const void *, std::string> stem_of_sound;
        for (const fake::Call &call : fake::calls()) {
            if (call.name == "FMOD_System_CreateStream") {
                // The 5 stands for the slash plus a four-character ending. For "x/flute1.ogg" the
                // size is 12 and the slash is at 1, so 12 - 1 - 5 = 6 characters from position 2
                // give "flute1".
                std::string path = call.text;
                stem_of_sound[call.out] =
                    path.substr(path.rfind('/') + 1, path.size() - path.rfind('/') - 5);
            } else if (call.name == "FMOD_System_PlaySound") {
                stem_of_channel[call.out] = stem_of_sound[call.arg];
            }
        }
        set_music(&copy);
        // Calls before this index belong to the load. Tests that look at one press at a time move
        // the mark forward before each press.
        loaded_calls = fake::calls().size();
    }

    // The volume calls the presses since load made, as "stem=volume".
    std::vector<std::string> volume_calls() const {
        std::vector<std::string> out;
        for (size_t i = loaded_calls; i < fake::calls().size(); ++i) {
            const fake::Call &call = fake::calls()[i];
            // Any level other than exactly ON_VOLUME reads as "=off". A call of another kind
            // appears under its own name, so an unexpected operation also breaks a comparison.
            // at() throws for a channel that the load never played.
            out.push_back(call.name == "FMOD_Channel_SetVolume"
                              ? stem_of_channel.at(call.target) +
                                    (call.f == ON_VOLUME ? "=on" : "=off")
                              : call.name);
        }
        return out;
    }

    MusicBox copy{};
    std::map<const void *, std::string> stem_of_channel;
    size_t loaded_calls = 0;
};

// The map as the music box's players know it: key symbol to loop.
struct Row {
    // An int, so that rows can mix character literals and plain numbers; it is cast to SDLKey when
    // the event is built.
    int sym;
    const char *stem;
};
const Row instrument_rows[] = {
    {'a', "delay1"},    {'z', "delay2"},    {'e', "delay3"},    {'r', "delay4"},
    {'t', "delay5"},    {'y', "delay6"},    {'u', "delay7"},    {'q', "flute1"},
    {'s', "flute2"},    {'d', "flute3"},    {'f', "flute4"},    {'g', "flute5"},
    {'h', "flute6"},    {'j', "flute7"},    {'w', "organ1"},    {'x', "organ2"},
    {'c', "organ3"},    {'v', "organ4"},    {'b', "organ5"},    {'n', "organ6"},
    {44, "organ7"},     {'i', "shamisen1"}, {'o', "shamisen2"}, {'p', "shamisen3"},
    {'k', "shamisen4"}, {'l', "shamisen5"}, {'m', "shamisen6"}, {58, "shamisen7"},
};

// Each key is pressed twice, on then off, and each press must add exactly one call. Every row
// therefore starts with its loop off and leaves it off for the closing comparison.
TEST_F(Keys, EachInstrumentKeyTogglesItsOwnLoopInMainsCopy) {
    std::set<std::string> reached;
    for (const Row &row : instrument_rows) {
        SCOPED_TRACE(row.stem);
        SDL_Event event = key_event(static_cast<SDLKey>(row.sym));
        MusicBox module_before = music;
        size_t before = fake::calls().size();
        key_down_event(&event);
        ASSERT_EQ(fake::calls().size(), before + 1);
        // Taken by value, because the second press adds to the recording and this call's target is
        // still needed for comparison afterwards.
        const fake::Call call = fake::calls().back();
        ASSERT_EQ(call.name, "FMOD_Channel_SetVolume");
        EXPECT_EQ(stem_of_channel[call.target], row.stem);
        EXPECT_EQ(call.f, ON_VOLUME);
        reached.insert(stem_of_channel[call.target]);
        // The change is stored in main's copy; the module's record is untouched.
        EXPECT_TRUE(same_record(module_before, music));

        key_down_event(&event);
        ASSERT_EQ(fake::calls().size(), before + 2);
        EXPECT_EQ(fake::calls().back().target, call.target);
        EXPECT_EQ(fake::calls().back().f, 0.0f);
    }
    // One entry per row, so no two rows lead to the same loop.
    EXPECT_EQ(reached.size(), 28u);
    // The presses came in pairs and left the module's record alone, so the two records must match
    // again as they did after the load.
    EXPECT_TRUE(same_record(copy, music)) << "every loop back off";
}

// The repeated F3 at the end shows that choosing the line already playing sends the same seven
// calls again and keeps it on, unlike an instrument key, which toggles.
TEST_F(Keys, FunctionKeysChooseTheBassLineInTheModuleRecord) {
    struct Case {
        SDLKey sym;
        int line;  // 1..7
    } cases[] = {{SDLK_F1, 1}, {SDLK_F2, 2}, {SDLK_F3, 3}, {SDLK_F4, 4}, {SDLK_F5, 5},
                 {SDLK_F6, 6}, {SDLK_F7, 7}, {SDLK_F3, 3}, {SDLK_F3, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        loaded_calls = fake::calls().size();
        SDL_Event event = key_event(c.sym);
        key_down_event(&event);
        std::vector<std::string> expected;
        // The order counts too: the calls must run from basse1 to basse7. For F3 only the third
        // entry is "=on".
        for (int j = 1; j <= 7; ++j)
            expected.push_back("basse" + std::to_string(j) + (j == c.line ? "=on" : "=off"));
        EXPECT_EQ(volume_calls(), expected);
        for (int j = 0; j < 7; ++j) {
            EXPECT_EQ(music.bass[j].volume, j + 1 == c.line ? ON_VOLUME : 0.0f);
            EXPECT_EQ(copy.bass[j].volume, 0.0f) << "main's copy keeps its load values";
        }
    }
}

// All four variants carry the same symbol, so the presses must alternate on, off, on, off. A
// variant that was ignored or sent to another loop would break the sequence.
TEST_F(Keys, ModifiersScanCodeAndCharacterChangeNothing) {
    const SDL_Event variants[] = {
        key_event(SDLK_a),
        key_event(SDLK_a, KMOD_LSHIFT, 24, 'A'),
        key_event(SDLK_a, KMOD_CAPS, 38, 'A'),
        key_event(SDLK_a, static_cast<SDLMod>(KMOD_RCTRL | KMOD_LALT | KMOD_NUM), 99, 1),
    };
    bool on = false;
    for (SDL_Event event : variants) {
        loaded_calls = fake::calls().size();
        key_down_event(&event);
        on = !on;
        EXPECT_EQ(volume_calls(), std::vector<std::string>{on ? "delay1=on" : "delay1=off"});
    }
}

TEST_F(Keys, UnmappedKeysDoNothing) {
    std::vector<int> syms = {SDLK_SEMICOLON, SDLK_EXCLAIM,   SDLK_SPACE, SDLK_ESCAPE, SDLK_UP,
                             SDLK_DOWN,      SDLK_LEFT,      SDLK_RIGHT, SDLK_RETURN, SDLK_LSHIFT,
                             SDLK_CAPSLOCK,  SDLK_BACKSPACE, 0,          43,          289,
                             SDLK_UNDO};
    for (int digit = '0'; digit <= '9'; ++digit) syms.push_back(digit);
    // Starts just after F7, the last function key that has a bass line.
    for (int sym = SDLK_F8; sym <= SDLK_F15; ++sym) syms.push_back(sym);
    for (int sym = SDLK_KP0; sym <= SDLK_KP_EQUALS; ++sym) syms.push_back(sym);
    MusicBox copy_before = copy;
    MusicBox module_before = music;
    for (int sym : syms) {
        SDL_Event event = key_event(static_cast<SDLKey>(sym));
        key_down_event(&event);
        // The mark stays where the load left it, so the total must not grow over the whole list;
        // the symbol is printed to identify a key that does act.
        EXPECT_EQ(fake::calls().size(), loaded_calls) << sym;
    }
    EXPECT_TRUE(same_record(copy_before, copy));
    EXPECT_TRUE(same_record(module_before, music));
}

// Only the instrument keys depend on current_music. The bass keys work on the module's record and
// still make their seven calls without it.
TEST_F(Keys, InstrumentKeyWithoutARecordIsIgnored) {
    current_music = nullptr;
    SDL_Event flute = key_event(SDLK_q);
    key_down_event(&flute);
    EXPECT_EQ(volume_calls(), std::vector<std::string>{});
    SDL_Event bass = key_event(SDLK_F2);
    key_down_event(&bass);
    EXPECT_EQ(volume_calls().size(), 7u);
}

// The table that a key chart is drawn from names the loop each key plays.
TEST_F(Keys, ChartTableMatchesWhatTheKeysPlay) {
    // 28 instrument keys plus 7 bass keys.
    ASSERT_EQ(key_map_size, 35);
    std::set<int> syms;
    for (const KeyBinding &binding : key_map) {
        SCOPED_TRACE(binding.label);
        // insert reports false for a symbol already seen, so each key may have only one binding.
        EXPECT_TRUE(syms.insert(binding.sym).second);
        // Addresses are compared, so the lookup must return this very table entry and not merely
        // an equal one.
        EXPECT_EQ(find_key_binding(binding.sym), &binding);
        loaded_calls = fake::calls().size();
        SDL_Event event = key_event(binding.sym);
        key_down_event(&event);
        std::vector<std::string> calls = volume_calls();
        std::string on = std::string(binding.stem) + "=on";
        // Each instrument key is pressed once from the silent state after loading, so its only
        // call is "=on". A bass key also sends six "=off" calls, which this count passes over.
        EXPECT_EQ(std::count(calls.begin(), calls.end(), on), 1) << binding.stem;
        if (binding.action == KeyAction::switch_volume) {
            EXPECT_EQ(calls.size(), 1u);
            // Stops the test on a longer label, since comparing just its first character with the
            // symbol would then prove little.
            ASSERT_EQ(binding.label[1], '\0');
            EXPECT_EQ(binding.label[0], binding.sym);
        } else {
            EXPECT_EQ(calls.size(), 7u);
            // The label follows from the distance to F1: for SDLK_F3 it is 2 + 1, giving "F3".
            EXPECT_EQ(std::string(binding.label), "F" + std::to_string(binding.sym - SDLK_F1 + 1));
        }
    }
}

}  // namespace
