// Loudness as ITU-R BS.1770 measures it, which the loops are levelled by.
#pragma once

#include <vector>

namespace loops {

// Integrated loudness (LUFS) of a stereo signal at `rate`: K-weighting,
// 400 ms blocks overlapping by 75 %, the absolute gate at -70 LUFS and the
// relative gate 10 LU under the ungated level. -inf for silence.
double lufs(const std::vector<float> &l, const std::vector<float> &r, int rate);

}  // namespace loops
