// The set of 36 loops and the finishing step: fold, level, limit.
#include "loopset.h"

#include <algorithm>
#include <cmath>

#include "instruments.h"

namespace loops {

namespace {

// Beat and bass carry the groove and sit at the top of the level range;
// the instruments above them sit lower so that several together stay clear.
constexpr double kGrooveDb = -19.0;
constexpr double kInstrumentDb = -22.0;

Stereo beat_of(int) { return render_beat(); }

struct Levels {
  double rms;  // over both channels
  float peak;
};

Levels levels_of(const Stereo& s) {
  double sum = 0.0;
  float peak = 0.0f;
  for (size_t i = 0; i < s.frames(); ++i) {
    sum += double(s.l[i]) * s.l[i] + double(s.r[i]) * s.r[i];
    peak = std::max(peak, std::max(std::abs(s.l[i]), std::abs(s.r[i])));
  }
  return {std::sqrt(sum / (2.0 * static_cast<double>(s.frames()))), peak};
}

// Leaves |x| below the knee alone and bends what is above it smoothly
// towards the ceiling, which it never reaches.
float soft_limit(float x, float knee, float ceiling) {
  const float a = std::abs(x);
  if (a <= knee) return x;
  const float room = ceiling - knee;
  const float y = knee + room * std::tanh((a - knee) / room);
  return x < 0.0f ? -y : y;
}

}  // namespace

const std::vector<LoopSpec>& loop_set() {
  static const std::vector<LoopSpec> set = [] {
    std::vector<LoopSpec> s;
    s.push_back({"beat.wav", kGrooveDb, beat_of, 0});
    struct Family {
      const char* stem;
      double db;
      Stereo (*render)(int);
    };
    const Family families[] = {{"basse", kGrooveDb, render_bass},
                               {"delay", kInstrumentDb, render_delay},
                               {"flute", kInstrumentDb, render_flute},
                               {"organ", kInstrumentDb, render_organ},
                               {"shamisen", kInstrumentDb, render_shamisen}};
    for (const Family& f : families)
      for (int i = 0; i < kLinesPerInstrument; ++i)
        s.push_back({std::string(f.stem) + std::to_string(i + 1) + ".wav", f.db, f.render, i});
    return s;
  }();
  return set;
}

void finish(Stereo& loop, double rms_db) {
  const float ceiling = db_to_gain(kPeakDb);
  const float knee = 0.7f * ceiling;
  const double target = db_to_gain(rms_db);
  // Each pass levels the loop and limits what that pushes over the ceiling;
  // limiting lowers the RMS a little, which the next pass makes up. The last
  // step is always a limit, so the ceiling holds even if this has not settled.
  for (int pass = 0; pass < 6; ++pass) {
    const Levels lv = levels_of(loop);
    if (lv.rms <= 0.0) return;
    const float g = static_cast<float>(target / lv.rms);
    const bool limit = lv.peak * g > ceiling;
    for (size_t i = 0; i < loop.frames(); ++i) {
      loop.l[i] *= g;
      loop.r[i] *= g;
      if (limit) {
        loop.l[i] = soft_limit(loop.l[i], knee, ceiling);
        loop.r[i] = soft_limit(loop.r[i], knee, ceiling);
      }
    }
    if (!limit) return;
  }
}

Stereo make_loop(const LoopSpec& spec) {
  Stereo rendered = spec.render(spec.which);
  Stereo loop = fold(rendered);
  finish(loop, spec.rms_db);
  return loop;
}

std::vector<int16_t> to_pcm16(const Stereo& loop) {
  const auto q = [](float x) {
    const float y = std::clamp(x, -1.0f, 1.0f) * 32767.0f;
    return static_cast<int16_t>(y >= 0.0f ? y + 0.5f : y - 0.5f);  // round half away from zero
  };
  std::vector<int16_t> out(2 * loop.frames());
  for (size_t i = 0; i < loop.frames(); ++i) {
    out[2 * i] = q(loop.l[i]);
    out[2 * i + 1] = q(loop.r[i]);
  }
  return out;
}

}  // namespace loops
