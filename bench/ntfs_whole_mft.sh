#!/usr/bin/env bash
# The whole-MFT listing against sleuthkit on two ntfs-3g volumes built in /tmp
# (needs root and /dev/fuse; kept for later runs, never committed):
#   whole-1m:   64 KiB clusters, about 1,000,000 MFT records (1,000 directories
#               of 1,000 empty files each), the MFT in the runs ntfs-3g gives it;
#   frag-200k:  4 KiB clusters, about 200,000 records; ntfs-3g places the
#               MFT's bitmap where the MFT would grow at 65,536 records, so the
#               MFT lies in several runs.
# For each, in one run and alternately, `data-recovery-cli scan --mode ntfs`
# (the whole MFT: its default count) against `fls -r -p`, both writing to
# /dev/null; prints medians of wall and CPU time, the ratio, and the peak
# memory of each (/usr/bin/time -v) with ours per MFT record.
#
#   bench/ntfs_whole_mft.sh [CLI] [RUNS]
#     CLI   default build/bin/data-recovery-cli
#     RUNS  default 3
set -euo pipefail
cd "$(dirname "$0")/.."
cli=${1:-build/bin/data-recovery-cli}
runs=${2:-3}
base=/tmp/varno-ntfs-whole
mkdir -p "$base/img"

build() {  # name size cluster directories files-per-directory
  local img="$base/img/$1.img"
  [[ -s "$img" ]] && return
  local work
  work=$(mktemp -d)
  mkdir -p "$work/mnt"
  truncate -s "$2" "$work/vol.img"
  mkntfs -F -q -Q -s 512 -c "$3" -L BENCH "$work/vol.img" > /dev/null 2>&1
  ntfs-3g "$work/vol.img" "$work/mnt"
  # Empty files are the cheapest a driver makes: one record and one index
  # entry each.
  python3 - "$work/mnt" "$4" "$5" <<'PY'
import os, sys
root, dirs, files = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for a in range(dirs):
    d = os.path.join(root, f"dir_{a:04d}")
    os.mkdir(d)
    for i in range(files):
        os.close(os.open(os.path.join(d, f"file_{a:04d}_{i:04d}.txt"), os.O_CREAT | os.O_WRONLY, 0o644))
PY
  sync
  umount "$work/mnt"
  mv "$work/vol.img" "$img"
  rm -rf "$work"
}
build whole-1m 16G 65536 1000 1000
build frag-200k 4G 4096 200 1000

time_one() {  # prints "seconds peak_kb cpu_seconds"
  local wall
  wall=$( { TIMEFORMAT='%3R'; time /usr/bin/time -f '%M %U %S' -o $base/time "$@" > /dev/null 2> /dev/null; } 2>&1 )
  awk -v wall="$wall" '{ print wall, $1, $2 + $3 }' $base/time
}

for name in whole-1m frag-200k; do
  img="$base/img/$name.img"
  runs_of_mft=$(ntfsinfo -v -i 0 -f "$img" | awk '/Dumping attribute \$DATA/ {d = 1} /Dumping attribute \$BITMAP/ {d = 0} d && /^\t\t\t0x/' | wc -l)
  report=$("$cli" scan --mode ntfs --file "$img" | sed -n '/^mft_/p;/^records_scanned/p;/^vfs_entries/p;/^damaged_places/p' | tr '\n' ' ')
  ours_lines=$("$cli" scan --mode ntfs --file "$img" --format json | python3 -c 'import json,sys; print(json.load(sys.stdin)["vfs"].count("\n"))')
  fls_lines=$(fls -r -p "$img" | wc -l)
  records=$(sed -n 's/.*mft_records: \([0-9]*\).*/\1/p' <<<"$report")
  echo "$name: MFT in $runs_of_mft runs; ours: $report; listing lines ours $ours_lines, fls $fls_lines"
  : > $base/ours; : > $base/fls
  for ((i = 0; i < runs; i++)); do
    time_one "$cli" scan --mode ntfs --file "$img" >> $base/ours
    time_one fls -r -p "$img" >> $base/fls
  done
  python3 - $base "$name" "$records" <<'PY'
import statistics, sys
base, name, records = sys.argv[1], sys.argv[2], int(sys.argv[3])
def load(f):
    rows = [tuple(map(float, l.split())) for l in open(f"{base}/{f}") if l.strip()]
    return statistics.median(r[0] for r in rows), max(r[1] for r in rows), statistics.median(r[2] for r in rows)
o, f = load("ours"), load("fls")
print(f"{name}: ours median {o[0]:.3f} s wall, {o[2]:.3f} s CPU, peak {o[1] / 1024:.1f} MiB "
      f"({o[1] * 1024 / records:.0f} bytes per MFT record); fls median {f[0]:.3f} s wall, {f[2]:.3f} s CPU, "
      f"peak {f[1] / 1024:.1f} MiB; ratio (fls / ours) {f[0] / o[0]:.2f}x wall, {f[2] / o[2]:.2f}x CPU")
PY
done
