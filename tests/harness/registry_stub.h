// A small HTTP server for what a real registry cannot be made to do (odd redirects, odd token
// replies, slow headers): each connection gets one request and the handler's raw reply.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kiv::harness {

struct StubRequest {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string header(const std::string& name) const;  // case-insensitive, "" when absent
};

class StubServer {
public:
    // The handler returns the raw bytes to send (status line, headers, body); the connection is
    // closed after them.
    using Handler = std::function<std::string(const StubRequest&)>;
    explicit StubServer(Handler h, const std::string& host = "127.0.0.1");
    ~StubServer();
    StubServer(const StubServer&) = delete;
    StubServer& operator=(const StubServer&) = delete;
    int port() const { return port_; }
    std::string url() const { return "http://" + host_ + ":" + std::to_string(port_); }
    std::vector<StubRequest> requests() const;
    static std::string reply(int status, const std::string& body,
                             const std::vector<std::pair<std::string, std::string>>& headers = {});
private:
    void serve();
    Handler handler_;
    std::string host_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::vector<StubRequest> requests_;
    std::thread thread_;
};

}  // namespace kiv::harness
