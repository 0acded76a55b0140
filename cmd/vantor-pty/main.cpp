/*
 * Entry point: ignores SIGPIPE, runs vantor::cli::run with the daemon runner, and prints any error
 * and exits with 1.
 */
#include <signal.h>

#include <string>
#include <vector>

#include "cli.h"
#include "daemon/daemon.h"

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    auto result = vantor::cli::run(args, vantor::daemon::runDaemon);
    if (!result) {
        (void)vantor::cli::writeErr("error: " + result.error().what() + "\n");
        return 1;
    }
    return 0;
}
