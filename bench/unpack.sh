#!/usr/bin/env bash
# Layer unpacking, and pull + unpack from a local registry, on a layered image made from this
# machine's files (no downloads):
#   our unpacker (unpack_bench, the image store's unpacker)  vs  tar -xzf of the same layers, umoci unpack;
#   kivrun pull from 127.0.0.1                               vs  skopeo copy + umoci unpack, tar -xzf.
# Prints Markdown table rows; progress goes to standard error.
set -euo pipefail
build=${1:-build}
bin=$(cd "$build/bin" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
measure=$here/measure
rounds=${BENCH_ROUNDS:-2}

work=$(mktemp -d /var/tmp/kiv-bench-layers.XXXXXX)
registry_pid=
cleanup() {
  if [ -n "$registry_pid" ]; then kill "$registry_pid" 2>/dev/null || true; wait "$registry_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
log() { echo "unpack: $*" >&2; }
secs() { cut -d' ' -f1 <<<"$1"; }
kib() { cut -d' ' -f2 <<<"$1"; }
best() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b + 0 < a + 0) ? b : a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# Four gzipped layers: many small headers, a Python library tree, helper programs, then a layer that
# replaces a folder of the first one (as image updates do).
layers=()
i=0
for src in usr/include "usr/lib/python3.11 usr/lib/python3" usr/libexec usr/include/linux; do
  i=$((i + 1))
  # shellcheck disable=SC2086
  tar -C / --sort=name -cf - $src 2>/dev/null | gzip -n > "$work/layer$i.tar.gz"
  layers+=("$work/layer$i.tar.gz")
done
compressed=$(du -cb "${layers[@]}" | tail -1 | cut -f1)
log "made ${#layers[@]} layers, $((compressed / 1000000)) MB compressed"

# The same layers as an OCI layout, for umoci and skopeo.
L=$work/layout
mkdir -p "$L/blobs/sha256"
printf '{"imageLayoutVersion":"1.0.0"}' > "$L/oci-layout"
descs= diffids=
for l in "${layers[@]}"; do
  d=$(sha256sum "$l" | cut -c1-64); cp "$l" "$L/blobs/sha256/$d"
  s=$(stat -c %s "$l"); u=$(gzip -dc "$l" | sha256sum | cut -c1-64)
  descs="$descs${descs:+,}{\"mediaType\":\"application/vnd.oci.image.layer.v1.tar+gzip\",\"digest\":\"sha256:$d\",\"size\":$s}"
  diffids="$diffids${diffids:+,}\"sha256:$u\""
done
printf '{"architecture":"amd64","os":"linux","config":{},"rootfs":{"type":"layers","diff_ids":[%s]}}' "$diffids" > "$work/config"
c=$(sha256sum "$work/config" | cut -c1-64); cs=$(stat -c %s "$work/config"); cp "$work/config" "$L/blobs/sha256/$c"
printf '{"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":"sha256:%s","size":%s},"layers":[%s]}' "$c" "$cs" "$descs" > "$work/manifest"
m=$(sha256sum "$work/manifest" | cut -c1-64); ms=$(stat -c %s "$work/manifest"); cp "$work/manifest" "$L/blobs/sha256/$m"
printf '{"schemaVersion":2,"manifests":[{"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":"sha256:%s","size":%s,"annotations":{"org.opencontainers.image.ref.name":"big"}}]}' "$m" "$ms" > "$L/index.json"

# --- unpack: alternate the three, keep each one's best time.
tar_s= ours_s= umoci_s= ours_kib=0
for r in $(seq "$rounds"); do
  log "unpack round $r/$rounds"
  m=$("$measure" bash -c 'mkdir "$1"; shift; for l; do tar -C "$0" -xzf "$l"; done' "$work/tar" "$work/tar" "${layers[@]}")
  tar_s=$(best "$tar_s" "$(secs "$m")")
  unpacked=$(du -sb "$work/tar" | cut -f1)
  rm -rf "$work/tar"
  m=$("$measure" "$bin/unpack_bench" "$work/ours" "${layers[@]}")
  ours_s=$(best "$ours_s" "$(secs "$m")"); ours_kib=$(kib "$m")
  rm -rf "$work/ours"
  m=$("$measure" umoci unpack --image "$L:big" "$work/umoci")
  umoci_s=$(best "$umoci_s" "$(secs "$m")")
  rm -rf "$work/umoci"
done
what="${#layers[@]} layers, $((compressed / 1000000)) MB gzip, $((unpacked / 1000000)) MB unpacked"
printf '| layer unpack (%s), best of %d | %.2f s, peak %d MiB | tar -xzf | %.2f s | %s (time) |\n' \
  "$what" "$rounds" "$ours_s" $((ours_kib / 1024)) "$tar_s" "$(ratio "$ours_s" "$tar_s")"
printf '| layer unpack (same image) | %.2f s | umoci unpack | %.2f s | %s (time) |\n' \
  "$ours_s" "$umoci_s" "$(ratio "$ours_s" "$umoci_s")"

# --- pull + unpack from a registry on 127.0.0.1, started and stopped here.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/registry"
cat > "$work/registry/config.yml" <<EOF
version: 0.1
log:
  level: error
  accesslog:
    disabled: true
storage:
  filesystem:
    rootdirectory: $work/registry/storage
http:
  addr: "127.0.0.1:$port"
  secret: kiv-bench-secret
EOF
docker-registry serve "$work/registry/config.yml" > "$work/registry/log" 2>&1 &
registry_pid=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done
ref=127.0.0.1:$port/bench/layers:1
skopeo copy --quiet --dest-tls-verify=false "oci:$L:big" "docker://$ref" >&2

kivrun_s= skopeo_s= pull_kib=0
for r in $(seq "$rounds"); do
  log "pull round $r/$rounds"
  m=$("$measure" "$bin/kivrun" pull --store "$work/store" --ref "$ref")
  kivrun_s=$(best "$kivrun_s" "$(secs "$m")"); pull_kib=$(kib "$m")
  rm -rf "$work/store"
  m=$("$measure" bash -c 'skopeo copy --quiet --src-tls-verify=false "docker://$0" "oci:$1:big" &&
                          umoci unpack --image "$1:big" "$2" >/dev/null' "$ref" "$work/sk" "$work/skroot")
  skopeo_s=$(best "$skopeo_s" "$(secs "$m")")
  rm -rf "$work/sk" "$work/skroot"
done
kill "$registry_pid"; wait "$registry_pid" 2>/dev/null || true; registry_pid=
printf '| pull + unpack from 127.0.0.1 (same image), best of %d | %.2f s, peak %d MiB | skopeo copy + umoci unpack | %.2f s | %s (time) |\n' \
  "$rounds" "$kivrun_s" $((pull_kib / 1024)) "$skopeo_s" "$(ratio "$kivrun_s" "$skopeo_s")"
printf '| pull + unpack from 127.0.0.1 (same image) | %.2f s | tar -xzf of the layers | %.2f s | %s (time) |\n' \
  "$kivrun_s" "$tar_s" "$(ratio "$kivrun_s" "$tar_s")"
