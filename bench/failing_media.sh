#!/usr/bin/env bash
# The carve of a failing disk, through the kernel: a 1 GiB image served by the
# FUSE fault injector with 1,000 unreadable sectors in 20 clusters of 50, each
# failing read answered after 5 ms. Our carve (data-recovery-cli carve) runs
# once on a clean mount of the same image and once on the failing one; foremost
# and photorec run on the failing one for comparison when installed.
#
#   bench/failing_media.sh [BUILD_DIR]    (default: build)
#
# Checks and prints: every placed file that touches no bad sector is carved
# byte for byte; the files that do are listed partial; the map written equals
# the injected sectors (ddrescuelog, when installed, reads it back); and the
# failing carve's wall time against the budget 1.5 x clean + 1,000 x 5 ms.
# Environment: BENCH_DIR (default /tmp/failing-bench), RUNS (default 3).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
work=${BENCH_DIR:-/tmp/failing-bench}
runs=${RUNS:-3}
cli=$build/bin/data-recovery-cli
fault_fs=$build/bin/fault_fs
[[ -x $cli ]] || { echo "missing $cli (ninja -C $build data-recovery-cli)" >&2; exit 1; }
[[ -x $fault_fs ]] || { echo "missing $fault_fs (needs libfuse3-dev; ninja -C $build fault_fs)" >&2; exit 1; }
[[ -e /dev/fuse ]] || { echo "no /dev/fuse: FUSE cannot be mounted here" >&2; exit 1; }
mkdir -p "$work"
image=$work/image.bin

# --- the image, the placed files, the bad clusters and the mounts ----------
source bench/failing_disk.sh
mount_fault "$work/clean_mnt" --delay-ms 0
mount_fault "$work/bad_mnt" "${bad_args[@]}" --delay-ms 5

# --- runs -------------------------------------------------------------------
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
time_runs() {  # time_runs NAME FILE: RUNS carves, prints the median wall seconds
  local name=$1 file=$2 walls=()
  for ((i = 0; i < runs; i++)); do
    rm -rf "$work/out_$name" "$work/map_$name.txt"
    local t0 t1
    t0=$(date +%s.%N)
    "$cli" carve --file "$file" --output-dir "$work/out_$name" --format json \
      --bad-sector-map "$work/map_$name.txt" > "$work/$name.json"
    t1=$(date +%s.%N)
    walls+=("$(echo "$t1 - $t0" | bc)")
  done
  median "${walls[@]}"
}
clean=$(time_runs clean "$work/clean_mnt/image.bin")
failing=$(time_runs failing "$work/bad_mnt/image.bin")

/usr/bin/python3 - "$work" "$clean" "$failing" <<'PY'
import json, sys
work, clean, failing = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
truth = json.load(open(f"{work}/truth.json"))
bad = truth["bad"]
def touches(f):
    return any(s < f["offset"] + f["size"] and f["offset"] < s + l for s, l in bad)
got = {f["offset"]: f for f in json.load(open(f"{work}/failing.json"))["files"]}
whole = [f for f in truth["files"] if not touches(f)]
hit = [f for f in truth["files"] if touches(f)]
found = sum(1 for f in whole if f["offset"] in got and got[f["offset"]]["sha256"] == f["sha256"]
            and got[f["offset"]]["size"] == f["size"] and "status" not in got[f["offset"]])
partial = sum(1 for f in hit if f["offset"] in got and got[f["offset"]].get("status") == "partial")
print(f"placed files not touching a bad sector: {len(whole)}, carved byte for byte: {found}")
print(f"placed files touching a bad sector: {len(hit)}, listed partial: {partial}")
rows = [l.split() for l in open(f"{work}/map_failing.txt") if l.strip() and not l.startswith("#")][1:]
mapped = [[int(p, 0), int(s, 0)] for p, s, st in rows if st == "-"]
print(f"map equals the injected sectors: {mapped == bad} ({len(mapped)} bad rows)")
budget = 1.5 * clean + len(bad) * 50 * 0.005
print(f"clean carve {clean:.2f} s, failing carve {failing:.2f} s, budget 1.5 x clean + 1000 x 5 ms = {budget:.2f} s"
      f" -> {'within' if failing <= budget else 'OVER'} ({failing / budget:.2f} of budget)")
PY
if command -v ddrescuelog >/dev/null; then
  echo "ddrescuelog -t (bad area as ddrescue reads the map):"
  ddrescuelog -t "$work/map_failing.txt" | sed -n '1,12p'
fi

# --- peers on the failing file (oracles for comparison only) -----------------
if command -v foremost >/dev/null; then
  rm -rf "$work/foremost"
  t0=$(date +%s.%N)
  foremost -t jpg,png,pdf -i "$work/bad_mnt/image.bin" -o "$work/foremost" > /dev/null 2>&1 || true
  t1=$(date +%s.%N)
  echo "foremost: $(find "$work/foremost" -type f ! -name audit.txt | wc -l) files in $(echo "$t1 - $t0" | bc) s"
fi
if command -v photorec >/dev/null; then
  rm -rf "$work/photorec"
  mkdir -p "$work/photorec"
  t0=$(date +%s.%N)
  # Run in its own folder: photorec writes its log and session file where it runs.
  (cd "$work/photorec" && timeout 1200 photorec /log /d "$work/photorec/rec" /cmd "$work/bad_mnt/image.bin" \
    "options,paranoid_no,fileopt,everything,disable,jpg,enable,png,enable,pdf,enable,search") > /dev/null 2>&1 || true
  t1=$(date +%s.%N)
  echo "photorec: $(find "$work/photorec" -type f -path "$work/photorec/rec*" 2>/dev/null | grep -v report.xml | wc -l) files in $(echo "$t1 - $t0" | bc) s"
fi
