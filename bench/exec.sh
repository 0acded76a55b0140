#!/usr/bin/env bash
# kivd exec against nsenter into the same namespaces, and kivsh against bash (exec_bench, as root).
# Prints Markdown table rows; progress goes to standard error.
set -euo pipefail
build=${1:-build}
bin=$(cd "$build/bin" && pwd)
echo "exec: running exec_bench" >&2
"$bin/exec_bench" "$bin" "${BENCH_EXEC_ROUNDS:-200}" "${BENCH_EXEC_MIB:-256}"
