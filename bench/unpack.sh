#!/usr/bin/env bash
# Unpacking a large layered image: our unpacker against `tar -xzf` of the same layers (in order,
# into one folder) and against `umoci unpack` of the same image.
set -euo pipefail
build=${1:-build}
bin=$(cd "$build" && pwd)/bin
. "$(dirname "$0")/lib.bash"
bench_image
work=$(mktemp -d /var/tmp/kiv-bench-unpack.XXXXXX)
trap 'rm -rf "$work"' EXIT

drop_caches; t0=$(now); tar_layers "$work/tar"; t1=$(now); rm -rf "$work/tar"
drop_caches; t2=$(now); "$bin/unpack_bench" "$work/ours" "${layers[@]}" 2> "$work/ours.err"; t3=$(now)
unpacked=$(du -sb "$work/ours" | cut -f1); rm -rf "$work/ours"
rss=$(awk '/maxrss_kib/ {print $2}' "$work/ours.err")
drop_caches; t4=$(now); umoci unpack --image "$layout:big" "$work/umoci" >/dev/null; t5=$(now)

tar_s=$(secs "$t0" "$t1"); ours_s=$(secs "$t2" "$t3"); umoci_s=$(secs "$t4" "$t5")
printf 'unpack: %d MB compressed, %d MB unpacked, %d layers\n' $(($(du -cb "${layers[@]}" | tail -1 | cut -f1) / 1000000)) $((unpacked / 1000000)) ${#layers[@]}
printf '| tar -xzf | %s s | 1.00 |\n' "$tar_s"
printf '| ours (unpacker) | %s s | %s | peak memory %d MiB\n' "$ours_s" "$(ratio "$ours_s" "$tar_s")" $((rss / 1024))
printf '| umoci unpack | %s s | %s |\n' "$umoci_s" "$(ratio "$umoci_s" "$tar_s")"
