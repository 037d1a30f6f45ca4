#!/usr/bin/env bash
# Bulk recovery against sleuthkit's tsk_recover -e, side by side in one run, on
# one ntfs-3g volume made once in /tmp (needs root and /dev/fuse; never
# committed): 10,000 small files (1 to 8 KiB of pseudo-random bytes, in 20
# folders) and 1 GiB in four 256 MiB files.
#
# Each run recovers every file into a fresh directory: ours with
# `data-recovery-cli recover --mode ntfs --all` (every file streamed through
# SHA-256, modification times set, the JSON and CSV report written as it
# goes), tsk_recover -e (no hashes, no report). Median wall time (and every
# run's), median CPU seconds and the peak RSS of each, a check that both wrote
# the same bytes, and the load average the figures were taken under.
#
#   bench/bulk_recover.sh [BUILD] [RUNS] [OUT]
#     BUILD  default build (needs bin/data-recovery-cli)
#     RUNS   default 3
#     OUT    where both write, default /tmp/varno-bulk-bench/out; /dev/shm/...
#            keeps a shared disk's write-back out of the figure
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-3}
cli=$build/bin/data-recovery-cli
base=/tmp/varno-bulk-bench
img=$base/img/bulk.img
out=${3:-$base/out}
mkdir -p "$base/img" "$out"

if [[ ! -s "$img" ]]; then
  work=$(mktemp -d)
  mnt="$work/mnt"
  mkdir -p "$mnt"
  cleanup() {
    if mountpoint -q "$mnt"; then umount "$mnt" || true; fi
    rm -rf "$work"
  }
  trap cleanup EXIT
  truncate -s 1300M "$work/vol.img"
  mkntfs -F -q -Q -s 512 -c 4096 -L BULK "$work/vol.img" > /dev/null 2>&1
  ntfs-3g "$work/vol.img" "$mnt"
  mkdir "$mnt/large"
  for i in 1 2 3 4; do head -c $((256 << 20)) /dev/urandom > "$mnt/large/big$i.bin"; done
  python3 - "$mnt" <<'PY'
import os, random, sys
random.seed(7)
for d in range(20):
    folder = os.path.join(sys.argv[1], f"small{d:02d}")
    os.mkdir(folder)
    for i in range(500):
        with open(os.path.join(folder, f"f{i:04d}.bin"), "wb") as f:
            f.write(os.urandom(random.randint(1024, 8192)))
PY
  sync
  umount "$mnt"
  mv "$work/vol.img" "$img"
fi

time_one() {  # prints "seconds peak_kb cpu_seconds"
  local wall
  wall=$( { TIMEFORMAT='%3R'; time /usr/bin/time -f '%M %U %S' -o $base/time "$@" > /dev/null 2> /dev/null; } 2>&1 )
  echo "$wall $(awk '{print $1, $2 + $3}' $base/time)"
}

: > $base/ours
: > $base/tsk
cat "$img" > /dev/null  # into the page cache
for ((i = 0; i < runs; i++)); do
  rm -rf "$out/ours" "$out/tsk"
  mkdir "$out/ours"
  time_one "$cli" recover --mode ntfs --all --file "$img" --output-dir "$out/ours" >> $base/ours
  time_one tsk_recover -e "$img" "$out/tsk" >> $base/tsk
  sync
done
ours_files=$(find "$out/ours/live" -type f | wc -l)
tsk_files=$(find "$out/tsk" -type f | wc -l)
echo "files: ours $ours_files, tsk_recover $tsk_files"
if diff -r -q "$out/ours/live" "$out/tsk" > /dev/null; then echo "same files, same bytes as tsk_recover"; fi
python3 - $base <<'PY'
import statistics, sys
base = sys.argv[1]
def load(name):
    rows = [tuple(map(float, l.split())) for l in open(f"{base}/{name}") if l.strip()]
    return (statistics.median(r[0] for r in rows), max(r[1] for r in rows) / 1024,
            statistics.median(r[2] for r in rows), " ".join(f"{r[0]:.2f}" for r in rows))
o, t = load("ours"), load("tsk")
print(f"ours {o[0]:.2f} s (runs {o[3]}; CPU {o[2]:.2f} s), peak {o[1]:.1f} MiB; "
      f"tsk_recover -e {t[0]:.2f} s (runs {t[3]}; CPU {t[2]:.2f} s), peak {t[1]:.1f} MiB; "
      f"ours / tsk {o[0] / t[0]:.2f}x")
with open("/proc/loadavg") as f:
    print("load average after the runs:", " ".join(f.read().split()[:3]))
PY
rm -rf "$out/ours" "$out/tsk"
