#!/usr/bin/env bash
# kivrun up to ready on a busybox image: a cold start (a new sandbox, kivd listening) against bwrap
# starting a one-off sandbox on the same root (the floor: it starts no daemon); up then rm, and rm
# alone, against podman (rootful, runc) doing the same with a container of the same image; a warm up
# (the running sandbox found and reused) apart. Prints Markdown table rows; progress goes to standard
# error. As root.
set -euo pipefail
build=${1:-build}
bin=$(cd "$build/bin" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
scripts=$(cd "$here/../scripts" && pwd)
cold_rounds=${BENCH_COLD_ROUNDS:-10}
warm_rounds=${BENCH_WARM_ROUNDS:-50}

# shellcheck source=bench/podman.sh
. "$here/podman.sh"

work=$(mktemp -d /tmp/kiv-bench-up.XXXXXX)
chmod 0755 "$work"
kiv= ctr=
cleanup() {
  if [ -n "$kiv" ] && [ -d "$kiv" ]; then "$bin/kivrun" rm --kiv "$kiv" >/dev/null 2>&1 || true; fi
  if [ -n "$ctr" ]; then podman rm -f -t 0 "$ctr" >/dev/null 2>&1 || true; fi
  podman_image_remove
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
log() { echo "up: $*" >&2; }
field() { python3 -c 'import json, sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$1" "$2"; }
# Milliseconds of one run of the command (output discarded).
ms() { "$here/measure" "$@" | awk '{ printf "%.2f", $1 * 1000 }'; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# "12.3 ms (10.1-15.0)": the median and the range of the figures on standard input.
spread() { sort -n | awk '{ v[NR] = $1 } END { printf "%.1f ms (%.1f-%.1f)", v[int((NR + 1) / 2)], v[1], v[NR] }'; }
add() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a + b }'; }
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
  printf '| `kivrun up --launcher %s` cold start to ready (busybox image), median (min-max) of %d | %s | bwrap one-off `true` (floor) | %s | %s (time) |\n' \
    "$l" "$cold_rounds" "$(printf '%s\n' "${@:1:$cold_rounds}" | spread)" \
    "$(printf '%s\n' "${@:$((cold_rounds + 1))}" | spread)" "$(ratio "$c" "$b")"
}
peer=(bwrap --unshare-pid --unshare-ipc --unshare-uts --ro-bind "$rootfs" / --proc /proc --dev /dev --tmpfs /tmp /bin/true)
have_podman=false
if podman_image "$work"; then have_podman=true; fi

for launcher in unshare bwrap; do
  log "cold, $launcher: $cold_rounds rounds"
  kiv=$work/kiv-$launcher-check
  answer=$(up "$kiv" --launcher "$launcher")
  "$bin/kivrun" rm --kiv "$kiv" >/dev/null
  [ "$(field "$answer" launcher)" = "$launcher" ] || { echo "up: not started by $launcher: $answer" >&2; exit 1; }
  cold=() bw=() rm=() both=() prun=() prm=()
  for r in $(seq "$cold_rounds"); do
    kiv=$work/kiv-$launcher-$r
    up_line "$kiv"
    cold+=("$(ms "${up_args[@]}" --launcher "$launcher")")
    rm+=("$(ms "$bin/kivrun" rm --kiv "$kiv")")
    both+=("$(add "${cold[-1]}" "${rm[-1]}")")
    bw+=("$(ms "${peer[@]}")")
    if $have_podman && [ "$launcher" = unshare ]; then
      prun+=("$(ms podman run --rm "${podman_flags[@]}" "$podman_img" true)")
      ctr=kiv-bench-up-$$-$r
      podman run -d --name "$ctr" "${podman_flags[@]}" "$podman_img" sleep 1000000 >/dev/null
      prm+=("$(ms podman rm -f -t 0 "$ctr")")
      ctr=
    fi
  done
  launcher_row "$launcher" "${cold[@]}" "${bw[@]}"
  if ((${#prun[@]})); then
    printf '| `kivrun up` then `kivrun rm` (busybox image, unshare), median (min-max) of %d | %s | `podman run --rm IMG true` | %s | %s (time) |\n' \
      "$cold_rounds" "$(printf '%s\n' "${both[@]}" | spread)" "$(printf '%s\n' "${prun[@]}" | spread)" \
      "$(ratio "$(printf '%s\n' "${both[@]}" | median)" "$(printf '%s\n' "${prun[@]}" | median)")"
    printf '| `kivrun rm` of a running sandbox (unshare), median (min-max) of %d | %s | `podman rm -f -t 0 CTR` of a running container | %s | %s (time) |\n' \
      "$cold_rounds" "$(printf '%s\n' "${rm[@]}" | spread)" "$(printf '%s\n' "${prm[@]}" | spread)" \
      "$(ratio "$(printf '%s\n' "${rm[@]}" | median)" "$(printf '%s\n' "${prm[@]}" | median)")"
  fi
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
printf '| `kivrun up` warm (running sandbox reused, not a new sandbox), median (min-max) of %d | %s | bwrap one-off `true` | %s | %s (time) |\n' \
  "$warm_rounds" "$(printf '%s\n' "${warm[@]}" | spread)" "$(printf '%s\n' "${bw2[@]}" | spread)" "$(ratio "$w" "$b2")"
