#include <fcntl.h>

#include "cmd/kivrun/commands.h"
#include "sandbox/paths.h"
#include "sandbox/process_tree.h"
#include "common/fs.h"

#include <dirent.h>

namespace kivrun {

// Runs as id 0 of a user namespace that maps the sandbox's subordinate ids, so their files are its own.
// The folder itself stays for the caller to delete.
Result<> rmtreeInner(Args args) {
    if (args.empty()) return fail("no folder");
    std::string folder = args[0];
    if (folder.empty() || absPath(folder) == "/") return fail("refusing to empty " + absPath(folder));
    std::vector<std::string> names;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string_view n = e->d_name;
            if (n != "." && n != "..") names.emplace_back(n);
        }
        ::closedir(d);
    }
    for (const auto& n : names)
        if (auto r = removeTree(folder + "/" + n); !r) return r;
    return {};
}

}  // namespace kivrun
