#!/usr/bin/env bash
# Rescue imaging side by side with GNU ddrescue, through the kernel: the 1 GiB
# failing disk of failing_media.sh (20 clusters of 50 unreadable sectors, each
# failing read answered after 5 ms) and a clean mount of the same image.
#
#   bench/imaging.sh [BUILD_DIR]    (default: build)
#
# Both tools write their image and map to OUT_DIR (a tmpfs by default, so the
# figures are of the reading, not of this machine's disk). Prints the median
# wall time of RUNS runs of each, the throughput on the clean source, and
# checks that both images hold the same bytes and both maps the same bad areas.
# ddrescue runs with its defaults (64 KiB copy reads, 512-byte sectors, no
# retries); ours with its defaults (4 MiB copy reads, no retries), which also
# flushes the image and hashes it for the manifest's SHA-256 (from the copy's
# own buffers; only areas filled out of order are read back).
# Environment: BENCH_DIR (default /tmp/imaging-bench), OUT_DIR (default
# /dev/shm/imaging-bench-out), RUNS (default 3).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
work=${BENCH_DIR:-/tmp/imaging-bench}
out=${OUT_DIR:-/dev/shm/imaging-bench-out}
runs=${RUNS:-3}
cli=$build/bin/data-recovery-cli
fault_fs=$build/bin/fault_fs
[[ -x $cli ]] || { echo "missing $cli (ninja -C $build data-recovery-cli)" >&2; exit 1; }
[[ -x $fault_fs ]] || { echo "missing $fault_fs (needs libfuse3-dev; ninja -C $build fault_fs)" >&2; exit 1; }
[[ -e /dev/fuse ]] || { echo "no /dev/fuse: FUSE cannot be mounted here" >&2; exit 1; }
command -v ddrescue >/dev/null || { echo "missing ddrescue (package gddrescue)" >&2; exit 1; }
mkdir -p "$work" "$out"
image=$work/image.bin

source bench/failing_disk.sh
mount_fault "$work/clean_mnt" --delay-ms 0
mount_fault "$work/bad_mnt" "${bad_args[@]}" --delay-ms 5

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
# time_runs TOOL NAME SOURCE: RUNS runs from scratch, prints the median wall seconds
time_runs() {
  local tool=$1 name=$2 src=$3 walls=()
  for ((i = 0; i < runs; i++)); do
    rm -f "$out/$name.img" "$out/$name.img.manifest.txt" "$out/$name.map" "$out/$name.map.bak"
    sync
    local t0 t1
    t0=$(date +%s.%N)
    if [[ $tool == ours ]]; then
      "$cli" image --file "$src" --output "$out/$name.img" --map "$out/$name.map" > "$out/$name.out"
    else
      ddrescue -q "$src" "$out/$name.img" "$out/$name.map" > "$out/$name.out" 2>&1
    fi
    t1=$(date +%s.%N)
    walls+=("$(echo "$t1 - $t0" | bc)")
  done
  median "${walls[@]}"
}

ours_clean=$(time_runs ours ours_clean "$work/clean_mnt/image.bin")
dd_clean=$(time_runs ddrescue dd_clean "$work/clean_mnt/image.bin")
ours_bad=$(time_runs ours ours_bad "$work/bad_mnt/image.bin")
dd_bad=$(time_runs ddrescue dd_bad "$work/bad_mnt/image.bin")

size=$(stat -c %s "$image")
same_clean=$(cmp -s "$out/ours_clean.img" "$out/dd_clean.img" && echo yes || echo NO)
same_bad=$(cmp -s "$out/ours_bad.img" "$out/dd_bad.img" && echo yes || echo NO)
bad_ours=$(ddrescuelog -b512 -l- "$out/ours_bad.map" | md5sum)
bad_dd=$(ddrescuelog -b512 -l- "$out/dd_bad.map" | md5sum)
/usr/bin/python3 - "$work" "$out" "$size" "$ours_clean" "$dd_clean" "$ours_bad" "$dd_bad" "$same_clean" "$same_bad" \
  "$([[ $bad_ours == "$bad_dd" ]] && echo yes || echo NO)" <<'PY'
import json, sys
work, out, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
ours_clean, dd_clean, ours_bad, dd_bad = map(float, sys.argv[4:8])
same_clean, same_bad, same_map = sys.argv[8:11]
truth = [tuple(b) for b in json.load(open(f"{work}/truth.json"))["bad"]]
def bad_rows(path):
    rows = [l.split() for l in open(path) if l.strip() and not l.startswith("#")][1:]
    return [(int(p, 0), int(s, 0)) for p, s, st in rows if st == "-"]
mib = 1 << 20
print(f"clean 1 GiB: ours {ours_clean:.2f} s ({size / mib / ours_clean:.0f} MiB/s), "
      f"ddrescue {dd_clean:.2f} s ({size / mib / dd_clean:.0f} MiB/s) -> ours at "
      f"{dd_clean / ours_clean:.2f}x ddrescue's throughput; images identical: {same_clean}")
print(f"failing 1 GiB: ours {ours_bad:.2f} s, ddrescue {dd_bad:.2f} s -> ours/ddrescue wall {ours_bad / dd_bad:.2f}; "
      f"images identical: {same_bad}; ddrescuelog bad sectors identical: {same_map}")
print(f"bad areas equal the injected ones: ours {bad_rows(f'{out}/ours_bad.map') == truth}, "
      f"ddrescue {bad_rows(f'{out}/dd_bad.map') == truth} ({len(truth)} clusters)")
PY
