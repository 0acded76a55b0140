// A scripted stand-in for kivd in tests: it accepts connections, reads the request line and then
// plays a test's script of frames, for what a real kivd won't do (garbled frames, early close).
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proto/reader.h"
#include "proto/request.h"

namespace kivsh::testing {

struct StandInConn {
    int fd;
    proto::Reader& reader;
    void frame(uint8_t kind, std::string_view payload);
    // The next frame from kivsh; false at the end of the stream.
    bool next(uint8_t& kind, std::string& payload);
};

class StandIn {
public:
    using Script = std::function<void(StandInConn&, const proto::Request&)>;
    // Listens on host (127.0.0.1 or ::1) at port (0: any free one).
    explicit StandIn(Script script, const std::string& host = "127.0.0.1", int port = 0);
    ~StandIn();
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    int port() const { return port_; }
    int connections() const { return connections_.load(); }
    std::vector<proto::Request> requests();

private:
    void serve();
    Script script_;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<int> connections_{0};
    std::mutex mu_;
    std::vector<proto::Request> requests_;
    std::thread thread_;
};

// A TCP port on 127.0.0.1 that nothing listens on (bound, then closed).
int closedPort();

}  // namespace kivsh::testing
