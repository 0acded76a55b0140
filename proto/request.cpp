#include "proto/request.h"

#include <algorithm>
#include <limits>
#include <malloc.h>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "proto/frame.h"

namespace proto {

using Ojson = nlohmann::ordered_json;

// Lines longer than this give their memory back to the system once read.
constexpr size_t kTrimAbove = 1 << 20;

namespace {

Result<> readLineInto(Reader& r, size_t limit, std::string& line) {
    line.clear();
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
        // The string's own doubling would leave a line near the limit holding twice the limit (its
        // reserve() doubles too): grow into a fresh string no larger than the longest line taken.
        if (size_t need = line.size() + p.size(); need > line.capacity()) {
            std::string grown;
            grown.reserve(std::max(need, std::min(2 * line.capacity(), limit + 2)));
            grown.append(line);
            line.swap(grown);
        }
        line.append(p);
        // "\r\n" only: a stream that ended without "\n" keeps its bytes as they are.
        if (complete && line.ends_with('\r')) line.pop_back();
        // The end of line doesn't count: a "\r" that may still be followed by "\n" gets one byte of grace.
        if (line.size() > limit + (!complete && line.ends_with('\r') ? 1 : 0))
            return kiv::fail("request line too long");
        if (complete) break;
    }
    return {};
}

}  // namespace

