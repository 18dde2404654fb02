// Harmony as heard: every pitched loop keeps to A natural minor, and no loop,
// alone or beside another, holds notes that clash. Measured on the files the
// build wrote, from their audio: tonal partials, and the notes they make by
// harmonic summation (analysis.h). Every test prints the figures it judges.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "analysis.h"

namespace {

// Reduces each pitched loop's WAV file to a key share and the notes heard in each frame, then
// holds those figures to limits. SetUpTestSuite() fills a map that the tests only read, through
// heard(), so tests run in one process share a single analysis. A loop that gave no samples stays
// out of the map and fails the test that asks for it. read_wav() returns no rate, so the files are
// taken to be at this one.
constexpr int kRate = 44100;

// What is kept of a loop once its samples and partials are dropped. The default share of 0 is
// under the key test's limit.
struct Heard {
    double key_share = 0.0;
    analysis::NoteFrames notes;
};

std::vector<std::string> family(const char *stem) {
    std::vector<std::string> v;
    for (int i = 1; i <= 7; ++i) v.push_back(stem + std::to_string(i));
    return v;
}

const std::vector<std::string> kBasses = family("basse");
const std::vector<std::string> kInstruments = [] {
    std::vector<std::string> v;
    for (const char *stem : {"delay", "flute", "organ", "shamisen"})
        for (const std::string &n : family(stem)) v.push_back(n);
    return v;
}();

class Harmony : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::vector<std::string> names = kBasses;
        names.insert(names.end(), kInstruments.begin(), kInstruments.end());
        for (const std::string &name : names) {
            const std::vector<float> inter =
                analysis::read_wav(std::string(LOOPS_DIR) + "/" + name + ".wav");
            std::vector<float> mono;
            // Samples alternate left and right. Testing i + 1 ends the loop at once on an empty
            // read, where size() - 1 would wrap round to a huge number.
            for (size_t i = 0; i + 1 < inter.size(); i += 2)
                mono.push_back(0.5f * (inter[i] + inter[i + 1]));
            // Nothing is reported here: heard() names the loop in whichever test needs it.
            if (mono.empty()) continue;
            const auto partials = analysis::partials(mono, kRate);
            heard_[name] = {analysis::key_share(partials), analysis::notes_heard(partials, kRate)};
        }
    }
    // Uses find(), since operator[] would insert an empty entry for a missing loop. ADD_FAILURE()
    // does not end the test, so the remaining loops are still judged, and the static none outlives
    // the call that returns a reference to it.
    static const Heard &heard(const std::string &name) {
        static const Heard none;
        const auto it = heard_.find(name);
        if (it == heard_.end()) {
            ADD_FAILURE() << name << ".wav could not be read";
            return none;
        }
        return it->second;
    }
    static inline std::map<std::string, Heard> heard_;
};

TEST_F(Harmony, EveryPitchedLoopKeepsToANaturalMinor) {
    std::vector<std::string> names = kBasses;
    names.insert(names.end(), kInstruments.begin(), kInstruments.end());
    for (const std::string &name : names) {
        const double share = heard(name).key_share;
        std::printf("%s: %.1f %% of its tonal energy in A natural minor\n", name.c_str(),
                    100.0 * share);
        EXPECT_GE(share, 0.95) << name;
    }
}

TEST_F(Harmony, NoLoopHoldsNotesThatClash) {
    std::vector<std::string> names = kBasses;
    names.insert(names.end(), kInstruments.begin(), kInstruments.end());
    for (const std::string &name : names) {
        // With the default arguments, only clashes held 0.1 s or longer between notes within 10 dB
        // of each other add to the sum.
        const double s = analysis::clash_seconds(heard(name).notes, kRate);
        std::printf("%s: clashes held %.1f s of 10\n", name.c_str(), s);
        EXPECT_LE(s, 1.0) << name;
    }
}

// The lists are held by reference because the pair loop compares their addresses; with copies the
// addresses would always differ, and each loop would also be paired with itself.
struct PairCase {
    const char *what;
    const std::vector<std::string> &a, &b;
    double most_s;
};

TEST_F(Harmony, NoTwoLoopsHoldNotesThatClash) {
    const PairCase cases[] = {{"bass x instrument", kBasses, kInstruments, 1.0},
                              {"instrument x instrument", kInstruments, kInstruments, 3.0}};
    for (const PairCase &c : cases) {
        int pairs = 0, holding = 0;
        double worst = 0.0;
        std::string worst_pair;
        // When both sides are the same list, j starts after i, so each pair is measured once: 28
        // instruments make 28 * 27 / 2 = 378 pairs, and 7 basses against 28 instruments make 196.
        for (size_t i = 0; i < c.a.size(); ++i)
            for (size_t j = &c.a == &c.b ? i + 1 : 0; j < c.b.size(); ++j) {
                const double s =
                    analysis::clash_seconds(heard(c.a[i]).notes, heard(c.b[j]).notes, kRate);
                ++pairs;
                // Counts a pair with any clash at all, even one within the limit.
                holding += s > 0.0;
                if (s > worst) {
                    worst = s;
                    worst_pair = c.a[i] + " and " + c.b[j];
                }
                EXPECT_LE(s, c.most_s) << c.a[i] << " and " << c.b[j];
                if (s > c.most_s)
                    std::printf("  %s and %s: %.1f s\n", c.a[i].c_str(), c.b[j].c_str(), s);
            }
        std::printf("%s: %d of %d pairs hold a clash; the worst, %s, %.1f s of 10\n", c.what,
                    holding, pairs, worst_pair.empty() ? "none" : worst_pair.c_str(), worst);
    }
}

}  // namespace
