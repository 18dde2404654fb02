// thread_role.h - checks, in debug builds, that a role is played by one
// thread: the producer end of a queue or ring, its consumer end, the mixer.
//
// A ThreadRole belongs to the first thread that enters it.  When another
// thread enters it, the program says which role and stops (abort), so that a
// call from the wrong thread is caught where it is made, not heard later as
// a torn ring.  A role changes hands only through release(), called at a
// point where its holder has stopped for good and the next has not begun (a
// new main loop after a reconnection, a reader done with a stream); the next
// thread to enter takes it.
//
// Compiled in (FMODEX_ROLE_CHECKS) in every debug build, where NDEBUG is not
// defined, and wherever MUSICBOX_ROLE_CHECKS is (the sanitizer builds, or
// -DMUSICBOX_ROLE_CHECKS=ON on a release build); otherwise every call is
// empty and the role takes no room ([[no_unique_address]] at its members).
#pragma once

#if defined(MUSICBOX_ROLE_CHECKS) || !defined(NDEBUG)
#define FMODEX_ROLE_CHECKS 1
#endif

#if defined(FMODEX_ROLE_CHECKS)
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#else
#include <type_traits>
#endif

namespace fmodex {

#if defined(FMODEX_ROLE_CHECKS)

class ThreadRole {
public:
    explicit constexpr ThreadRole(const char *name) noexcept : name_(name) {}
    // The calling thread plays the role: it takes it if free, and stops the
    // program if another thread holds it.
    void enter() noexcept {
        const uint64_t me = self();
        uint64_t holder = 0;
        if (holder_.compare_exchange_strong(holder, me, std::memory_order_acq_rel) || holder == me)
            return;
        std::fprintf(stderr,
                     "fmodex: role '%s' entered by thread %llu while thread %llu holds it\n", name_,
                     (unsigned long long)me, (unsigned long long)holder);
        std::abort();
    }
    // Frees the role for the next thread that enters it.
    void release() noexcept { holder_.store(0, std::memory_order_release); }

private:
    // A number of the calling thread's own, never given to another (a thread
    // id may be reused once its thread has ended).
    static uint64_t self() noexcept {
        static std::atomic<uint64_t> next{1};
        thread_local const uint64_t id = next.fetch_add(1, std::memory_order_relaxed);
        return id;
    }

    const char *name_;
    std::atomic<uint64_t> holder_{0};  // 0 free, else self() of the holder
};

#else

class ThreadRole {
public:
    explicit constexpr ThreadRole(const char *) noexcept {}
    void enter() noexcept {}
    void release() noexcept {}
};
static_assert(std::is_empty_v<ThreadRole>, "a release build's role takes no room");

#endif

}  // namespace fmodex
