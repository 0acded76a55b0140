/*
 * Reads the per-project sandbox record and waits for it to become usable. decodeRecord parses the
 * JSON and fills Record field by field through the take overloads. readRecord checks the key's
 * characters before building the path under the kiv home. waitReady polls readRecord every 100 ms
 * through replaceable hooks until a terminal state or a time-out. mapPath translates the caller's
 * working folder for use inside the sandbox.
 */
#include "cmd/kivsh/record.h"

#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "cmd/kivsh/settings.h"
#include "common/fs.h"

namespace kivsh {

namespace {

using json = nlohmann::json;

// Each take overload leaves out untouched when the key is absent or null, so Record's defaults
// stand. Only a present value of the wrong type is an error.
kiv::Result<> take(const json& obj, const char* key, std::string& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return {};
    if (!it->is_string()) return kiv::fail(std::string("record key \"") + key + "\" is not a string");
    out = it->get<std::string>();
    return {};
}

kiv::Result<> take(const json& obj, const char* key, int64_t& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return {};
    // An unsigned JSON number above INT64_MAX, such as 18446744073709551615, would wrap when read
    // as int64_t, so it is rejected as out of range before the integer check.
    if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX))
        return kiv::fail(std::string("record key \"") + key + "\" is out of range");
    if (!it->is_number_integer()) return kiv::fail(std::string("record key \"") + key + "\" is not an integer");
    out = it->get<int64_t>();
    return {};
}

kiv::Result<> take(const json& obj, const char* key, bool& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return {};
    if (!it->is_boolean()) return kiv::fail(std::string("record key \"") + key + "\" is not a boolean");
    out = it->get<bool>();
    return {};
}

kiv::Result<> take(const json& obj, const char* key, std::vector<std::string>& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return {};
    if (!it->is_array()) return kiv::fail(std::string("record key \"") + key + "\" is not a list");
    // The list replaces the field's previous contents instead of appending to them.
    out.clear();
    for (const json& v : *it) {
        if (!v.is_string()) return kiv::fail(std::string("record key \"") + key + "\" holds a non-string");
        out.push_back(v.get<std::string>());
    }
    return {};
}

}  // namespace

kiv::Result<Record> decodeRecord(const std::string& text) {
    json obj;
    try {
        obj = json::parse(text);
    } catch (const json::exception& e) {
        return kiv::fail(std::string("bad record: ") + e.what());
    }
    if (!obj.is_object()) return kiv::fail("bad record: not a JSON object");
    Record r;
    kiv::Result<> res;
    // All takes run while the initializer list is built, before the loop starts. The loop then
    // reports the first failure in field order, wrapped as a bad record.
    for (auto step : {
             take(obj, "v", r.v), take(obj, "key", r.key), take(obj, "root", r.root), take(obj, "croot", r.cRoot),
             take(obj, "container", r.container), take(obj, "backend", r.backend), take(obj, "runtime", r.runtime),
             take(obj, "runtime_args", r.runtimeArgs), take(obj, "host", r.host), take(obj, "port", r.port),
             take(obj, "token", r.token), take(obj, "state", r.state), take(obj, "error", r.error),
             take(obj, "uid", r.uid), take(obj, "gid", r.gid), take(obj, "home", r.home), take(obj, "shell", r.recordShell),
             take(obj, "path_prefix", r.pathPre), take(obj, "env_file", r.envFile), take(obj, "revive", r.revive),
             take(obj, "updated", r.updated)}) {
        if (!step) return kiv::fail("bad record", step.error());
    }
    return r;
}

kiv::Result<std::string> recordPath(const std::string& key) {
    auto home = kivHome();
    if (!home) return std::unexpected(home.error());
    return *home + "/kives/" + key + ".json";
}