Result<std::string> readLine(Reader& r, size_t limit) {
    std::string line;
    if (auto ok = readLineInto(r, limit, line); !ok) return std::unexpected(ok.error());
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

// The JSON kinds as the clients' decoder names them in its type errors.
constexpr const char* kObjectName = "object";
constexpr const char* kArrayName = "array";
constexpr const char* kStringName = "string";
constexpr const char* kBoolName = "bool";
constexpr const char* kNumberName = "number";

Error typeError(std::string_view got, std::string_view field, std::string_view want) {
    return Error("json: cannot unmarshal " + std::string(got) + " into Go struct field Request." +
                 std::string(field) + " of type " + std::string(want));
}

Error numberError(const std::string& number, std::string_view field) {
    return Error("json: cannot unmarshal number " + number + " into Go struct field Request." + std::string(field) +
                 " of type int");
}

enum class Field { Skip, V, Token, Op, Argv, Cwd, Env, Paths, Wait, Root, Port };

struct FieldName {
    const char* name;
    Field field;
};
constexpr FieldName kFields[] = {
    {"v", Field::V},       {"token", Field::Token}, {"op", Field::Op},     {"argv", Field::Argv},
    {"cwd", Field::Cwd},   {"env", Field::Env},     {"paths", Field::Paths}, {"wait", Field::Wait},
    {"root", Field::Root}, {"port", Field::Port},
};

// Decodes the line as a stream of events, so that nothing the request does not use is ever built: a
// line of millions of values costs the line and one value, not a tree. With build false only v and
// token are kept (the check before the token is known to be right); the syntax and every type are
// checked either way, so both passes fail alike.
class RequestEvents {
public:
    RequestEvents(Request& req, bool build) : req_(req), build_(build) {}

    std::optional<Error> parseError;
    std::optional<Error> typeErr;  // the first one in the line

    bool null() { return scalar(Kind::Null, {}); }
    bool boolean(bool b) { return scalar(Kind::Bool, {}, b); }
    bool number_integer(int64_t n) { return integer(n); }
    bool number_unsigned(uint64_t n) {
        if (n > uint64_t(std::numeric_limits<int64_t>::max())) return scalar(Kind::BigNumber, std::to_string(n));
        return integer(int64_t(n));
    }
    bool number_float(double d, const std::string&) { return scalar(Kind::BigNumber, Ojson(d).dump()); }
    bool string(std::string& s) { return scalar(Kind::String, {}, false, &s); }
    bool binary(Ojson::binary_t&) { return true; }
    bool key(std::string& k) {
        if (depth_ == 1 && !skipping()) {
            field_ = Field::Skip;
            for (const auto& f : kFields)
                if (equalFold(k, f.name)) field_ = f.field;
        } else if (depth_ == 2 && field_ == Field::Env && !skipping()) {
            envKey_ = k;
        }
        return true;
    }
    bool start_object(size_t) { return open(true); }
    bool start_array(size_t) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
        std::string m = e.what();
        if (auto p = m.find("] "); m.starts_with("[json.exception.") && p != std::string::npos) m.erase(0, p + 2);
        parseError = Error(m);
        return false;
    }

private:
    enum class Kind { Null, Bool, Integer, BigNumber, String };

    static const char* nameOf(Kind k) {
        switch (k) {
            case Kind::Bool: return kBoolName;
            case Kind::String: return kStringName;
            default: return kNumberName;  // null as well, as the first decoder named it
        }
    }

    void fail(Error e) {
        if (!typeErr) typeErr = std::move(e);
    }
    // Inside a container whose contents are not wanted (an unknown key's, a wrong type's).
    bool skipping() const { return skipFrom_ != 0 && depth_ >= skipFrom_; }

    bool integer(int64_t n) {
        intValue_ = n;
        return scalar(Kind::Integer, {});
    }

    void setInt(int64_t& out, std::string_view name, Kind k, const std::string& number) {
        if (k == Kind::Null) return;
        if (k == Kind::Integer) out = intValue_;
        else if (k == Kind::BigNumber) fail(numberError(number, name));
        else fail(typeError(nameOf(k), name, "int"));
    }
    void setString(std::string& out, std::string_view name, Kind k, std::string* s, bool keep) {
        if (k == Kind::Null) return;
        if (k != Kind::String) return fail(typeError(nameOf(k), name, "string"));
        if (keep) out = std::move(*s);
    }

    bool scalar(Kind k, const std::string& number, bool b = false, std::string* s = nullptr) {
        if (skipping()) return true;
        if (depth_ == 0) {
            if (k != Kind::Null)
                fail(Error("json: cannot unmarshal " + std::string(nameOf(k)) + " into Go value of type proto.Request"));
            return true;
        }
        if (depth_ == 1) {
            switch (field_) {
                case Field::Skip: break;
                case Field::V: setInt(req_.v, "v", k, number); break;
                case Field::Token: setString(req_.token, "token", k, s, true); break;
                case Field::Op: setString(req_.op, "op", k, s, build_); break;
                case Field::Cwd: setString(req_.cwd, "cwd", k, s, build_); break;
                case Field::Wait: setInt(req_.wait, "wait", k, number); break;
                case Field::Port: setInt(req_.port, "port", k, number); break;
                case Field::Root:
                    if (k == Kind::Bool) req_.root = b;
                    else if (k != Kind::Null) fail(typeError(nameOf(k), "root", "bool"));
                    break;
                case Field::Argv:
                case Field::Paths:
                    if (k != Kind::Null) fail(typeError(nameOf(k), listName(), "[]string"));
                    else if (build_) listOut().clear();
                    break;
                case Field::Env:
                    if (k != Kind::Null) fail(typeError(nameOf(k), "env", "map[string]string"));
                    else if (build_) req_.env.clear();
                    break;
            }
            return true;
        }
        // depth 2: an element of argv or paths, or a value of env
        if (field_ == Field::Env) {
            if (k == Kind::Null) {
                if (build_) req_.env[envKey_] = "";
            } else if (k != Kind::String) {
                fail(typeError(nameOf(k), "env", "string"));
            } else if (build_) {
                req_.env[envKey_] = std::move(*s);
            }
            return true;
        }
        if (k != Kind::String) fail(typeError(nameOf(k), listName(), "string"));
        else if (build_) listOut().push_back(std::move(*s));
        return true;
    }

    bool open(bool object) {
        ++depth_;
        if (skipping()) return true;
        const char* kind = object ? kObjectName : kArrayName;
        bool wanted = false;
        if (depth_ == 1) {
            wanted = object;
            if (!object) fail(Error("json: cannot unmarshal array into Go value of type proto.Request"));
        } else if (depth_ == 2) {
            if (field_ == Field::Argv || field_ == Field::Paths) {
                wanted = !object;
                if (object) fail(typeError(kind, listName(), "[]string"));
                else if (build_) listOut().clear();
            } else if (field_ == Field::Env) {
                wanted = object;
                if (!object) fail(typeError(kind, "env", "map[string]string"));
                else if (build_) req_.env.clear();
            } else if (field_ != Field::Skip) {
                fail(typeError(kind, fieldName(), field_ == Field::Root ? "bool"
                                                   : (field_ == Field::V || field_ == Field::Wait || field_ == Field::Port)
                                                       ? "int"
                                                       : "string"));
            }
        } else {
            // a container as an element of argv, paths or env
            fail(typeError(kind, field_ == Field::Env ? "env" : listName(), "string"));
        }
        if (!wanted) skipFrom_ = depth_;
        return true;
    }

    bool close() {
        if (skipFrom_ == depth_) skipFrom_ = 0;
        --depth_;
        return true;
    }

    const char* listName() const { return field_ == Field::Argv ? "argv" : "paths"; }
    std::vector<std::string>& listOut() { return field_ == Field::Argv ? req_.argv : req_.paths; }
    const char* fieldName() const {
        for (const auto& f : kFields)
            if (f.field == field_) return f.name;
        return "";
    }

    Request& req_;
    bool build_;
    int depth_ = 0;
    int skipFrom_ = 0;  // the depth of the outermost container being skipped, 0 for none
    Field field_ = Field::Skip;
    std::string envKey_;
    int64_t intValue_ = 0;
};

