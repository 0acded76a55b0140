#!/usr/bin/env bash
# Pull + unpack of a large layered image from a docker-registry on loopback: `kivrun pull` against
# `tar -xzf` of the same layers and against `skopeo copy` followed by `umoci unpack`.
set -euo pipefail
build=${1:-build}
bin=$(cd "$build" && pwd)/bin
. "$(dirname "$0")/lib.bash"
bench_image
work=$(mktemp -d /var/tmp/kiv-bench-pull.XXXXXX)
reg_pid=
cleanup() {
  if [ -n "$reg_pid" ]; then kill "$reg_pid" 2>/dev/null || true; wait "$reg_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/storage"
cat > "$work/config.yml" <<YML
version: 0.1
log:
  level: error
storage:
  filesystem:
    rootdirectory: $work/storage
http:
  addr: 127.0.0.1:$port
  secret: kiv-bench
YML
docker-registry serve "$work/config.yml" > "$work/registry.log" 2>&1 &
reg_pid=$!
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.1; done
skopeo copy -q --dest-tls-verify=false "oci:$layout:big" "docker://127.0.0.1:$port/bench/big:1"
ref=127.0.0.1:$port/bench/big:1

drop_caches; t0=$(now); tar_layers "$work/tar"; t1=$(now); rm -rf "$work/tar"
drop_caches; t2=$(now)
/usr/bin/time -f '%M' -o "$work/rss" "$bin/kivrun" pull --store "$work/store" --ref "$ref" >/dev/null 2>&1
t3=$(now); rm -rf "$work/store"
drop_caches; t4=$(now)
skopeo copy -q --src-tls-verify=false "docker://$ref" "oci:$work/copy:big"
umoci unpack --image "$work/copy:big" "$work/umoci" >/dev/null
t5=$(now)

tar_s=$(secs "$t0" "$t1"); ours_s=$(secs "$t2" "$t3"); peer_s=$(secs "$t4" "$t5")
printf 'pull: %d MB compressed, %d layers\n' $(($(du -cb "${layers[@]}" | tail -1 | cut -f1) / 1000000)) ${#layers[@]}
printf '| tar -xzf | %s s | 1.00 |\n' "$tar_s"
printf '| kivrun pull | %s s | %s | peak memory %d MiB\n' "$ours_s" "$(ratio "$ours_s" "$tar_s")" $(($(cat "$work/rss") / 1024))
printf '| skopeo copy + umoci unpack | %s s | %s |\n' "$peer_s" "$(ratio "$peer_s" "$tar_s")"
