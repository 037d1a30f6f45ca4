#!/usr/bin/env bash
# Streaming extraction against sleuthkit's icat, on one ntfs-3g volume made once
# in /tmp (needs root and /dev/fuse; never committed): a 10 MiB and a 1 GiB file
# of pseudo-random bytes, then 3,000 small files so that records run past 3,000.
#
#   1. the whole extract command through the CLI (locate the record, stream it
#      through SHA-256 into the output, manifest) for each big file, alternated
#      with `icat IMG REC > FILE` in one run: median wall time, peak RSS;
#   2. extract_stream_bench: 100 extractions one after another from one opened
#      source, at records from the first small file to the last, to show that
#      the time does not grow with the record number.
#
#   bench/extract_stream.sh [BUILD] [RUNS]
#     BUILD  default build (needs bin/data-recovery-cli and bin/extract_stream_bench)
#     RUNS   default 5
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-5}
cli=$build/bin/data-recovery-cli
base=/tmp/varno-stream-bench
img=$base/img/stream.img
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
  truncate -s 1400M "$work/vol.img"
  mkntfs -F -q -Q -s 512 -c 4096 -L STREAM "$work/vol.img" > /dev/null 2>&1
  ntfs-3g "$work/vol.img" "$mnt"
  head -c $((10 << 20)) /dev/urandom > "$mnt/ten.bin"
  head -c $((1 << 30)) /dev/urandom > "$mnt/gib.bin"
  mkdir "$mnt/small"
  python3 - "$mnt/small" <<'PY'
import os, sys
for i in range(3000):
    with open(os.path.join(sys.argv[1], f"s{i:05d}.bin"), "wb") as f:
        f.write(os.urandom(8192))
PY
  sync
  umount "$mnt"
  mv "$work/vol.img" "$img"
fi

record_of() { fls -r -p "$img" | awk -F'\t' -v n="$1" '$2 == n { split($1, a, " "); sub(/-.*/, "", a[2]); print a[2] }'; }
ten=$(record_of ten.bin)
gib=$(record_of gib.bin)

time_one() {  # prints "seconds peak_kb"; the command's standard output goes to $dest
  local wall
  wall=$( { TIMEFORMAT='%3R'; time /usr/bin/time -f '%M' -o $base/time "$@" > "${dest:-/dev/null}" 2> /dev/null; } 2>&1 )
  echo "$wall $(cat $base/time)"
}
args() { printf '{"filePath":"%s","mode":"ntfs","offset":0,"selectedId":"%s","outputPath":"%s"}' "$img" "$1" "$2"; }

for f in ours-ten icat-ten ours-gib icat-gib; do : > $base/$f; done
cat "$img" > /dev/null  # into the page cache
for ((i = 0; i < runs; i++)); do
  for which in ten gib; do
    rec=${!which}
    rm -f "$out/$which.ours" "$out/$which.ours.manifest.txt" "$out/$which.icat"
    time_one "$cli" invoke run_recovery_extract "$(args "$rec" "$out/$which.ours")" >> $base/ours-$which
    dest="$out/$which.icat" time_one icat "$img" "$rec" >> $base/icat-$which
  done
done
for which in ten gib; do
  cmp "$out/$which.ours" "$out/$which.icat" && echo "$which: same bytes as icat"
  grep sha256= "$out/$which.ours.manifest.txt"
  echo "sha256sum: $(sha256sum < "$out/$which.icat" | cut -c1-64)"
done
rm -f "$out"/*.icat "$out"/*.ours
python3 - $base <<'PY'
import statistics, sys
base = sys.argv[1]
def load(name):
    rows = [tuple(map(float, l.split())) for l in open(f"{base}/{name}") if l.strip()]
    return statistics.median(r[0] for r in rows), max(r[1] for r in rows) / 1024
for which, label in (("ten", "10 MiB"), ("gib", "1 GiB")):
    o, i = load(f"ours-{which}"), load(f"icat-{which}")
    print(f"{label}: ours {o[0]:.3f} s, peak {o[1]:.1f} MiB; icat {i[0]:.3f} s, peak {i[1]:.1f} MiB; "
          f"ours / icat {o[0] / i[0]:.2f}x")
PY

first=$(record_of small/s00000.bin)
last=$(record_of small/s02999.bin)
VARNO_STREAM_BENCH_IMAGE=$img VARNO_STREAM_BENCH_FIRST=$first VARNO_STREAM_BENCH_LAST=$last \
  "$build/bin/extract_stream_bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
