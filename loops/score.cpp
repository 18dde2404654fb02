// The step notation and drum grid of the loops' written music.
#include "score.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "synth.h"

namespace loops {

namespace {

// The tokens are views into `text`, so they last only as long as the caller's string. Newlines and
// tabs separate as well, and a run of separators yields no empty token.
std::vector<std::string_view> split(std::string_view text, char sep_a, char sep_b) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() &&
               (text[i] == sep_a || text[i] == sep_b || text[i] == '\n' || text[i] == '\t'))
            ++i;
        size_t j = i;
        while (j < text.size() &&
               !(text[j] == sep_a || text[j] == sep_b || text[j] == '\n' || text[j] == '\t'))
            ++j;
        if (j > i) out.push_back(text.substr(i, j - i));
        i = j;
    }
    return out;
}

[[noreturn]] void bad(std::string_view what, std::string_view token) {
    throw std::invalid_argument(std::string(what) + " '" + std::string(token) + "'");
}

// How many times a pattern of `beats` repeats to fill the loop.
int repeats_for(double beats, std::string_view text) {
    const double r = kLoopBeats / beats;
    // Zero beats, from a line with no steps, is refused here before the quotient is rounded to an
    // int. In a 16-beat loop a 4-beat pattern gives 4, while a 6-beat one gives 2.67 and throws.
    if (beats <= 0.0 || std::abs(r - std::round(r)) > 1e-9)
        bad("pattern does not divide four bars:", text.substr(0, 40));
    return static_cast<int>(std::round(r));
}

}  // namespace

// Octave 4 starts at 12 * (4 + 1) = 60, so A4 is 60 + 9 = 69. Accidentals may cross the octave:
// Cb4 is 59. The lowest result is 11 (Cb0), which leaves -1 free to mean failure.
int parse_note_name(std::string_view t) {
    static constexpr int kLetter[] = {9, 11, 0, 2, 4, 5, 7};  // A B C D E F G
    if (t.size() < 2 || t[0] < 'A' || t[0] > 'G') return -1;
    int pc = kLetter[t[0] - 'A'];
    size_t i = 1;
    if (t[i] == '#') {
        ++pc;
        ++i;
    } else if (t[i] == 'b') {
        --pc;
        ++i;
    }
    // The length test comes first: for "C#" it fails before the missing octave digit is read.
    if (i + 1 != t.size() || t[i] < '0' || t[i] > '8') return -1;
    return 12 * (t[i] - '0' + 1) + pc;
}

// One pass of the line is built in `once`, then copied for each repeat. Bar marks vanish in split,
// so a hold may cross a bar, but not reach back from the first step into the previous repeat.
std::vector<Note> parse_line(std::string_view text, double step_beats, const Voicings &chords) {
    std::vector<Note> once;
    size_t struck_from = 0;  // first note of the last step that struck
    bool holding = false;    // may '-' extend the last strike?
    int steps = 0;
    for (std::string_view tok : split(text, ' ', '|')) {
        const double at = steps * step_beats;
        ++steps;
        if (tok == ".") {
            holding = false;
            continue;
        }
        if (tok == "-") {
            if (!holding) bad("hold without a note before it:", tok);
            // A chord's notes lengthen together: "Am7 - - -" at one beat a step gives each of them
            // 4 beats.
            for (size_t k = struck_from; k < once.size(); ++k) once[k].length += step_beats;
            continue;
        }
        float vel = 0.8f;
        // The mark belongs to the whole token, so it goes after the last note of a "+" group;
        // inside one it fails as a note name.
        if (tok.back() == '!' || tok.back() == '?') {
            vel = tok.back() == '!' ? 1.0f : 0.5f;
            tok.remove_suffix(1);
        }
        struck_from = once.size();
        holding = true;
        // The voicing table is asked first, so a chord name wins over a note spelled the same.
        if (auto c = chords.find(tok); c != chords.end()) {
            for (int m : c->second) once.push_back({at, step_beats, m, vel});
            continue;
        }
        for (std::string_view part : split(tok, '+', '+')) {
            const int m = parse_note_name(part);
            if (m < 0) bad("not a note or chord:", part);
            once.push_back({at, step_beats, m, vel});
        }
    }
    const double beats = steps * step_beats;
    const int reps = repeats_for(beats, text);
    std::vector<Note> out;
    for (int r = 0; r < reps; ++r)
        for (Note n : once) {
            n.start += r * beats;
            out.push_back(n);
        }
    return out;
}

std::vector<Hit> parse_grid(std::string_view grid) {
    std::vector<Hit> once;
    int steps = 0;
    for (char c : grid) {
        if (c == ' ' || c == '|' || c == '\n') continue;
        const double at = steps * 0.25;
        ++steps;
        switch (c) {
        case 'X': once.push_back({at, 1.0f}); break;
        case 'x': once.push_back({at, 0.72f}); break;
        case 'g': once.push_back({at, 0.3f}); break;
        case '.': break;
        default: bad("not a drum step:", std::string_view(&c, 1));
        }
    }
    const double beats = steps * 0.25;
    const int reps = repeats_for(beats, grid);
    std::vector<Hit> out;
    for (int r = 0; r < reps; ++r)
        for (Hit h : once) out.push_back({h.start + r * beats, h.velocity});
    return out;
}

