#include "cmd/kivsh/args.h"

namespace kivsh {

ShellArgs parseShellArgs(const std::vector<std::string>& args) {
    ShellArgs out;
    size_t i = 0;
    bool found = false;
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-l" || a == "--login") {
            out.login = true;
            continue;
        }
        if (a == "-c") {
            found = true;
            break;
        }
        if (a == "-lc" || a == "-cl") {
            out.login = true;
            found = true;
            break;
        }
        // Other single-dash options (-e, -i, -x) don't change where the command runs; -ec and the like
        // are left to the real shell, which knows their meaning.
        if (a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find('c') == std::string::npos) continue;
        break;
    }
    if (!found || i + 1 >= args.size()) {
        return ShellArgs{};
    }
    out.command = args[i + 1];
    out.rest.assign(args.begin() + long(i) + 2, args.end());
    out.ok = true;
    return out;
}

}  // namespace kivsh
