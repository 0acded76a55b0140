// A fresh folder under /tmp for one test, removed with everything in it when the test ends, also when
// the test fails. It is world-readable, so plain users that a test runs as can reach what it holds.
#pragma once

#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/tree.h"

namespace kivtest {

class TempDir {
public:
    // `base` is /dev/shm for trees too large for the disk's pace.
    explicit TempDir(std::string_view prefix = "kivtest", std::string_view base = "/tmp") {
        std::string tmpl = std::string(base) + "/" + std::string(prefix) + "-XXXXXX";
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp " + tmpl + ": " + std::strerror(errno));
        ::chmod(tmpl.c_str(), 0755);
        path_ = tmpl;
    }
    ~TempDir() {
        if (path_.empty()) return;
        // A mount a failed test left below the folder is taken away first: the removal must not reach
        // into a file system that was bound here from elsewhere.
        std::vector<std::string> below = mountsBelow();
        for (auto it = below.rbegin(); it != below.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
        (void)kiv::removeTree(path_);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

private:
    // The mount points below the folder in the order they were mounted (mountinfo's fifth field, with
    // its octal escapes undone).
    std::vector<std::string> mountsBelow() const {
        std::vector<std::string> out;
        std::ifstream in("/proc/self/mountinfo");
        std::string line;
        while (std::getline(in, line)) {
            size_t at = 0;
            for (int field = 0; field < 4 && at != std::string::npos; ++field) at = line.find(' ', at + 1);
            if (at == std::string::npos) continue;
            size_t end = line.find(' ', at + 1);
            std::string raw = line.substr(at + 1, end - at - 1), point;
            for (size_t i = 0; i < raw.size(); ++i) {
                if (raw[i] == '\\' && i + 3 < raw.size()) {
                    point += char((raw[i + 1] - '0') * 64 + (raw[i + 2] - '0') * 8 + (raw[i + 3] - '0'));
                    i += 3;
                } else {
                    point += raw[i];
                }
            }
            if (point.starts_with(path_ + "/")) out.push_back(point);
        }
        return out;
    }

    std::string path_;
};

}  // namespace kivtest
