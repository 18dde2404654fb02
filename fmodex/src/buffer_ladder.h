// buffer_ladder.h - the size of buffer the sound-server output asks for, and
// how it adapts: up a rung when the server runs dry, down a rung after a calm
// stretch, each grant read back.  No libpulse here, so that its rules can be
// stepped through with made-up times and grants.
//
// The request climbs a ladder of sizes, each half as large again as the one
// below, from 18 ms up to 40 ms: one rung up each time the server runs dry
// (at most once in a quarter of a second), one rung down after a calm
// stretch, as the server's own watermark does, but never below the lowest
// rung its owner allows, which is where a stream starts.  A calm stretch
// starts at 2 s; when the
// server runs dry again soon after a step down, the stretch needed doubles
// (up to 32 s), so that the buffer does not flap between two sizes.
//
// A server may grant another size than asked.  So each grant is weighed: a
// step up that the server did not turn into a larger buffer takes the next
// rung at once, and a step down that made the buffer larger goes back up,
// that rung being the floor from then on.
//
// A stream that keeps a long queue at the server and mixes it again on a
// change (PulseAudio) climbs the same ladder on a longer scale (`scale`):
// a key is heard a few ms after its call whatever the queue's length, so the
// queue is sized for the machine's standstills alone.
#pragma once

#include <algorithm>

namespace fmodex {

class BufferLadder {
public:
    // `lowest` is the rung a stream starts on, and the lowest calm may bring
    // the request down to.  `scale` multiplies every rung: a stream that
    // keeps a long queue climbs the same ladder on a longer scale.
    explicit BufferLadder(int lowest = 0, int scale = 1)
        : lowest_(lowest), scale_(scale), floor_(lowest), rung_(lowest) {}

    static constexpr int kRungs = 3;
    static constexpr int kUs[kRungs] = {18000, 27000, 40000};
    static constexpr long long kGrowEveryNs = 250000000LL;
    static constexpr long long kFirstCalmNs = 2000000000LL;
    static constexpr long long kLongestCalmNs = 32000000000LL;

    int asked_us() const { return kUs[rung_] * scale_; }
    int top_us() const { return kUs[kRungs - 1] * scale_; }
    int rung() const { return rung_; }

    // A new stream at `now` whose server granted `grant_us`: it starts on the
    // lowest rung, or higher if an earlier connection had grown; a new
    // server may grant otherwise, so the floor is found again.
    void connect(long long now) {
        rung_ = std::max(rung_, lowest_);
        floor_ = lowest_;
        pending_ = false;
        last_change_ns_ = now;
    }
    void connected(long long grant_us) { grant_us_ = grant_us; }

    // The server ran dry at `now`: true when a request for asked_us() is to
    // go out.  A burst of underflows from one stall grows the buffer once.
    bool dry(long long now) {
        last_dry_ns_ = now;
        if (rung_ + 1 >= kRungs || now - last_grow_ns_ < kGrowEveryNs) return false;
        last_grow_ns_ = now;
        if (stepped_down_ && now - last_change_ns_ < 2 * calm_ns_)
            calm_ns_ = std::min(kLongestCalmNs, 2 * calm_ns_);
        step(rung_ + 1, now, false);
        return true;
    }

    // On each write at `now`: true when a request one rung down is to go out.
    bool calm(long long now) {
        if (rung_ <= floor_ || pending_) return false;
        if (now - last_dry_ns_ < calm_ns_ || now - last_change_ns_ < calm_ns_) return false;
        step(rung_ - 1, now, false);
        return true;
    }

    // The server answered the last request with `grant_us` at `now` (or
    // refused it: grant_us < 0): true when another request is to go out.
    bool granted(long long grant_us, long long now) {
        pending_ = false;
        if (grant_us < 0) return false;
        grant_us_ = grant_us;
        if (!stepped_down_ && grant_us <= from_grant_us_ && rung_ + 1 < kRungs) {
            step(rung_ + 1, now, true);  // no larger: the next rung
            return true;
        }
        if (stepped_down_ && grant_us > from_grant_us_) {
            floor_ = rung_ + 1;  // larger: back, and no lower from here
            step(rung_ + 1, now, true);
            stepped_down_ = true;  // the same calm stretch still, not a regrowth
            return true;
        }
        return false;
    }
    // A request could not be sent.
    void unsent() { pending_ = false; }

private:
    // A request that follows from an answer (`again`) is weighed against the
    // grant from before the first of them.
    void step(int rung, long long now, bool again) {
        stepped_down_ = rung < rung_;
        if (!again) from_grant_us_ = grant_us_;
        rung_ = rung;
        last_change_ns_ = now;
        pending_ = true;
    }

    int lowest_;                 // the lowest rung asked for at all
    int scale_;                  // every rung's length times this
    int floor_;                  // the lowest rung that pays on this connection
    int rung_;                   // the rung asked for now
    bool pending_ = false;       // a request not yet answered
    bool stepped_down_ = false;  // the last request was a step down
    long long grant_us_ = -1;    // the server's latest grant
    long long from_grant_us_ = -1;
    long long last_grow_ns_ = -kGrowEveryNs;
    long long last_dry_ns_ = 0;
    long long last_change_ns_ = 0;
    long long calm_ns_ = kFirstCalmNs;
};

}  // namespace fmodex