Result<Request> decodeLine(std::string_view line, bool build) {
    Request req;
    RequestEvents events(req, build);
    // Invalid UTF-8 inside texts reads as U+FFFD, as the clients' encoders write it.
    std::string valid;
    if (!kiv::isValidUTF8(line)) {
        valid = kiv::validUTF8(line);
        line = valid;
    }
    Ojson::sax_parse(line, &events);
    if (events.parseError) return std::unexpected(*events.parseError);
    if (events.typeErr) return std::unexpected(*events.typeErr);
    return req;
}

}  // namespace

Result<Request> decodeRequest(std::string_view line) { return decodeLine(line, true); }

bool tokenEqual(std::string_view want, std::string_view got) {
    if (want.empty() || want.size() != got.size()) return false;
    volatile unsigned char acc = 0;
    for (size_t i = 0; i < want.size(); ++i) acc = acc | (unsigned char)(want[i] ^ got[i]);
    return acc == 0;
}

Result<Request> readRequest(Reader& r, const std::string& token) {
    std::string line;
    // A long line leaves its pages in the allocator; hand them back to the system.
    struct Trim {
        std::string& line;
        ~Trim() {
            if (line.capacity() <= kTrimAbove) return;
            std::string().swap(line);
            malloc_trim(0);
        }
    } trim{line};
    if (auto ok = readLineInto(r, kMaxRequestLine, line); !ok) return std::unexpected(ok.error());
    // The checks run on a pass that keeps only v and token, so a client without the token never makes
    // kivd build what its line holds.
    auto head = decodeLine(line, false);
    if (!head) return kiv::fail("bad request", head.error());
    if (head->v != kProtocolVersion)
        return kiv::fail("protocol version " + std::to_string(head->v) + ", want " + std::to_string(kProtocolVersion));
    if (!tokenEqual(token, head->token)) return kiv::fail("unauthorized");
    return decodeLine(line, true);
}

std::string encodeRequest(Request req) {
    req.v = kProtocolVersion;
    Ojson j;
    j["v"] = req.v;
    j["token"] = req.token;
    j["op"] = req.op;
    if (!req.argv.empty()) j["argv"] = req.argv;
    if (!req.cwd.empty()) j["cwd"] = req.cwd;
    if (!req.env.empty()) {
        Ojson env = Ojson::object();
        for (const auto& [k, v] : req.env) env[k] = v;  // std::map: sorted keys
        j["env"] = std::move(env);
    }
    if (!req.paths.empty()) j["paths"] = req.paths;
    if (req.wait != 0) j["wait"] = req.wait;
    if (req.root) j["root"] = true;
    if (req.port != 0) j["port"] = req.port;
    return kiv::jsonText(j);
}

Result<> writeRequest(int fd, const Request& req) {
    std::string line = encodeRequest(req);
    line += '\n';
    return writeFull(fd, line);
}

}  // namespace proto
