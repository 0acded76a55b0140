/*
 * Hands the whole argv to kivrun::run and exits with its status.
 */
#include "cmd/kivrun/commands.h"

int main(int argc, char** argv) { return kivrun::run(argc, argv); }
