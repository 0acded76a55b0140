/*
 * Keeps the latest callback under targetMu. The first call only blocks the four signals in the
 * calling thread and starts a detached thread, which waits for them with sigwait and passes each
 * one's name to the callback.
 */
#include "cmd/kivsh/signals_unix.h"

#include <csignal>
#include <mutex>
#include <pthread.h>
#include <thread>

namespace kivsh {

namespace {

std::mutex targetMu;
std::function<void(const std::string&)> target;

}  // namespace

void relaySignals(std::function<void(const std::string&)> send) {
    {
        std::lock_guard lock(targetMu);
        target = std::move(send);
    }
    static std::once_flag once;
    std::call_once(once, [] {
        sigset_t set;
        sigemptyset(&set);
        for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&set, s);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        std::thread([set] {
            for (;;) {
                int sig = 0;
                if (sigwait(&set, &sig) != 0) continue;
                const char* name = sig == SIGINT ? "INT" : sig == SIGHUP ? "HUP" : sig == SIGQUIT ? "QUIT" : "TERM";
                std::lock_guard lock(targetMu);
                // The lock is held during the call, so a concurrent relaySignals cannot swap the
                // callback while it runs; a failed sigwait is simply retried.
                if (target) target(name);
            }
        }).detach();
    });
}

}  // namespace kivsh