void let_ring(std::vector<Note> &notes, double max_beats) {
    for (Note &n : notes) {
        // The nearest later onset, round the loop; notes struck together share one.
        double gap = kLoopBeats;
        for (const Note &m : notes) {
            double d = m.start - n.start;
            // Starts that are earlier or simultaneous, the note's own included, count as a lap
            // later. In a 16-beat loop, from beat 14 to an onset at 0 is -14 + 16 = 2 beats.
            if (d <= 1e-9) d += kLoopBeats;
            gap = std::min(gap, d);
        }
        n.length = std::max(n.length, std::min(gap, max_beats));
    }
}

// A note that spans several turns comes out once in each. Starts land within the loop, though a
// length may still run past its end.
std::vector<Note> in_turn(const std::vector<Note> &notes, Turn turn) {
    std::vector<Note> out;
    // Reducing `from` finds the first turn of the loop: from 12, every 8 gives turns at 4 and 12.
    for (double at = std::fmod(turn.from, turn.every); at < kLoopBeats - 1e-9; at += turn.every)
        for (const Note &n : notes) {
            // Round the loop, the note's start as near the turn as it comes.
            for (const double lap : {-kLoopBeats, 0.0, kLoopBeats}) {
                const double start = n.start + lap, end = start + n.length;
                // The tolerance keeps a note that merely touches the turn's edge from leaving a
                // sliver.
                if (end <= at + 1e-9 || start >= at + turn.beats - 1e-9) continue;
                // A note held into the turn is struck as it begins.
                Note kept = n;
                kept.start = std::max(start, at);
                kept.length = std::min(end, at + turn.beats) - kept.start;
                kept.start = std::fmod(kept.start + kLoopBeats, kLoopBeats);
                out.push_back(kept);
            }
        }
    // The order matters beyond tidiness: render_organ draws from one random generator note by
    // note.
    std::sort(out.begin(), out.end(), [](const Note &a, const Note &b) {
        return a.start != b.start ? a.start < b.start : a.midi < b.midi;
    });
    return out;
}

double longest_rest(const std::vector<Note> &notes) {
    if (notes.empty()) return kLoopBeats;
    // Sounding spans, sorted, merged round the loop.
    std::vector<std::pair<double, double>> spans;
    spans.reserve(notes.size());
    for (const Note &n : notes) spans.emplace_back(n.start, n.start + n.length);
    std::sort(spans.begin(), spans.end());
    double longest = 0.0, reach = spans.front().second;
    for (size_t i = 1; i < spans.size(); ++i) {
        longest = std::max(longest, spans[i].first - reach);
        // The furthest end so far is kept, since a long note can outlast ones struck after it.
        reach = std::max(reach, spans[i].second);
    }
    // The rest across the seam: spans 2..4 and 8..10 in a 16-beat loop leave 2 + 16 - 10 = 8
    // beats, more than the 4 between them.
    return std::max(longest, spans.front().first + kLoopBeats - reach);
}

Turn turn_taken(const std::vector<Note> &notes, Turn turn, double longest_rest_beats) {
    const double kept = longest_rest(in_turn(notes, turn));
    if (kept <= longest_rest_beats) return turn;
    Turn other = turn;
    other.from += 0.5 * turn.every;
    // A tie keeps the turn asked for. Callers must close the part with the turn returned here, or
    // the gain would cut the notes chosen.
    return longest_rest(in_turn(notes, other)) < kept ? other : turn;
}

void close_turn(Stereo &part, Turn turn, double lead_beats, double fade_s) {
    constexpr double kOpenS = 0.005;
    const double open_beats = kOpenS * kBpm / 60.0, fade_beats = fade_s * kBpm / 60.0;
    // Measured from the early opening, so the fade reaches zero just as the turn ends: lead 0.1,
    // turn 4 and fade 0.5 beats hold full level until 3.6 and are silent from 4.1.
    const double sounding = lead_beats + turn.beats - fade_beats;
    for (size_t i = 0; i < part.frames(); ++i) {
        const double beat = static_cast<double>(i % kLoopFrames) / kFramesPerBeat;
        // Beats since the part opened for its latest turn.
        const double t = std::fmod(beat - turn.from + lead_beats + 2.0 * kLoopBeats, turn.every);
        float g = 0.0f;
        if (t < open_beats)
            g = static_cast<float>(t / open_beats);
        else if (t < sounding)
            g = 1.0f;
        else if (t < sounding + fade_beats)
            g = static_cast<float>(0.5 + 0.5 * std::cos(kPi * (t - sounding) / fade_beats));
        part.l[i] *= g;
        part.r[i] *= g;
    }
}

void require_pentatonic(const std::vector<Note> &notes, std::string_view line_name) {
    for (const Note &n : notes) {
        // Only the pitch class counts, so any octave passes. The first stray note throws, which
        // main reports before ending the run.
        switch (n.midi % 12) {
        case 9:
        case 0:
        case 2:
        case 4:
        case 7: break;
        default: bad("note outside A minor pentatonic in", line_name);
        }
    }
}

}  // namespace loops
