/*
 * Writes a StatEntry as a compact JSON object, appended to the caller's buffer. Only the string
 * values go through nlohmann::json, so each one is escaped the same way; numbers are written with
 * std::to_string.
 */
#include "proto/stat_entry.h"

#include <nlohmann/json.hpp>

#include "common/text.h"

namespace proto {

void appendJSONString(std::string& out, std::string_view s) {
    out += kiv::jsonText(nlohmann::json(std::string(s)));
}

void appendStatEntry(std::string& out, const StatEntry& e, std::string_view kind) {
    out += '{';
    if (!kind.empty()) {
        out += "\"kind\":";
        appendJSONString(out, kind);
        out += ',';
    }
    out += "\"path\":";
    appendJSONString(out, e.path);
    out += ",\"type\":";
    appendJSONString(out, e.type);
    auto num = [&](const char* key, auto v) {
        // Each field is tested for zero on its own, so an empty file or an entry with inode 0 has
        // no size or ino key. uid and gid are written below without this test, so a 0 there still
        // appears.
        if (v == 0) return;
        out += ",\"";
        out += key;
        out += "\":";
        out += std::to_string(v);
    };
    num("mode", e.mode);
    num("size", e.size);
    num("mtime_ns", e.mtimeNs);
    num("ctime_ns", e.ctimeNs);
    num("ino", e.ino);
    num("nlink", e.nlink);
    out += ",\"uid\":" + std::to_string(e.uid);
    out += ",\"gid\":" + std::to_string(e.gid);
    if (!e.link.empty()) {
        out += ",\"link\":";
        appendJSONString(out, e.link);
    }
    out += '}';
}

}  // namespace proto
