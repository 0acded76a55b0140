#!/usr/bin/env bash
# kivd's baseline, change list and tar export on a root of about 100k entries made from this machine's
# /usr (files_bench, as root). Prints Markdown table rows; progress goes to standard error.
set -euo pipefail
build=${1:-build}
bin=$(cd "$build/bin" && pwd)
work=$(mktemp -d /var/tmp/kiv-bench-files.XXXXXX)
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
root=$work/root
mkdir -p "$root/bin" "$root/sbin" "$root/usr/bin" "$root/usr/sbin" "$root/etc" "$root/usr/lib" "$root/tmp" "$root/root"
cp /bin/busybox "$root/bin/busybox"
for a in $(/bin/busybox --list-full); do [ -e "$root/$a" ] || ln -s /bin/busybox "$root/$a"; done
echo welcome > "$root/etc/motd"
for d in usr/include usr/lib/python3.11 usr/lib/python3 usr/libexec usr/share; do
  # Hard links where /var/tmp and /usr share a file system: no 1.3 GB copy.
  cp -al "/$d" "$root/$d" 2>/dev/null || cp -a "/$d" "$root/$d"
done
# Read once, so the first boot's walk and the peers all meet a warm cache.
echo "files: root of $(find "$root" | wc -l) entries" >&2
"$bin/files_bench" "$root" "${BENCH_FILES_ROUNDS:-3}"
