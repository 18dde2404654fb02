// The loops' written music: a compact step notation for melodic lines and
// chords, a drum-machine grid, and the key every line must keep to.
//
// A line is a list of whitespace-separated tokens, one per step of a fixed
// length (a sixteenth, an eighth...). '|' marks bars for the reader and takes
// no step. A token is
//   A3, C#4, Eb2     a note (octave 4 holds middle C, A4 is 440 Hz);
//   A3!  A3?         the same, accented or soft;
//   A2+E3+G3         notes struck together;
//   Am7              a chord name that the line's own voicing table defines;
//   -                holds what the previous step struck one step longer;
//   .                a rest.
// A line shorter than four bars repeats to fill them, if it divides them.
//
// A drum grid is one character per sixteenth: 'X' accent, 'x' hit, 'g' ghost,
// '.' nothing; spaces and '|' are for the reader.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "synth.h"

namespace loops {

struct Note {
    double start;    // beats from the loop's start
    double length;   // beats
    int midi;        // MIDI note number, 69 = A4
    float velocity;  // 0..1
};

using Voicings = std::map<std::string, std::vector<int>, std::less<>>;

// Parses a line (see above). Throws std::invalid_argument naming the bad
// token, or when the line does not fill four bars.
std::vector<Note> parse_line(std::string_view text, double step_beats, const Voicings &chords = {});

// Parses a single note name such as "C#4"; returns -1 when it is not one.
int parse_note_name(std::string_view token);

struct Hit {
    double start;    // beats from the loop's start
    float velocity;  // 0..1
};

// Parses a drum grid (see above); throws std::invalid_argument on a stray
// character or a grid that does not fill whole bars.
std::vector<Hit> parse_grid(std::string_view grid);

// Plucked and struck lines: lets each note ring on to the next onset of the
// line (round the loop for the last), but no longer than `max_beats`;
// a written length beyond that is kept.
void let_ring(std::vector<Note> &notes, double max_beats);

// Where in the loop a part plays: from `from` beats for `beats`, and again
// every `every` beats (which divides the loop), round the loop; the rest of
// the loop the part leaves to the others.
struct Turn {
    double from, beats, every = kLoopBeats;
};

// The notes that sound within the turn, each stopped where the turn ends; a
// note held into the turn is struck as it begins.
std::vector<Note> in_turn(const std::vector<Note> &notes, Turn turn);

// The turn a line plays in: `turn`, or, when that would leave the line a
// rest longer than `longest_rest` beats somewhere, the same turn moved on by
// half its repeat (the other half of each repeat), if that leaves the
// shorter longest rest.
Turn turn_taken(const std::vector<Note> &notes, Turn turn, double longest_rest);

// Ends every sound of a rendered part with its turn: its notes, echoes,
// room and releases fade out over the last `fade_s` of the turn, and the
// part is silent until `lead_beats` before its next turn, where it opens
// again over a few milliseconds (a note struck early, so that it speaks on
// the beat, keeps its start). Frames past the loop's end are the loop's
// start again.
void close_turn(Stereo &part, Turn turn, double lead_beats, double fade_s);

// The longest stretch, in beats, in which none of the notes sounds, round
// the loop.
double longest_rest(const std::vector<Note> &notes);

// Throws std::invalid_argument when a note leaves A minor pentatonic
// (A C D E G): the melodic loops must sit with one another in any mix.
void require_pentatonic(const std::vector<Note> &notes, std::string_view line_name);

}  // namespace loops
