#!/usr/bin/env bash
# kivrun up to ready on a busybox image: a cold start (a new sandbox, kivd listening) and a warm one
# (the running sandbox found and reused), against bwrap starting a one-off sandbox on the same root
# (the tool a user would otherwise pick; it starts no daemon, so it does less than a cold up).
# Prints Markdown table rows; progress goes to standard error. As root.
set -euo pipefail
build=${1:-build}
bin=$(cd "$build/bin" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
scripts=$(cd "$here/../scripts" && pwd)
cold_rounds=${BENCH_COLD_ROUNDS:-10}
warm_rounds=${BENCH_WARM_ROUNDS:-50}

work=$(mktemp -d /tmp/kiv-bench-up.XXXXXX)
chmod 0755 "$work"
kiv=
cleanup() {
  if [ -n "$kiv" ] && [ -d "$kiv" ]; then "$bin/kivrun" rm --kiv "$kiv" >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
log() { echo "up: $*" >&2; }
field() { python3 -c 'import json, sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$1" "$2"; }
# Milliseconds of one run of the command (output discarded).
ms() { "$here/measure" "$@" | awk '{ printf "%.2f", $1 * 1000 }'; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

"$scripts/make-busybox-image" "$work/busybox.tar"
image=$(field "$("$bin/kivrun" import --store "$work/store" --file "$work/busybox.tar" --ref bench/busybox:1)" id)
rootfs=$work/store/images/$image/rootfs
[ -d "$rootfs" ] || { echo "up: no root folder at $rootfs" >&2; exit 1; }
mkdir -p "$work/project"

# The command line of an up of the sandbox in folder $1, in up_args.
up_line() {
  up_args=("$bin/kivrun" up --kiv "$1" --store "$work/store" --image "$image" --kivd "$bin/kivd"
    --port-file "$1/upper/run/kivd.port" --bind "$work/project=/project"
    --env KIVD_TOKEN=bench-token --env KIVD_LISTEN=127.0.0.1:0 --env KIVD_PORT_FILE=/run/kivd.port
    --env KIVD_SHELL=/bin/sh --env KIVD_ROOT=/project)
}
up() { up_line "$1"; shift; "${up_args[@]}" "$@"; }
launcher_row() {  # launcher, figures...: a cold start row
  local l=$1 c b; shift
  c=$(printf '%s\n' "${@:1:$cold_rounds}" | median); b=$(printf '%s\n' "${@:$((cold_rounds + 1))}" | median)
  printf '| `kivrun up --launcher %s` cold start to ready (busybox image), median of %d | %.1f ms | bwrap one-off `true` | %.1f ms | %s (time) |\n' \
    "$l" "$cold_rounds" "$c" "$b" "$(ratio "$c" "$b")"
}
peer=(bwrap --unshare-pid --unshare-ipc --unshare-uts --ro-bind "$rootfs" / --proc /proc --dev /dev --tmpfs /tmp /bin/true)

for launcher in unshare bwrap; do
  log "cold, $launcher: $cold_rounds rounds"
  kiv=$work/kiv-$launcher-check
  answer=$(up "$kiv" --launcher "$launcher")
  "$bin/kivrun" rm --kiv "$kiv" >/dev/null
  [ "$(field "$answer" launcher)" = "$launcher" ] || { echo "up: not started by $launcher: $answer" >&2; exit 1; }
  cold=() bw=()
  for r in $(seq "$cold_rounds"); do
    kiv=$work/kiv-$launcher-$r
    up_line "$kiv"
    cold+=("$(ms "${up_args[@]}" --launcher "$launcher")")
    "$bin/kivrun" rm --kiv "$kiv" >/dev/null
    bw+=("$(ms "${peer[@]}")")
  done
  launcher_row "$launcher" "${cold[@]}" "${bw[@]}"
done
kiv=$work/kivwarm
up "$kiv" >/dev/null
log "warm: $warm_rounds rounds"
warm=() bw2=()
answer=$(up "$kiv")
[ "$(field "$answer" reused)" = True ] || { echo "up: the running sandbox was not reused: $answer" >&2; exit 1; }
for r in $(seq "$warm_rounds"); do
  up_line "$kiv"
  warm+=("$(ms "${up_args[@]}")")
  bw2+=("$(ms "${peer[@]}")")
done
"$bin/kivrun" rm --kiv "$kiv" >/dev/null
kiv=

w=$(printf '%s\n' "${warm[@]}" | median); b2=$(printf '%s\n' "${bw2[@]}" | median)
printf '| `kivrun up` warm (running sandbox reused), median of %d | %.1f ms | bwrap one-off `true` | %.1f ms | %s (time) |\n' \
  "$warm_rounds" "$w" "$b2" "$(ratio "$w" "$b2")"
