/*
 * Builds the changes op's JSON array by matching the root walk against the loaded baseline, one
 * entry at a time; baseline entries the walk never reached become deletions. ParentTrack turns
 * each walked path's folder into its baseline entry, so each lookup compares only one name below a
 * known parent.
 */
#include "cmd/kivd/changes.h"

#include <algorithm>

#include "cmd/kivd/baseline.h"
#include "cmd/kivd/files.h"
#include "common/text.h"
#include "proto/stat_entry.h"

namespace kivd {

namespace {

struct Change {
    char kind;
    proto::StatEntry entry;
};

}  // namespace

kiv::Result<std::string> changes(const std::vector<std::string>& paths, const std::map<std::string, std::string>& env) {
    auto base = loadBaseline();
    if (!base) return std::unexpected(base.error());
    const Baseline& b = **base;

    std::vector<std::string> keep;
    if (auto it = env.find("keep"); it != env.end()) keep = it->second.empty() ? std::vector<std::string>{} : kiv::splitOn(it->second, ',');
    std::vector<std::string> skip = kSkipDirs;
    skip.insert(skip.end(), paths.begin(), paths.end());
    Skipper test(std::move(keep), std::move(skip));

    std::vector<uint8_t> seen(b.size(), 0);
    std::vector<Change> list;
    ParentTrack track;
    walkRoot(test, [&](const std::string& path, const struct stat& st) {
        uint32_t parent = track.parentOf(path);
        uint32_t idx = b.find(parent, std::string_view(path).substr(path.rfind('/') + 1));
        // A folder that is not recorded is pushed with kNone, so the paths below it are looked up
        // under kNone as well.
        if (S_ISDIR(st.st_mode)) track.pushDir(path, idx);
        if (idx != Baseline::kNone) {
            seen[idx] = 1;
            // An unchanged entry is marked as seen and stays out of the list.
            if (b.sig(idx) == entrySig(st)) return;
        }
        list.push_back({idx != Baseline::kNone ? 'C' : 'A', statPath(path)});
    });
    for (uint32_t i = 0; i < b.size(); ++i) {
        if (seen[i]) continue;
        std::string p = b.path(i);
        // An unseen entry for which the walk's own Skipper test returns true is not reported.
        if (test(p)) continue;
        proto::StatEntry e;
        e.path = std::move(p);
        e.type = "missing";
        list.push_back({'D', std::move(e)});
    }
    // Sorting by path gives one order for additions, changes and deletions alike, whatever order
    // the walk took.
    std::sort(list.begin(), list.end(), [](const Change& x, const Change& y) { return x.entry.path < y.entry.path; });

    std::string out = "[";
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) out += ',';
        proto::appendStatEntry(out, list[i].entry, std::string_view(&list[i].kind, 1));
    }
    out += ']';
    return out;
}

}  // namespace kivd
