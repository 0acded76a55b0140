/*
 * Encodes listeners as the ports reply's JSON array, one object per listener with port before
 * addr, in input order.
 */
#include "proto/listener.h"

#include <nlohmann/json.hpp>

#include "common/text.h"

namespace proto {

std::string encodeListeners(const std::vector<Listener>& ls) {
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const auto& l : ls) arr.push_back({{"port", l.port}, {"addr", l.addr}});
    return kiv::jsonText(arr);
}

}  // namespace proto
