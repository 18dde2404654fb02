// The loop generator's instruments. Each render_* call returns one loop
// rendered into a render_buffer (four bars plus the tail that is folded back
// onto the start); `which` picks one of the seven lines, 0..6.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "score.h"
#include "synth.h"

namespace loops {

constexpr int kLinesPerInstrument = 7;

Stereo render_beat();
Stereo render_bass(int which);
Stereo render_delay(int which);
Stereo render_flute(int which);
Stereo render_organ(int which);
Stereo render_shamisen(int which);

// One note of a line's instrument alone, struck at the start at full
// velocity and held a bar: the organ through its rotary speaker, the delay's
// voice dry, without its echo.
Stereo organ_tone(int which, int midi);
Stereo delay_tone(int which, int midi);

// The notes the melodic lines play, as written (the bass's already cut to
// the part's gate, the shamisens' let ring), within their turns, for
// measuring them in the rendered loops.
std::vector<Note> bass_notes(int which);
std::vector<Note> flute_notes(int which);
std::vector<Note> shamisen_notes(int which);

// The instruments trade half bars: the delays and shamisens call at the
// start of each bar, the flutes and organs answer at the start of its second
// half, each for a beat and a half (the delays, whose echoes carry their
// figures, a beat and a quarter), and between the calls and the answers the
// beat and the bass are heard alone, so that with every loop on the beat
// carries the mix. A line that has too little to say in its family's turns
// plays in the other half of the bar instead: no loop rests longer than
// about 1.7 s, so a loop brought in is heard within about a second. Every
// sound of a part, its echoes and its room with it, ends with its turn
// (close_turn): the part opens kTurnLead beats before a turn for the notes
// struck early, and fades out over the last kTurnFade seconds of it.
// (BS.1770 loudness leaves out what is 10 LU under the rest: a loop that is
// silent between its turns is as loud alone as if it played throughout,
// and adds under half of that to a mix.)
constexpr Turn kDelayTurn{0.0, 1.25, 4.0}, kFluteTurn{2.0, 1.5, 4.0}, kShamisenTurn{0.0, 1.5, 4.0},
    kOrganTurn{2.0, 1.5, 4.0};
constexpr double kTurnLead = 0.1, kTurnFade = 0.25;

// The rest a line takes between its turns when it plays in each of them
// from start to end: a line that rests longer in its family's turns tries
// the other half of the bar.
constexpr double rest_between(Turn turn) {
    return turn.every - turn.beats;
}

// The rooms the parts are heard in: the flutes nearly dry, so they stay
// flutes; the kit's snare and hats a little wetter.
constexpr Room kFluteRoom{0.06f, 0.5f, 0.4f};
constexpr Room kShamisenRoom{0.06f, 0.4f, 0.45f};
constexpr Room kKitRoom{0.3f, 0.35f, 0.5f};

// The frame on which something `beats` into the loop starts.
inline size_t frame_at(double beats) {
    return static_cast<size_t>(std::lround(beats_to_frames(beats)));
}

}  // namespace loops
