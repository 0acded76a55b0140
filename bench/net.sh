#!/usr/bin/env bash
# kivd's egress proxy against tinyproxy, and its connect splice against socat (net_bench, as root).
# Prints Markdown table rows; progress goes to standard error.
set -euo pipefail
build=${1:-build}
bin=$(cd "$build/bin" && pwd)
echo "net: running net_bench" >&2
"$bin/net_bench" "${BENCH_NET_SECONDS:-3}" "${BENCH_NET_MIB:-1024}"