kiv::Result<Record> readRecord(const std::string& key) {
    if (key.empty()) return kiv::fail("bad kiv key");
    // Only lowercase letters, digits and '-' pass, so slashes, dots, spaces and uppercase are
    // refused and the path stays inside kives.
    for (char c : key) {
        if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return kiv::fail("bad kiv key");
    }
    auto path = recordPath(key);
    if (!path) return std::unexpected(path.error());
    auto text = kiv::readFile(*path);
    if (!text) return std::unexpected(text.error());
    return decodeRecord(*text);
}

WaitHooks defaultWaitHooks() {
    WaitHooks h;
    h.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    h.say = [](const std::string& line) {
        std::string l = line + "\n";
        (void)kiv::writeAll(2, l);
    };
    return h;
}

kiv::Result<std::optional<Record>> waitReady(const std::string& key) {
    return waitReady(key, readyWait(), defaultWaitHooks());
}

kiv::Result<std::optional<Record>> waitReady(const std::string& key, std::chrono::milliseconds wait,
                                             const WaitHooks& hooks) {
    using namespace std::chrono;
    // A download may take long, but an image that never finishes must not hold the call forever.
    constexpr auto pullCap = seconds(3660);
    const auto start = hooks.now();
    auto prev = start;
    nanoseconds pulled{0};
    std::string said;
    while (true) {
        auto rec = readRecord(key);
        auto now = hooks.now();
        // Only intervals ending at a poll that finds state pulling are added. For example, 10 min
        // of pulling and then 5 s of starting leaves about 5 s counted against wait.
        if (rec && rec->state == "pulling") pulled += now - prev;
        prev = now;
        if (rec) {
            if (rec->state == "ready") return std::optional<Record>(std::move(*rec));
            if (rec->state == "off") return std::optional<Record>();
            if (rec->state == "failed") {
                std::string text = rec->error.empty() ? "it could not start" : rec->error;
                // A failure that asks the user to restart Tarvik is passed through bare; any other
                // failure is wrapped with the status hint.
                if (text.find("Restart Tarvik") != std::string::npos) return kiv::fail(text);
                return kiv::fail("the sandbox is not available (" + text + "); run `tarvik sandbox status`");
            }
        }
        // Time-out happens when elapsed time minus pulling time exceeds wait, or when pulling
        // alone exceeds the cap. A missing record is an error only at this point, so a record
        // written late is still picked up.
        if ((now - start) - pulled > wait || pulled > pullCap) {
            if (!rec) return kiv::fail("no sandbox record for this project (" + rec.error().msg + ")");
            return kiv::fail("the sandbox did not start in time; run `tarvik sandbox status`");
        }
        // Status lines start only after 1.5 s, and a line is written again only when its text
        // changes, e.g. once for downloading and once for starting.
        if (now - start > milliseconds(1500)) {
            std::string line = rec && rec->state == "pulling"
                                   ? "tarvik: waiting for the sandbox image to download (once)..."
                                   : "tarvik: waiting for the sandbox to start...";
            if (line != said) {
                hooks.say(line);
                said = line;
            }
        }
        hooks.sleep(milliseconds(100));
    }
}

// Example: root /home/u/p/, croot /work/, cwd /home/u/p/src. r becomes /home/u/p and the prefix
// /home/u/p/ matches. c becomes /work, and the result is /work/src.
std::string mapPath(const std::string& cwd, const Record& rec) {
    const std::string& root = rec.root;
    const std::string& croot = rec.cRoot;
    if (cwd.empty()) return croot;
    // Without a project root nothing is known to lie inside the sandbox's project folder.
    if (root.empty()) return cwd;
    if (root == croot) return cwd;
    if (cwd == root) return croot;
    std::string r = root;
    if (r.back() == '/') r.pop_back();
    // Requiring the trailing slash keeps a sibling such as /home/u/pq from matching the root
    // /home/u/p.
    if (cwd.compare(0, r.size() + 1, r + "/") != 0) return cwd;
    std::string c = croot;
    if (!c.empty() && c.back() == '/') c.pop_back();
    return c + cwd.substr(r.size());
}

}  // namespace kivsh
