// mix_face.cpp - the output's face of the mix, forwarded to the mixer.
#include "mix_face.h"

#include "mixer.h"

namespace fmodex {

// Forwards each call unchecked to the Mixer, so a default-constructed face must be tested with
// operator bool first.
int MixFace::rate() const noexcept {
    return mixer_->rate();
}
int MixFace::block() const noexcept {
    return mixer_->block();
}
void MixFace::mix(float *out, int frames) noexcept {
    mixer_->mix(out, frames);
}
// Stamps the volume count that the last mix() read, so it belongs after that call; an unchanged
// count stamps nothing.
void MixFace::delivered() noexcept {
    mixer_->delivered();
}
void MixFace::drain() noexcept {
    mixer_->drain();
}
void MixFace::hand_over() noexcept {
    mixer_->hand_over();
}
// mix() advances this count only at its end, by the frames it made; the relaxed load orders no
// other data.
uint64_t MixFace::mixed() const noexcept {
    return mixer_->frames_mixed.load(std::memory_order_relaxed);
}
uint64_t MixFace::volume_calls() const noexcept {
    return mixer_->volume_calls();
}
uint64_t MixFace::volume_calls_mixed() const noexcept {
    return mixer_->volume_calls_mixed();
}
int MixFace::window() const noexcept {
    return mixer_->window();
}
int MixFace::rewrite(uint64_t from, float *out, int max_frames, uint64_t *start) noexcept {
    return mixer_->rewrite(from, out, max_frames, start);
}
void MixFace::take_volumes_now() noexcept {
    mixer_->take_volumes_now();
}

}  // namespace fmodex
