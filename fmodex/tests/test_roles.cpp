// test_roles.cpp - the thread-role checks (thread_role.h), in the builds that
// compile them in (every debug build, the sanitizer builds, or a release build
// with MUSICBOX_ROLE_CHECKS=ON): a second thread at a guarded end stops the
// program and names the role, and a hand-over lets the next thread in.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "mixer.h"
#include "spsc.h"

namespace {

using namespace fmodex;

// One of each guarded end, ready for use.
struct Ends {
    Ends() {
        ring.allocate(64);
        volumes.init(1);
        mixer.init(&volumes, 48000, 64, 1);
    }
    SpscQueue<int, 8> queue;
    FrameRing ring;
    VolumeTargets volumes;
    Mixer mixer;
    float block[2 * 64] = {};
};

struct RoleCase {
    const char *role;           // as the message names it
    void (*first)(Ends &);      // a call that takes the role
    void (*second)(Ends &);     // a call of the same role, from another thread
    void (*hand_over)(Ends &);  // what frees the role for the next thread; null: never handed
};

const RoleCase kCases[] = {
    {"queue producer", [](Ends &e) { e.queue.push(1); }, [](Ends &e) { e.queue.push(2); }, nullptr},
    {"queue consumer",
     [](Ends &e) {
         int v = 0;
         e.queue.pop(v);
     },
     [](Ends &e) {
         int v = 0;
         e.queue.pop(v);
     },
     [](Ends &e) { e.queue.release_consumer(); }},
    {"ring producer",
     [](Ends &e) {
         const float f[2] = {};
         e.ring.write(f, 1);
     },
     [](Ends &e) { e.ring.commit(0); }, [](Ends &e) { e.ring.release_producer(); }},
    {"ring consumer", [](Ends &e) { e.ring.skip(1); }, [](Ends &e) { e.ring.consume(0); },
     [](Ends &e) { e.ring.release_consumer(); }},
    {"mixing thread", [](Ends &e) { e.mixer.mix(e.block); }, [](Ends &e) { e.mixer.drain(); },
     [](Ends &e) { e.mixer.hand_over(); }},
    {"mixing thread", [](Ends &e) { e.mixer.drain(); }, [](Ends &e) { e.mixer.delivered(); },
     [](Ends &e) { e.mixer.hand_over(); }},
};

void run_on_another_thread(void (*call)(Ends &), Ends &e) {
    std::thread([&] { call(e); }).join();
}

TEST(ThreadRoles, ASecondThreadAtAGuardedEndStopsTheProgram) {
#if !defined(FMODEX_ROLE_CHECKS)
    GTEST_SKIP() << "the role checks are compiled in only in debug builds or with "
                    "MUSICBOX_ROLE_CHECKS";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const RoleCase &c : kCases) {
        EXPECT_DEATH(
            {
                auto e = std::make_unique<Ends>();
                c.first(*e);
                run_on_another_thread(c.second, *e);
            },
            std::string("role '") + c.role + "' entered by thread")
            << c.role;
    }
#endif
}

TEST(ThreadRoles, AHandOverLetsTheNextThreadIn) {
#if !defined(FMODEX_ROLE_CHECKS)
    GTEST_SKIP() << "the role checks are compiled in only in debug builds or with "
                    "MUSICBOX_ROLE_CHECKS";
#endif
    for (const RoleCase &c : kCases) {
        if (!c.hand_over) continue;
        auto e = std::make_unique<Ends>();
        c.first(*e);
        c.hand_over(*e);
        run_on_another_thread(c.second, *e);
        c.hand_over(*e);
        c.first(*e);  // and back
    }
}

}  // namespace
