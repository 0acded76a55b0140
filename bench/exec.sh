#!/usr/bin/env bash
# kivd exec against nsenter into the same namespaces; kivsh against bash, nsenter and podman exec into a
# container of the same busybox image; large-block output through kivsh, a plain pipe and podman exec
# (exec_bench, as root). Prints Markdown table rows; progress goes to standard error.
set -euo pipefail
build=${1:-build}
bin=$(cd "$build/bin" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/podman.sh
. "$here/podman.sh"
work=$(mktemp -d /tmp/kiv-bench-exec.XXXXXX)
ctr=
cleanup() {
  if [ -n "$ctr" ]; then podman rm -f -t 0 "$ctr" >/dev/null 2>&1 || true; fi
  podman_image_remove
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if podman_image "$work"; then
  ctr=kiv-bench-exec-$$
  echo "exec: starting podman container $ctr" >&2
  podman run -d --name "$ctr" "${podman_flags[@]}" "$podman_img" sleep 1000000 >/dev/null
fi
echo "exec: running exec_bench" >&2
BENCH_PODMAN_CTR=$ctr "$bin/exec_bench" "$bin" "${BENCH_EXEC_ROUNDS:-200}" "${BENCH_EXEC_MIB:-256}" \
  "${BENCH_DD_MIB:-1024}" "${BENCH_PODMAN_ROUNDS:-30}"
