// kivsh: the shell shim that carries an agent's -c command into its sandbox.
#include <unistd.h>

#include "cmd/kivsh/shim.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    int code = kivsh::shimMain(args);
    // Output goes straight to the descriptors; the relay threads may still run and are never joined.
    _exit(code & 0xff);
}
