// Listener: one listening TCP port of the sandbox, the element of the ports reply.
#pragma once

#include <string>
#include <vector>

namespace proto {

struct Listener {
    int port = 0;
    std::string addr;  // "0.0.0.0", "127.0.0.1", "::", "::1", ...

    bool operator==(const Listener&) const = default;
};

// The compact JSON array of the ports reply: [{"port":N,"addr":"..."}], "[]" when empty.
std::string encodeListeners(const std::vector<Listener>& ls);

}  // namespace proto
