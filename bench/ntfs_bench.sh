#!/usr/bin/env bash
# NTFS listing and extraction against sleuthkit on one ntfs-3g volume of about
# 100,000 files and one file of 100 MiB. Builds the volume in /tmp with mkntfs
# and an ntfs-3g mount (needs root and /dev/fuse; the volume is kept for later
# runs and never committed), then, in one run and alternately:
#   listing:    data-recovery-cli invoke run_recovery_scan {"mode":"ntfs","count":100000,...}
#               against `fls -r -p` on the same image;
#   extraction: data-recovery-cli invoke run_recovery_extract of the 100 MiB file
#               (read, SHA-256, file and manifest written) against `icat`
#               writing the same file, and against the same work done with
#               peers: `icat | tee FILE | sha256sum` (the file and its digest);
# and prints medians, ratios and the peak memory of each (/usr/bin/time -v),
# plus our peak memory at 25,000 and 50,000 records to show how it grows.
#
#   bench/ntfs_bench.sh [CLI] [RUNS]
#     CLI   default build/bin/data-recovery-cli
#     RUNS  default 5
set -euo pipefail
cd "$(dirname "$0")/.."
cli=${1:-build/bin/data-recovery-cli}
runs=${2:-5}
base=/tmp/varno-ntfs-bench
img=$base/img/ntfs-100k.img
out=$base/out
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
  # Our reader takes the MFT as one run from its first cluster on, so the MFT
  # must not fragment. With 4 KiB clusters ntfs-3g extends the MFT bitmap by a
  # cluster at 65,536 records and places it where the MFT would grow next; a
  # 64 KiB cluster holds the bitmap of 524,288 records, and a 1 GiB volume gives
  # an MFT zone (1/8 of the volume) larger than 100,000 records.
  truncate -s 1G "$work/vol.img"
  mkntfs -F -q -Q -s 512 -c 65536 -L BENCH "$work/vol.img" > /dev/null 2>&1
  ntfs-3g "$work/vol.img" "$mnt"
  # The big file first, so that it takes a low record number: 100 MiB of
  # pseudo-random bytes, non-resident and not compressed.
  python3 -c 'import random, sys; sys.stdout.buffer.write(random.Random(1).randbytes(100 << 20))' > "$mnt/big.bin"
  # 100 directories x 1,001 files of a few bytes each (resident data), so that
  # MFT records 0..99,999 are all FILE records.
  python3 - "$mnt" <<'PY'
import os, sys
root = sys.argv[1]
for a in range(100):
    d = os.path.join(root, f"dir_{a:03d}")
    os.mkdir(d)
    for i in range(1001):
        with open(os.path.join(d, f"file_{a:03d}_{i:04d}.txt"), "w") as f:
            f.write(f"{a} {i}\n")
PY
  sync
  umount "$mnt"
  mft_runs=$(ntfsinfo -v -i 0 -f "$work/vol.img" | awk '/Dumping attribute \$DATA/ {d = 1} /Dumping attribute \$BITMAP/ {d = 0} d && /^\t\t\t0x/' | wc -l)
  if ((mft_runs != 1)); then echo "the MFT of the bench volume is in $mft_runs runs; the listing needs one" >&2; exit 1; fi
  mv "$work/vol.img" "$img"
fi

big=$(fls -p "$img" | awk -F'\t' '$2 == "big.bin" { split($1, a, " "); sub(/-.*/, "", a[2]); print a[2] }')
scan_args() { printf '{"filePath":"%s","mode":"ntfs","offset":0,"count":%d}' "$img" "$1"; }

# Same answer first: as many listing lines as fls has names in records
# 0..99,999 (without its virtual $OrphanFiles and the index streams).
ours=$("$cli" invoke run_recovery_scan "$(scan_args 100000)" | python3 -c 'import json,sys; print(json.load(sys.stdin)["vfs"].count("\n"))')
theirs=$(fls -r -p "$img" | awk -F'\t' '
  $2 ~ /^\$OrphanFiles/ || ($1 ~ /-144-/ && $2 ~ /:[^/]*$/) { next }  # sleuthkit'"'"'s virtual files, index streams
  { m = $1; sub(/:$/, "", m); k = split(m, p, " "); split(p[k], a, "-"); if (a[1] + 0 < 100000) c++ }
  END { print c }')
echo "listing lines for records 0..99,999: ours $ours (the root \"/.\" included), fls $theirs (no line for the root)"

time_one() {  # prints "seconds peak_kb cpu_seconds"; the command's output goes to $dest
  # Wall time to the millisecond from bash; peak memory and CPU (10 ms steps)
  # from /usr/bin/time.
  local wall
  wall=$( { TIMEFORMAT='%3R'; time /usr/bin/time -f '%M %U %S' -o $base/time "$@" > "${dest:-/dev/null}" 2> /dev/null; } 2>&1 )
  awk -v wall="$wall" '{ print wall, $1, $2 + $3 }' $base/time
}
extract_args=$(printf '{"filePath":"%s","mode":"ntfs","offset":0,"selectedId":"%s","outputPath":"%s"}' \
  "$img" "$big" "$out/big.bin")

for f in ours fls xours xicat xtee; do : > $base/$f; done
time_one "$cli" invoke run_recovery_scan "$(scan_args 100000)" > /dev/null  # warm the page cache
time_one fls -r -p "$img" > /dev/null
for ((i = 0; i < runs; i++)); do
  time_one "$cli" invoke run_recovery_scan "$(scan_args 100000)" >> $base/ours
  time_one fls -r -p "$img" >> $base/fls
  rm -f "$out/big.bin" "$out/big.bin.manifest.txt"
  time_one "$cli" invoke run_recovery_extract "$extract_args" >> $base/xours
  # Each writer starts without its output file: removing a 100 MiB file is
  # not part of anybody's extraction.
  rm -f "$out/big.icat.bin"
  dest="$out/big.icat.bin" time_one icat "$img" "$big" >> $base/xicat
  rm -f "$out/big.tee.bin"
  time_one sh -c 'icat "$1" "$2" | tee "$3" | sha256sum' sh "$img" "$big" "$out/big.tee.bin" >> $base/xtee
done
cmp "$out/big.bin" "$out/big.icat.bin" && echo "extraction: same 100 MiB as icat ($(sha256sum < "$out/big.bin" | cut -c1-16)...)"
for n in 25000 50000; do
  echo "ours at $n records: $(time_one "$cli" invoke run_recovery_scan "$(scan_args $n)")"
done
python3 - $base <<'PY'
import statistics, sys
base = sys.argv[1]
def load(name):
    rows = [tuple(map(float, l.split())) for l in open(f"{base}/{name}") if l.strip()]
    return (statistics.median(r[0] for r in rows), max(r[1] for r in rows) / 1024,
            statistics.median(r[2] for r in rows))
def line(what, ours, peer, name):
    print(f"{what}: ours median {ours[0]:.3f} s wall, {ours[2]:.3f} s CPU, peak {ours[1]:.1f} MiB; "
          f"{name} median {peer[0]:.3f} s wall, {peer[2]:.3f} s CPU, peak {peer[1]:.1f} MiB; "
          f"ratio ({name} / ours) {peer[0] / ours[0]:.2f}x wall, {peer[2] / ours[2]:.2f}x CPU")
line("listing 100,000 records", load("ours"), load("fls"), "fls")
line("extracting 100 MiB", load("xours"), load("xicat"), "icat")
line("extracting 100 MiB with its SHA-256", load("xours"), load("xtee"), "icat | tee | sha256sum")
PY
