#!/usr/bin/env bash
# vantor-pty's daemon against tmux 3.3a (daemon_bench): drain of a 64 MiB colour-heavy file with one
# observer, echo round trip, snapshot against capture-pane, resident size with 50 terminals.
# Prints Markdown table rows; progress goes to standard error.
set -euo pipefail
build=${1:-build}
bin=$(cd "$build/bin" && pwd)
[ -x "$bin/daemon_bench" ] || { echo "daemon: $bin/daemon_bench is missing" >&2; exit 1; }
command -v tmux >/dev/null || { echo "daemon: tmux is missing" >&2; exit 1; }
echo "daemon: running daemon_bench against $(tmux -V)" >&2
"$bin/daemon_bench" "$bin/vantor-pty" | while read -r name ours ounit theirs tunit; do
  case $name in
    drain) echo "| vantor-pty daemon drain of a 64 MiB colour-heavy file, one observer, best of ${BENCH_ROUNDS:-3} | $ours $ounit | tmux new-session running \`cat\` until its pane ends | $theirs $tunit | $(python3 -c "print(f'{$ours/$theirs:.2f}')") (speed) |" ;;
    echo-p50|echo-p99) echo "| vantor-pty input echo round trip (${name#echo-}, 200 bytes, new connection per write) | $ours $ounit | tmux control mode send-keys to %output | $theirs $tunit | $(python3 -c "print(f'{$ours/$theirs:.2f}')") (time) |" ;;
    snapshot) echo "| vantor-pty snapshot round trip, median of 200 | $ours $ounit | \`tmux capture-pane -p\` | $theirs $tunit | $(python3 -c "print(f'{$ours/$theirs:.2f}')") (time) |" ;;
    memory-idle|memory-full) echo "| vantor-pty daemon resident size, 50 ${name#memory-} terminals | $ours $ounit | tmux server, 50 windows | $theirs $tunit | $(python3 -c "print(f'{$ours/$theirs:.2f}')") (size) |" ;;
  esac
done
