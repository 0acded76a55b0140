// How a benchmark program ends on a failure or an interrupt: its clean-up runs once, on whichever
// thread failed first, and the program exits with status 1.
#pragma once

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace bench {

// Set once by the program: its name for messages and what must be stopped and removed.
inline const char* kGProgram = "bench";
inline void (*gCleanup)() = nullptr;

[[noreturn]] inline void die(const std::string& what) {
    // One thread does the cleaning and the exit; another that fails meanwhile waits for it.
    static std::atomic<bool> dying{false};
    if (dying.exchange(true))
        for (;;) ::pause();
    std::fprintf(stderr, "%s: %s\n", kGProgram, what.c_str());
    if (gCleanup) gCleanup();
    std::exit(1);
}

// SIGINT, SIGTERM and SIGHUP are taken by a thread, so an interrupted run still cleans up.
inline void watchSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        int sig = 0;
        sigwait(&set, &sig);
        die("interrupted");
    }).detach();
}

}  // namespace bench
