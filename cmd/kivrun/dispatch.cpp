/*
 * Maps kivrun's first argument to a handler and turns the result into an exit status. With no
 * command the usage line goes to stderr and the status is 2. probe-inner is checked before the
 * table and always exits 0. For any other name, an unknown name, a handler's failure or a thrown
 * std::exception reaches emitError and gives status 1.
 */
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "cmd/kivrun/commands.h"
#include "common/text.h"

namespace kivrun {

namespace {
using Handler = Result<> (*)(Args);

struct Command {
    std::string_view name;
    Handler handler;
};

// Fixes remove to false so cmdStop fits the one-argument Handler type of the table.
Result<> stopHandler(Args a) { return cmdStop(a, false); }

constexpr Command commands[] = {
    {"probe", cmdProbe},     {"pull", cmdPull},         {"import", cmdImport}, {"image", cmdImage},
    {"up", cmdUp},           {"stop", stopHandler},     {"rm", cmdRm},         {"status", cmdStatus},
    {"enter", cmdEnter},     {"rmimage", cmdRmImage},   {"init", cmdInit},     {"rmtree", rmtreeInner},
    {"version", cmdVersion}, {"--version", cmdVersion},
};
}  // namespace

int run(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "%s\n", std::string(kUsageLine).c_str());
        return 2;
    }
    std::string_view name = argv[1];
    Args rest(argv + 2, size_t(argc - 2));
    if (name == "probe-inner") {
        probeInner(rest);
        return 0;
    }
    // Starts as the unknown-command failure, so a name that matches no entry falls through to
    // emitError unchanged.
    Result<> r = fail("unknown command " + kiv::quote(name));
    for (const auto& c : commands) {
        if (c.name == name) {
            // A library's exception must still end in the one answer line.
            try {
                r = c.handler(rest);
            } catch (const std::exception& e) {
                r = fail(std::string(name) + ": " + e.what());
            }
            break;
        }
    }
    if (r) return 0;
    emitError(r.error());
    return 1;
}

}  // namespace kivrun
