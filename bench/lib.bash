# Shared by the benchmarks: a large layered image made from this machine's /usr, as gzipped layer
# files and as an OCI layout. Built once into $KIV_BENCH_CACHE (default /var/tmp/kiv-bench-image).
bench_image() {
  cache=${KIV_BENCH_CACHE:-/var/tmp/kiv-bench-image}
  layers=()
  local i=0 src
  mkdir -p "$cache"
  for src in /usr/lib/x86_64-linux-gnu /usr/share /usr/include /usr/lib/gcc /usr/bin; do
    i=$((i + 1))
    if [ ! -s "$cache/layer$i.tar.gz" ]; then
      tar -C / -cf - "${src#/}" 2>/dev/null | gzip -1 > "$cache/layer$i.tar.gz.part"
      mv "$cache/layer$i.tar.gz.part" "$cache/layer$i.tar.gz"
    fi
    layers+=("$cache/layer$i.tar.gz")
  done
  layout=$cache/layout
  [ -f "$layout/index.json" ] && return 0
  rm -rf "$layout"; mkdir -p "$layout/blobs/sha256"
  printf '{"imageLayoutVersion":"1.0.0"}' > "$layout/oci-layout"
  local descs="" diffids="" l d s u c cs m ms
  for l in "${layers[@]}"; do
    d=$(sha256sum "$l" | cut -c1-64); cp "$l" "$layout/blobs/sha256/$d"
    s=$(stat -c %s "$l"); u=$(gzip -dc "$l" | sha256sum | cut -c1-64)
    descs="$descs${descs:+,}{\"mediaType\":\"application/vnd.oci.image.layer.v1.tar+gzip\",\"digest\":\"sha256:$d\",\"size\":$s}"
    diffids="$diffids${diffids:+,}\"sha256:$u\""
  done
  printf '{"architecture":"amd64","os":"linux","config":{},"rootfs":{"type":"layers","diff_ids":[%s]}}' "$diffids" > "$cache/config"
  c=$(sha256sum "$cache/config" | cut -c1-64); cs=$(stat -c %s "$cache/config"); cp "$cache/config" "$layout/blobs/sha256/$c"
  printf '{"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":"sha256:%s","size":%s},"layers":[%s]}' "$c" "$cs" "$descs" > "$cache/manifest"
  m=$(sha256sum "$cache/manifest" | cut -c1-64); ms=$(stat -c %s "$cache/manifest"); cp "$cache/manifest" "$layout/blobs/sha256/$m"
  printf '{"schemaVersion":2,"manifests":[{"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":"sha256:%s","size":%s,"annotations":{"org.opencontainers.image.ref.name":"big"}}]}' "$m" "$ms" > "$layout/index.json"
}

now() { date +%s.%N; }
secs() { awk "BEGIN{printf \"%.1f\", $2 - $1}"; }
ratio() { awk "BEGIN{printf \"%.2f\", $1 / $2}"; }
drop_caches() { sync; echo 3 > /proc/sys/vm/drop_caches 2>/dev/null || true; }

# tar -xzf of every layer, in order, into one folder: the lower bound both benchmarks compare with.
tar_layers() {
  mkdir -p "$1"
  local l
  for l in "${layers[@]}"; do tar -C "$1" -xzf "$l"; done
}
