#!/usr/bin/env bash
# vantor-pty: protocol encode + decode per message against the socket cost of the same frame, and the
# terminal actor's output throughput against the emulator alone (pty_bench, Google Benchmark).
# Prints Markdown table rows; progress goes to standard error.
set -euo pipefail
build=${1:-build}
bin=$(cd "$build/bin" && pwd)
[ -x "$bin/pty_bench" ] || { echo "pty: $bin/pty_bench is missing (libbenchmark-dev)" >&2; exit 1; }
out=$(mktemp /tmp/kiv-bench-pty.XXXXXX.json)
trap 'rm -f "$out"' EXIT
echo "pty: running pty_bench" >&2
"$bin/pty_bench" --benchmark_min_time=1 --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  --benchmark_format=json --benchmark_out="$out" --benchmark_out_format=json >/dev/null
python3 - "$out" <<'PY'
import json, sys
runs = {b["run_name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("aggregate_name") == "median"}
def ns(name):
    b = runs[name]
    return b["real_time"] * {"ns": 1, "us": 1e3, "ms": 1e6}[b["time_unit"]]
def mibs(name):
    return runs[name]["bytes_per_second"] / (1 << 20)
for what, codec, sock in [("request (`write`, 64 B of input)", "BM_RequestEncodeDecode", "BM_RequestSocket"),
                          ("response (`list` of 8 terminals)", "BM_ResponseEncodeDecode", "BM_ResponseSocket")]:
    a, b = ns(codec), ns(sock)
    print(f"| vantor-pty {what}: encode + decode, median of 3 | {a:.0f} ns | the same frame through a Unix socket pair | {b:.0f} ns | {a / b:.2f} (time) |")
for what, arg in [("plain text", 0), ("colour-heavy text", 1)]:
    a, b = mibs(f"BM_Actor/{arg}/real_time"), mibs(f"BM_Emulator/{arg}/real_time")
    print(f"| vantor-pty terminal actor, {what} (32 MiB in 8 KiB reads), median of 3 | {a:.1f} MiB/s | emulator alone | {b:.1f} MiB/s | {a / b:.2f} (speed) |")
a, b = mibs("BM_ActorSubscribers/9/iterations:3/real_time"), mibs("BM_ActorSubscribers/0/iterations:3/real_time")
print(f"| vantor-pty event delivery to 1 controller + 8 observers (64 MiB colour-heavy), median of 3 | {a:.1f} MiB/s | the actor with no subscriber | {b:.1f} MiB/s | {a / b:.2f} (speed) |")
t, scan = ns("BM_ListTerminals/real_time") / 1e6, ns("BM_ProcScan/real_time") / 1e6
print(f"| vantor-pty `list` of 100 terminals, median of 3 | {t:.1f} ms | one foreground walk of /proc | {scan:.2f} ms | {t / scan:.0f} (time) |")
PY
