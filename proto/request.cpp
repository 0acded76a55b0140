#include "proto/request.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "proto/frame.h"

namespace proto {

using ojson = nlohmann::ordered_json;

Result<std::string> readLine(Reader& r, size_t limit) {
    std::string line;
    for (;;) {
        bool complete = false;
        auto piece = r.readSlice(complete);
        if (!piece) {
            if (isEOF(piece.error()) && !line.empty()) {
                if (line.size() > limit) return kiv::fail("request line too long");
                break;
            }
            return std::unexpected(piece.error());
        }
        std::string_view p = *piece;
        if (complete) p.remove_suffix(1);
        line.append(p);
        // "\r\n" only: a stream that ended without "\n" keeps its bytes as they are.
        if (complete && line.ends_with('\r')) line.pop_back();
        // The end of line doesn't count: a "\r" that may still be followed by "\n" gets one byte of grace.
        if (line.size() > limit + (!complete && line.ends_with('\r') ? 1 : 0))
            return kiv::fail("request line too long");
        if (complete) break;
    }
    return line;
}

namespace {

bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

const char* typeName(const ojson& v) {
    switch (v.type()) {
        case ojson::value_t::object: return "object";
        case ojson::value_t::array: return "array";
        case ojson::value_t::string: return "string";
        case ojson::value_t::boolean: return "bool";
        default: return "number";
    }
}

Error typeError(const ojson& v, std::string_view field, std::string_view want) {
    return Error("json: cannot unmarshal " + std::string(typeName(v)) + " into Go struct field Request." +
                 std::string(field) + " of type " + std::string(want));
}

Result<> getInt(const ojson& v, std::string_view field, int64_t& out) {
    if (v.is_null()) return {};
    if (v.is_number_integer()) {
        if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
            return kiv::fail("json: cannot unmarshal number " + v.dump() + " into Go struct field Request." +
                             std::string(field) + " of type int");
        out = v.get<int64_t>();
        return {};
    }
    if (v.is_number())
        return kiv::fail("json: cannot unmarshal number " + v.dump() + " into Go struct field Request." +
                         std::string(field) + " of type int");
    return std::unexpected(typeError(v, field, "int"));
}

Result<> getString(const ojson& v, std::string_view field, std::string& out) {
    if (v.is_null()) return {};
    if (!v.is_string()) return std::unexpected(typeError(v, field, "string"));
    out = v.get<std::string>();
    return {};
}

Result<> getStrings(const ojson& v, std::string_view field, std::vector<std::string>& out) {
    if (v.is_null()) {
        out.clear();
        return {};
    }
    if (!v.is_array()) return std::unexpected(typeError(v, field, "[]string"));
    out.clear();
    for (const auto& e : v) {
        if (!e.is_string()) return std::unexpected(typeError(e, field, "string"));
        out.push_back(e.get<std::string>());
    }
    return {};
}

Result<> getEnv(const ojson& v, std::map<std::string, std::string>& out) {
    if (v.is_null()) {
        out.clear();
        return {};
    }
    if (!v.is_object()) return std::unexpected(typeError(v, "env", "map[string]string"));
    for (const auto& [k, e] : v.items()) {
        if (e.is_null()) {
            out[k] = "";
            continue;
        }
        if (!e.is_string()) return std::unexpected(typeError(e, "env", "string"));
        out[k] = e.get<std::string>();
    }
    return {};
}

}  // namespace

Result<Request> decodeRequest(std::string_view line) {
    ojson j;
    try {
        // Invalid UTF-8 inside texts reads as U+FFFD, as the clients' encoders write it.
        if (kiv::isValidUTF8(line)) j = ojson::parse(line);
        else j = ojson::parse(kiv::validUTF8(line));
    } catch (const ojson::exception& e) {
        std::string m = e.what();
        if (auto p = m.find("] "); m.starts_with("[json.exception.") && p != std::string::npos) m.erase(0, p + 2);
        return kiv::fail(m);
    }
    Request req;
    if (j.is_null()) return req;
    if (!j.is_object())
        return kiv::fail("json: cannot unmarshal " + std::string(typeName(j)) + " into Go value of type proto.Request");
    for (const auto& [key, v] : j.items()) {
        Result<> r;
        if (equalFold(key, "v")) r = getInt(v, "v", req.V);
        else if (equalFold(key, "token")) r = getString(v, "token", req.Token);
        else if (equalFold(key, "op")) r = getString(v, "op", req.Op);
        else if (equalFold(key, "argv")) r = getStrings(v, "argv", req.Argv);
        else if (equalFold(key, "cwd")) r = getString(v, "cwd", req.Cwd);
        else if (equalFold(key, "env")) r = getEnv(v, req.Env);
        else if (equalFold(key, "paths")) r = getStrings(v, "paths", req.Paths);
        else if (equalFold(key, "wait")) r = getInt(v, "wait", req.Wait);
        else if (equalFold(key, "root")) {
            if (!v.is_null() && !v.is_boolean()) r = std::unexpected(typeError(v, "root", "bool"));
            else if (v.is_boolean()) req.Root = v.get<bool>();
        } else if (equalFold(key, "port")) r = getInt(v, "port", req.Port);
        if (!r) return std::unexpected(r.error());
    }
    return req;
}

bool tokenEqual(std::string_view want, std::string_view got) {
    if (want.empty() || want.size() != got.size()) return false;
    volatile unsigned char acc = 0;
    for (size_t i = 0; i < want.size(); ++i) acc = acc | (unsigned char)(want[i] ^ got[i]);
    return acc == 0;
}

Result<Request> ReadRequest(Reader& r, const std::string& token) {
    auto line = readLine(r, MaxRequestLine);
    if (!line) return std::unexpected(line.error());
    auto req = decodeRequest(*line);
    if (!req) return kiv::fail("bad request", req.error());
    if (req->V != ProtocolVersion)
        return kiv::fail("protocol version " + std::to_string(req->V) + ", want " + std::to_string(ProtocolVersion));
    if (!tokenEqual(token, req->Token)) return kiv::fail("unauthorized");
    return req;
}

std::string encodeRequest(Request req) {
    req.V = ProtocolVersion;
    ojson j;
    j["v"] = req.V;
    j["token"] = req.Token;
    j["op"] = req.Op;
    if (!req.Argv.empty()) j["argv"] = req.Argv;
    if (!req.Cwd.empty()) j["cwd"] = req.Cwd;
    if (!req.Env.empty()) {
        ojson env = ojson::object();
        for (const auto& [k, v] : req.Env) env[k] = v;  // std::map: sorted keys
        j["env"] = std::move(env);
    }
    if (!req.Paths.empty()) j["paths"] = req.Paths;
    if (req.Wait != 0) j["wait"] = req.Wait;
    if (req.Root) j["root"] = true;
    if (req.Port != 0) j["port"] = req.Port;
    return kiv::jsonText(j);
}

Result<> WriteRequest(int fd, const Request& req) {
    std::string line = encodeRequest(req);
    line += '\n';
    return writeFull(fd, line);
}

}  // namespace proto
