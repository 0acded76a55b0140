#!/usr/bin/env bash
# Unpacking a large layered image: our unpacker against `tar -xzf` of the same layers (in order,
# into one folder) and against `umoci unpack` of the same image. Reports times and their ratios.
set -euo pipefail
build=${1:-build}
bin=$(cd "$build" && pwd)/bin
work=$(mktemp -d /var/tmp/kiv-bench-unpack.XXXXXX)
trap 'rm -rf "$work"' EXIT

# Layers made from this machine's /usr: about 1.3 GB of files in five gzipped layers.
layers=()
i=0
for src in /usr/lib/x86_64-linux-gnu /usr/share /usr/include /usr/lib/gcc /usr/bin; do
  i=$((i + 1))
  tar -C / -cf - "${src#/}" 2>/dev/null | gzip -1 > "$work/layer$i.tar.gz"
  layers+=("$work/layer$i.tar.gz")
done
compressed=$(du -cb "${layers[@]}" | tail -1 | cut -f1)

sync; echo 3 > /proc/sys/vm/drop_caches 2>/dev/null || true
t0=$(date +%s.%N)
mkdir "$work/tar"
for l in "${layers[@]}"; do tar -C "$work/tar" -xzf "$l"; done
t1=$(date +%s.%N)
rm -rf "$work/tar"; sync

t2=$(date +%s.%N)
"$bin/unpack_bench" "$work/ours" "${layers[@]}" 2> "$work/ours.err"
t3=$(date +%s.%N)
unpacked=$(du -sb "$work/ours" | cut -f1)
rss=$(awk '/maxrss_kib/ {print $2}' "$work/ours.err")
rm -rf "$work/ours"; sync

# The same layers as an OCI layout for umoci.
umoci_s=n/a
if command -v umoci >/dev/null; then
  L=$work/layout
  mkdir -p "$L/blobs/sha256"
  printf '{"imageLayoutVersion":"1.0.0"}' > "$L/oci-layout"
  descs=""
  diffids=""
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
  t4=$(date +%s.%N)
  umoci unpack --image "$L:big" "$work/umoci" >/dev/null
  t5=$(date +%s.%N)
  umoci_s=$(awk "BEGIN{print $t5 - $t4}")
fi

tar_s=$(awk "BEGIN{print $t1 - $t0}")
ours_s=$(awk "BEGIN{print $t3 - $t2}")
printf 'unpack: %d MB compressed, %d MB unpacked, %d layers\n' $((compressed / 1000000)) $((unpacked / 1000000)) ${#layers[@]}
printf '  tar -xzf   %6.1f s\n' "$tar_s"
printf '  ours       %6.1f s  (%.2fx tar)  peak memory %d MiB\n' "$ours_s" "$(awk "BEGIN{print $ours_s / $tar_s}")" $((rss / 1024))
[ "$umoci_s" != n/a ] && printf '  umoci      %6.1f s  (%.2fx tar)\n' "$umoci_s" "$(awk "BEGIN{print $umoci_s / $tar_s}")"
exit 0
