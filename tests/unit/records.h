// records.h - music records compared field by field for the unit tests: the
// handles, and the volumes to the bit (ON_VOLUME's pattern is what the
// channel is given; 0.0f and -0.0f differ).  A failure names the first field
// that differs.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>

#include "sound.h"

// Every field of the records is compared below; a new one must be added there.
static_assert(sizeof(EffectSet) == 3 * sizeof(void *));
static_assert(sizeof(Track) == sizeof(EffectSet) + 3 * sizeof(void *));  // volume padded
static_assert(sizeof(MusicBox) == 6 * sizeof(void *) + 36 * sizeof(Track));

inline bool same_bits(float a, float b) {
    return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
}

// The first field of two tracks that differs, or nullptr.
inline const char *track_difference(const Track &a, const Track &b) {
    if (a.sound_handle != b.sound_handle) return "sound_handle";
    if (!same_bits(a.volume, b.volume)) return "volume";
    if (a.channel != b.channel) return "channel";
    if (a.effects.highpass != b.effects.highpass) return "effects.highpass";
    if (a.effects.lowpass != b.effects.lowpass) return "effects.lowpass";
    if (a.effects.compressor != b.effects.compressor) return "effects.compressor";
    return nullptr;
}

inline ::testing::AssertionResult same_record(const MusicBox &a, const MusicBox &b) {
    const auto differs = [](const std::string &field) {
        return ::testing::AssertionFailure() << "the records differ in " << field;
    };
    if (a.flute_group != b.flute_group) return differs("flute_group");
    if (a.delay_group != b.delay_group) return differs("delay_group");
    if (a.organ_group != b.organ_group) return differs("organ_group");
    if (a.shamisen_group != b.shamisen_group) return differs("shamisen_group");
    if (a.tune_group != b.tune_group) return differs("tune_group");
    if (a.main_compressor != b.main_compressor) return differs("main_compressor");
    if (const char *field = track_difference(a.beat, b.beat)) {
        return differs(std::string("beat.") + field);
    }
    const struct {
        const char *name;
        Track (MusicBox::*tracks)[7];
    } families[] = {{"bass", &MusicBox::bass},
                    {"flute", &MusicBox::flute},
                    {"delay", &MusicBox::delay},
                    {"organ", &MusicBox::organ},
                    {"shamisen", &MusicBox::shamisen}};
    for (const auto &family : families) {
        for (int i = 0; i < 7; ++i) {
            if (const char *field =
                    track_difference((a.*family.tracks)[i], (b.*family.tracks)[i])) {
                return differs(std::string(family.name) + "[" + std::to_string(i) + "]." + field);
            }
        }
    }
    return ::testing::AssertionSuccess();
}
