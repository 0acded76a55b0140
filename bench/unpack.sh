#!/usr/bin/env bash
# Layer unpacking, and pull + unpack from a local registry, on a layered image made from this
# machine's files (no downloads):
#   our unpacker (unpack_bench, the image store's unpacker)  vs  tar -xzf of the same layers, umoci unpack;
#   kivrun pull from 127.0.0.1                               vs  tar -xzf of the layers, podman pull,
#                                                                skopeo copy + umoci unpack.
# Prints Markdown table rows; progress goes to standard error.
set -euo pipefail
build=${1:-build}
bin=$(cd "$build/bin" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
measure=$here/measure
rounds=${BENCH_ROUNDS:-3}

work=$(mktemp -d /var/tmp/kiv-bench-layers.XXXXXX)
registry_pid= ref=
podman_rmi() { if [ -n "$ref" ] && command -v podman >/dev/null; then podman rmi -f "$ref" >/dev/null 2>&1 || true; fi; }
cleanup() {
  podman_rmi
  if [ -n "$registry_pid" ]; then kill "$registry_pid" 2>/dev/null || true; wait "$registry_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
log() { echo "unpack: $*" >&2; }
secs() { cut -d' ' -f1 <<<"$1"; }
kib() { cut -d' ' -f2 <<<"$1"; }
# "1.23 s (1.10-1.80), peak 13 MiB": median and range of the seconds in $1, the largest KiB in $2.
spread() {
  printf '%s\n' $1 | sort -n | awk -v kib="$(printf '%s\n' $2 | sort -n | tail -1)" \
    '{ v[NR] = $1 } END { printf "%.2f s (%.2f-%.2f), peak %d MiB", v[int((NR + 1) / 2)], v[1], v[NR], kib / 1024 }'
}
median() { printf '%s\n' $1 | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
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

# --- unpack: alternate the three; each one's median and range, and its largest process.
tar_s= tar_k= ours_s= ours_k= umoci_s= umoci_k=
for r in $(seq "$rounds"); do
  log "unpack round $r/$rounds"
  m=$("$measure" --peak bash -c 'mkdir "$1"; shift; for l; do tar -C "$0" -xzf "$l"; done' "$work/tar" "$work/tar" "${layers[@]}")
  tar_s+=" $(secs "$m")"; tar_k+=" $(kib "$m")"
  unpacked=$(du -sb "$work/tar" | cut -f1)
  rm -rf "$work/tar"
  m=$("$measure" --peak "$bin/unpack_bench" "$work/ours" "${layers[@]}")
  ours_s+=" $(secs "$m")"; ours_k+=" $(kib "$m")"
  rm -rf "$work/ours"
  m=$("$measure" --peak umoci unpack --image "$L:big" "$work/umoci")
  umoci_s+=" $(secs "$m")"; umoci_k+=" $(kib "$m")"
  rm -rf "$work/umoci"
done
what="${#layers[@]} layers, $((compressed / 1000000)) MB gzip, $((unpacked / 1000000)) MB unpacked"
printf '| layer unpack (%s), median (min-max) of %d | %s | tar -xzf | %s | %s (time) |\n' \
  "$what" "$rounds" "$(spread "$ours_s" "$ours_k")" "$(spread "$tar_s" "$tar_k")" "$(ratio "$(median "$ours_s")" "$(median "$tar_s")")"
printf '| layer unpack (same image) | %s | umoci unpack | %s | %s (time) |\n' \
  "$(spread "$ours_s" "$ours_k")" "$(spread "$umoci_s" "$umoci_k")" "$(ratio "$(median "$ours_s")" "$(median "$umoci_s")")"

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

have_podman=false
command -v podman >/dev/null && have_podman=true
kivrun_s= kivrun_k= skopeo_s= skopeo_k= podman_s= podman_k= ptar_s= ptar_k=
for r in $(seq "$rounds"); do
  log "pull round $r/$rounds"
  m=$("$measure" --peak "$bin/kivrun" pull --store "$work/store" --ref "$ref")
  kivrun_s+=" $(secs "$m")"; kivrun_k+=" $(kib "$m")"
  rm -rf "$work/store"
  m=$("$measure" --peak bash -c 'mkdir "$1"; shift; for l; do tar -C "$0" -xzf "$l"; done' "$work/tar" "$work/tar" "${layers[@]}")
  ptar_s+=" $(secs "$m")"; ptar_k+=" $(kib "$m")"
  rm -rf "$work/tar"
  if $have_podman; then
    m=$("$measure" --peak podman pull -q --tls-verify=false "$ref")
    podman_s+=" $(secs "$m")"; podman_k+=" $(kib "$m")"
    podman_rmi
  fi
  m=$("$measure" --peak bash -c 'skopeo copy --quiet --src-tls-verify=false "docker://$0" "oci:$1:big" &&
                          umoci unpack --image "$1:big" "$2" >/dev/null' "$ref" "$work/sk" "$work/skroot")
  skopeo_s+=" $(secs "$m")"; skopeo_k+=" $(kib "$m")"
  rm -rf "$work/sk" "$work/skroot"
done
kill "$registry_pid"; wait "$registry_pid" 2>/dev/null || true; registry_pid=
ours=$(spread "$kivrun_s" "$kivrun_k")
printf '| pull + unpack from 127.0.0.1 (same image), median (min-max) of %d | %s | tar -xzf of the layers (main peer) | %s | %s (time) |\n' \
  "$rounds" "$ours" "$(spread "$ptar_s" "$ptar_k")" "$(ratio "$(median "$kivrun_s")" "$(median "$ptar_s")")"
if $have_podman; then
  printf '| pull + unpack from 127.0.0.1 (same image) | %s | podman pull | %s | %s (time) |\n' \
    "$ours" "$(spread "$podman_s" "$podman_k")" "$(ratio "$(median "$kivrun_s")" "$(median "$podman_s")")"
fi
printf '| pull + unpack from 127.0.0.1 (same image) | %s | skopeo copy + umoci unpack | %s | %s (time) |\n' \
  "$ours" "$(spread "$skopeo_s" "$skopeo_k")" "$(ratio "$(median "$kivrun_s")" "$(median "$skopeo_s")")"
