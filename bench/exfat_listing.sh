#!/usr/bin/env bash
# exFAT listing against sleuthkit on one volume of 50,000 (or 100,000) files in
# nested directories. Builds the volume in /tmp with mkfs.exfat and exfat-fuse on a
# loop device (needs root; the volume is kept for later runs and never
# committed), then times, in one run and alternately, the whole scan command
#   data-recovery-cli invoke run_recovery_scan {"mode":"exfat",...}
# against sleuthkit's `fls -r -p` on the same image, and prints medians, the
# ratio and the peak memory of each (from /usr/bin/time -v).
#
#   bench/exfat_listing.sh [CLI] [RUNS] [FILES] [DELETED]
#     CLI      default build/bin/data-recovery-cli
#     RUNS     default 7
#     FILES    default 50000; a multiple of 5,000: 10 top directories of FILES/5,000
#              subdirectories of 500 files each
#     DELETED  default 0: how many of the top directories are then deleted
#              (rm -r), so that the walk also enters deleted directories
set -euo pipefail
cd "$(dirname "$0")/.."
cli=${1:-build/bin/data-recovery-cli}
runs=${2:-7}
files=${3:-50000}
deleted=${4:-0}
if ((files % 5000 != 0 || files == 0 || deleted < 0 || deleted > 10)); then
  echo "FILES must be a positive multiple of 5000 and DELETED 0 to 10" >&2
  exit 2
fi
subs=$((files / 5000))
img=/tmp/varno-exfat-bench-$((files / 1000))k.img
((deleted == 0)) || img=/tmp/varno-exfat-bench-$((files / 1000))k-deleted$deleted.img
# One 4 KiB cluster per file, the directories and some room.
size_mib=$((files * 4 / 1024 + 64))

if [[ ! -s "$img" ]]; then
  work=$(mktemp -d)
  mnt="$work/mnt"
  mkdir -p "$mnt"
  loop=""
  cleanup() {
    if mountpoint -q "$mnt"; then umount "$mnt" || true; fi
    if [[ -n "$loop" ]]; then losetup -d "$loop" || true; fi
    rm -rf "$work"
  }
  trap cleanup EXIT
  truncate -s "${size_mib}M" "$work/vol.img"
  mkfs.exfat -L BENCH -c 4K "$work/vol.img" > /dev/null
  loop=$(losetup -f --show "$work/vol.img")
  mount.exfat-fuse "$loop" "$mnt"
  # 10 top directories x `subs` subdirectories x 500 files of a few bytes
  # each: 50,000 files and 110 directories by default.
  python3 - "$mnt" "$subs" <<'PY'
import os, sys
root, subs = sys.argv[1], int(sys.argv[2])
for a in range(10):
    for b in range(subs):
        d = os.path.join(root, f"top_{a:02d}", f"sub_{b:02d}")
        os.makedirs(d)
        for i in range(500):
            with open(os.path.join(d, f"file_{a:02d}_{b:02d}_{i:04d}.txt"), "w") as f:
                f.write(f"{a} {b} {i}\n")
PY
  sync
  for ((t = 10 - deleted; t < 10; t++)); do rm -r "$mnt/$(printf 'top_%02d' "$t")"; done
  sync
  umount "$mnt"
  losetup -d "$loop"
  loop=""
  mv "$work/vol.img" "$img"
fi

args=$(printf '{"filePath":"%s","mode":"exfat","offset":0,"count":100}' "$img")
# Same answer first: as many lines in our listing as fls lists (fls adds its
# virtual files and the volume label entry).
ours=$("$cli" invoke run_recovery_scan "$args" | python3 -c 'import json,sys; print(json.load(sys.stdin)["vfs"].count("\n"))')
theirs=$(fls -r -p "$img" | grep -vcE '	\$|\(Volume Label Entry\)$')
echo "entries: ours $ours, fls $theirs (without its virtual files)"
ours_deleted=$("$cli" invoke run_recovery_scan "$args" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["vfs"].count("\tDeleted\t"))')
echo "deleted: ours $ours_deleted, fls -d $(fls -r -p -d "$img" | wc -l)"

time_one() {  # prints "seconds peak_kb"
  /usr/bin/time -f '%e %M' -o /tmp/varno-exfat-bench.time "$@" > /dev/null
  cat /tmp/varno-exfat-bench.time
}
: > /tmp/varno-exfat-bench.ours
: > /tmp/varno-exfat-bench.fls
time_one "$cli" invoke run_recovery_scan "$args" > /dev/null  # warm the page cache
for ((i = 0; i < runs; i++)); do
  time_one "$cli" invoke run_recovery_scan "$args" >> /tmp/varno-exfat-bench.ours
  time_one fls -r -p "$img" >> /tmp/varno-exfat-bench.fls
done
python3 - /tmp/varno-exfat-bench.ours /tmp/varno-exfat-bench.fls <<'PY'
import statistics, sys
def load(p):
    rows = [tuple(map(float, l.split())) for l in open(p) if l.strip()]
    return statistics.median(r[0] for r in rows), max(r[1] for r in rows) / 1024
ours, fls = load(sys.argv[1]), load(sys.argv[2])
print(f"ours: median {ours[0]:.3f} s, peak {ours[1]:.1f} MiB")
print(f"fls:  median {fls[0]:.3f} s, peak {fls[1]:.1f} MiB")
print(f"ratio (fls / ours): {fls[0] / ours[0]:.2f}x")
PY
