/*
 * Converts the sandbox records (Spec, State, InitReport and the BindSpec inside them) to and from
 * JSON. Writers build ordered_json, so keys come out in the order they are set, and several
 * writers leave out optional keys that are empty. Readers first require a JSON object through
 * parseObject, then pull each key with take or bindsOf, so a missing, null or mistyped key keeps
 * the struct's default instead of failing the whole record. writeJSONFile serialises any of these
 * values and hands the text to kiv::writeFileAtomic.
 */
#include "sandbox/records.h"

#include "common/fs.h"
#include "common/text.h"

namespace kivrun {

using nlohmann::ordered_json;
using kiv::Result;
using kiv::fail;

namespace {

// Readers accept any object with these keys: a missing key or one of another type keeps the default.
template <class T>
void take(const nlohmann::json& j, const char* key, T& out) {
    // A null value is treated like a missing key, so writers may emit null (as specJSON does for
    // binds) without the reader failing.
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    // A type mismatch makes get<T> throw; it is swallowed, and because the converted value exists
    // before the assignment, out keeps its old value.
    try {
        out = it->get<T>();
    } catch (const nlohmann::json::exception&) {
    }
}

// Anything but an array under key yields no binds, and non-object elements are skipped. For
// example, [{"src":"a"}, 3] yields one bind with src "a", an empty dst and ro false.
std::vector<BindSpec> bindsOf(const nlohmann::json& j, const char* key) {
    std::vector<BindSpec> out;
    auto it = j.find(key);
    if (it == j.end() || !it->is_array()) return out;
    for (const auto& b : *it) {
        if (!b.is_object()) continue;
        BindSpec s;
        take(b, "src", s.src);
        take(b, "dst", s.dst);
        take(b, "ro", s.ro);
        out.push_back(std::move(s));
    }
    return out;
}

// Parsing with exceptions off yields a discarded value on a syntax error. "[]" parses but is not
// an object, so both cases give the same "<what>: not a JSON object" failure.
Result<nlohmann::json> parseObject(const std::string& text, const char* what) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return fail(std::string(what) + ": not a JSON object");
    return j;
}

}  // namespace

ordered_json bindJSON(const BindSpec& b) {
    ordered_json j;
    j["src"] = b.src;
    j["dst"] = b.dst;
    // ro is written only when true; an absent ro reads back as false through take, so the round
    // trip holds.
    if (b.ro) j["ro"] = true;
    return j;
}

ordered_json specJSON(const Spec& s) {
    ordered_json j;
    j["lower"] = s.lower;
    j["upper"] = s.upper;
    j["work"] = s.work;
    j["merged"] = s.merged;
    if (!s.fuse.empty()) j["fuse"] = s.fuse;
    j["kivd"] = s.kivd;
    if (!s.resolv.empty()) j["resolv"] = s.resolv;
    if (!s.hosts.empty()) j["hosts"] = s.hosts;
    // An empty bind list is written as null rather than left out; bindsOf reads null as no binds.
    if (s.binds.empty()) {
        j["binds"] = nullptr;
    } else {
        j["binds"] = ordered_json::array();
        for (const auto& b : s.binds) j["binds"].push_back(bindJSON(b));
    }
    j["env"] = s.env;
    j["hostname"] = s.hostname;
    j["init_out"] = s.initOut;
    j["root"] = s.root;
    if (s.noKernelOverlay) j["no_kernel_overlay"] = true;
    j["apt_root"] = s.aptRoot;
    if (!s.shadowStore.empty()) j["shadow_store"] = s.shadowStore;
    // Unlike binds, an empty shadows list is left out entirely; bindsOf gives an empty list for a
    // missing key as well.
    if (!s.shadows.empty()) {
        j["shadows"] = ordered_json::array();
        for (const auto& b : s.shadows) j["shadows"].push_back(bindJSON(b));
    }
    if (!s.shadowProject.empty()) j["shadow_project"] = s.shadowProject;
    return j;
}

Result<Spec> parseSpec(const std::string& text) {
    auto j = parseObject(text, "spec");
    if (!j) return std::unexpected(j.error());
    Spec s;
    take(*j, "lower", s.lower);
    take(*j, "upper", s.upper);
    take(*j, "work", s.work);
    take(*j, "merged", s.merged);
    take(*j, "fuse", s.fuse);
    take(*j, "kivd", s.kivd);
    take(*j, "resolv", s.resolv);
    take(*j, "hosts", s.hosts);
    s.binds = bindsOf(*j, "binds");
    take(*j, "env", s.env);
    take(*j, "hostname", s.hostname);
    take(*j, "init_out", s.initOut);
    take(*j, "root", s.root);
    take(*j, "no_kernel_overlay", s.noKernelOverlay);
    take(*j, "apt_root", s.aptRoot);
    take(*j, "shadow_store", s.shadowStore);
    s.shadows = bindsOf(*j, "shadows");
    take(*j, "shadow_project", s.shadowProject);
    return s;
}

ordered_json stateJSON(const State& s) {
    ordered_json j;
    j["pid"] = s.pid;
    j["port"] = s.port;
    j["launcher"] = s.launcher;
    j["idmap"] = s.idmap;
    j["overlay"] = s.overlay;
    j["image"] = s.image;
    j["started"] = s.started;
    j["version"] = s.version;
    // shadows and egress are the only State keys left out when empty; parseState restores them as
    // empty through take's defaults.
    if (!s.shadows.empty()) j["shadows"] = s.shadows;
    if (!s.egress.empty()) j["egress"] = s.egress;
    return j;
}

Result<State> parseState(const std::string& text) {
    auto j = parseObject(text, "state");
    if (!j) return std::unexpected(j.error());
    State s;
    take(*j, "pid", s.pid);
    take(*j, "port", s.port);
    take(*j, "launcher", s.launcher);
    take(*j, "idmap", s.idmap);
    take(*j, "overlay", s.overlay);
    take(*j, "image", s.image);
    take(*j, "started", s.started);
    take(*j, "version", s.version);
    take(*j, "shadows", s.shadows);
    take(*j, "egress", s.egress);
    return s;
}

// All four keys are always written, so a default report gives a fixed text.
std::string initReportText(const InitReport& r) {
    ordered_json j;
    j["made"] = r.made;
    j["ms"] = r.ms;
    j["overlay"] = r.overlay;
    j["shadows"] = r.shadows;
    return kiv::jsonText(j);
}

Result<InitReport> parseInitReport(const std::string& text) {
    auto j = parseObject(text, "init report");
    if (!j) return std::unexpected(j.error());
    InitReport r;
    take(*j, "made", r.made);
    take(*j, "ms", r.ms);
    take(*j, "overlay", r.overlay);
    take(*j, "shadows", r.shadows);
    return r;
}

Result<> writeJSONFile(const std::string& path, const ordered_json& value) {
    // Indent of two, non-ASCII kept as UTF-8, and invalid UTF-8 replaced instead of making dump
    // throw.
    std::string text = value.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
    return kiv::writeFileAtomic(path, text, 0600);
}

}  // namespace kivrun
