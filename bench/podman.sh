# Sourced by the benchmarks: podman as the peer for sandboxes and exec, rootful, with the runc runtime
# and the limits the project's engineering notes give. podman_image WORK imports the busybox root of
# scripts/make-busybox-image as $podman_img (fails when podman is missing); podman_image_remove drops it.
podman_flags=(--network host --runtime runc --ulimit nofile=20000:20000 --ulimit nproc=32768:32768)
podman_img=
podman_image() {
  command -v podman >/dev/null || { echo "bench: podman is not installed: its rows are left out" >&2; return 1; }
  local scripts
  scripts=$(cd "$(dirname "${BASH_SOURCE[0]}")/../scripts" && pwd)
  [ -f "$1/busybox.tar" ] || "$scripts/make-busybox-image" "$1/busybox.tar"
  podman_img=localhost/kiv-bench-$$/busybox:1
  podman import -q "$1/busybox.tar" "$podman_img" >/dev/null
}
podman_image_remove() {
  if [ -n "$podman_img" ]; then podman rmi -f "$podman_img" >/dev/null 2>&1 || true; fi
  podman_img=
}
