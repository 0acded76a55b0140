/*
 * Keeps idle connections per key in a mutex-guarded map of deques, newest at the back; take hands
 * out the newest still within idleTimeout and put parks one after dropping expired entries.
 */
#include "http/pool.h"

namespace kiv::http {

std::unique_ptr<Connection> ConnectionPool::take(const std::string& key, std::chrono::milliseconds idleTimeout) {
    std::lock_guard lk(mu_);
    auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    auto now = Clock::now();
    while (!it->second.empty()) {
        auto c = std::move(it->second.back());
        it->second.pop_back();
        // With idleTimeout 90 s, a connection parked 100 s ago is shut and the next older one
        // tried.
        if (now - c.since < idleTimeout) {
            c.conn->reused = true;
            return std::move(c.conn);
        }
        c.conn->shut();
    }
    return nullptr;
}

void ConnectionPool::put(const std::string& key, std::unique_ptr<Connection> c, std::chrono::milliseconds idleTimeout) {
    std::lock_guard lk(mu_);
    auto& q = idle_[key];
    auto now = Clock::now();
    std::erase_if(q, [&](Idle& i) { return now - i.since >= idleTimeout; });
    q.push_back(Idle{std::move(c), now});
}

}  // namespace kiv::http
