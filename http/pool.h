// Idle kept-alive connections by destination (internal to the client); one past its idle time
// is closed rather than handed out.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "http/connection.h"

namespace kiv::http {

class ConnectionPool {
public:
    // The most recently parked live connection for key, marked reused; null when none.
    std::unique_ptr<Connection> take(const std::string& key, std::chrono::milliseconds idleTimeout);
    void put(const std::string& key, std::unique_ptr<Connection> c, std::chrono::milliseconds idleTimeout);

private:
    struct Idle {
        std::unique_ptr<Connection> conn;
        Clock::time_point since;
    };
    std::mutex mu_;
    std::map<std::string, std::deque<Idle>> idle_;
};

}  // namespace kiv::http
