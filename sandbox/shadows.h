// Shadows on the host: build folders of the project covered, inside the sandbox, by folders of the
// sandbox's own shadow store; the plan file shadows.json, the made-folder list .made.json shared with
// kivd, and the removal of the empty folders made as mount points.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sandbox/init_stage.h"
#include "sandbox/in_root.h"
#include "sandbox/records.h"
#include "common/error.h"

namespace kivrun {

struct LazyRule {
    std::string dir;
    std::vector<std::string> whenAny;
    bool operator==(const LazyRule&) const = default;
};

struct ShadowsFile {
    std::string store;
    std::vector<BindSpec> binds;
    std::optional<BindSpec> project;
    std::vector<std::string> shadows;
    std::vector<std::string> made;
    std::vector<LazyRule> lazy;
    int64_t depth = 0;
    std::vector<std::string> kSkipDirs;
};

struct ShadowPlan {
    std::string store;    // absolute
    std::string project;  // the project's path inside the sandbox
    std::vector<BindSpec> binds;
};

kiv::Result<LazyRule> parseLazyRule(const std::string& text);
bool hasDotDot(std::string_view path);
bool within(std::string_view path, std::string_view root);
std::vector<std::string> unionOf(const std::vector<std::string>& a, const std::vector<std::string>& b);

kiv::Result<ShadowPlan> planShadows(const std::string& kiv, const std::string& store,
                                    const std::vector<std::string>& shadows, const std::string& root,
                                    const std::vector<BindSpec>& binds, const std::vector<LazyRule>& lazy);
// In the init stage: binds the store and the planned shadows; never fails the start.
Prepared bindShadows(RootFS& root, const Spec& spec);

std::optional<ShadowsFile> readShadowsFile(const std::string& kiv);
kiv::Result<> writeShadowsFile(const std::string& kiv, const ShadowsFile& f);
void recordShadowMade(const std::string& kiv, const std::vector<std::string>& made);
std::vector<std::string> readInitMade(const std::string& kiv);
std::vector<std::string> readKivMadeFile(const std::string& store);

// A made path inside the sandbox as components below the host project; nullopt refuses it.
std::optional<std::vector<std::string>> projectRel(const std::string& path, const ShadowsFile& f);
struct LazyMatch {
    size_t prefix = 0;
    std::vector<std::string> markers;
};
std::optional<LazyMatch> lazyMatch(const std::vector<std::string>& comps, const ShadowsFile& f);
int rmdirAt(int dir, const std::string& name);
// 0 removed or gone, 1 failed (try again later), 2 not to be removed.
int removeEmptyDir(const std::string& root, const std::vector<std::string>& comps, size_t n,
                   const std::vector<std::string>& markers);
// Before a start and on stop and rm: removes the empty folders made for shadows; never fails.
void removeShadowMade(const std::string& kiv);

}  // namespace kivrun
