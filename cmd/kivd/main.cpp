/*
 * Runs kivdMain and ends with _exit, so no static destructors or atexit handlers run.
 */
#include <unistd.h>

#include "cmd/kivd/daemon.h"

int main(int argc, char** argv) {
    int status = kivd::kivdMain(argc, argv);
    ::_exit(status);
}
