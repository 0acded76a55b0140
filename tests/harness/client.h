// A small client of kivd's protocol: one request line, then frames both ways.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/fs.h"
#include "proto/exitinfo.h"
#include "proto/frame.h"
#include "proto/request.h"

namespace kivtest {

// What a request's frames amounted to.
struct Reply {
    std::string out, err, data;               // joined 'o', 'e' and 'd' payloads
    std::vector<std::string> errors;          // 'E' payloads
    std::optional<proto::ExitInfo> exit;      // the 'x' frame
    std::vector<std::pair<uint8_t, size_t>> frames;  // kind and payload size of every frame, in order
    std::string readError;                    // why the frame loop stopped before an 'x' frame
};

class Client {
public:
    explicit Client(kiv::Fd fd) : fd_(std::move(fd)), r_(fd_.get()), buf_(64 * 1024) {}

    int fd() const { return fd_.get(); }

    kiv::Result<> send(const proto::Request& req);
    // A raw line or bytes, for malformed requests.
    kiv::Result<> sendRaw(std::string_view bytes);
    // One frame; safe from several threads.
    kiv::Result<> frame(uint8_t kind, std::string_view payload);
    // The next frame from kivd (payload valid until the next call).
    kiv::Result<proto::Frame> next();
    // Frames until the exit frame or the end of the stream; onFrame sees each one first.
    Reply collect(const std::function<void(const proto::Frame&)>& onFrame = nullptr);

private:
    kiv::Fd fd_;
    proto::Reader r_;
    std::vector<char> buf_;
    std::mutex mu_;
};

// exec of argv with optional standard input (sent as 'i' frames, then 'c').
proto::Request execRequest(const std::string& token, std::vector<std::string> argv);

// A request of op with nothing but the token (ports, ping), or the port (connect).
proto::Request opRequest(const std::string& token, const std::string& op, int64_t port = 0);

class Sandbox;
// Sends req as it is (its token included) on a new connection to sb's kivd and collects the answer.
Reply requestTo(const Sandbox& sb, const proto::Request& req);

}  // namespace kivtest
