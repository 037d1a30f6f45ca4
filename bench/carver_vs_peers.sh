#!/usr/bin/env bash
# Carving side by side, on one machine, one input, in one run: our carver
# against foremost (full scan, no -q), scalpel configured for the same six
# signatures, and a plain sequential read of the image. The image is 1 GiB of
# random bytes with the files of fixtures/images/damaged_disk.bin sprinkled in
# (each placed many times, at aligned and unaligned offsets); it lives outside
# the repository and is read from the page cache by every contestant.
#
#   bench/carver_vs_peers.sh [BUILD_DIR]    (default: build)
#
# Needs BUILD_DIR/bin/carver_bench; times BUILD_DIR/bin/data-recovery-cli too
# when it exists. Prints medians of 3 runs (wall seconds, from /usr/bin/time -v)
# and peak RSS, then the ratios. Environment: BENCH_DIR (default
# /tmp/carver-bench), BENCH_MIB (default 1024), RUNS (default 3).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
work=${BENCH_DIR:-/tmp/carver-bench}
mib=${BENCH_MIB:-1024}
runs=${RUNS:-3}
image=$work/image.bin
small=$work/image_small.bin
bench_bin=$build/bin/carver_bench
cli_bin=$build/bin/data-recovery-cli

[[ -x $bench_bin ]] || { echo "missing $bench_bin (ninja -C $build carver_bench)" >&2; exit 1; }
for tool in foremost scalpel /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps --fixtures)" >&2; exit 1; }
done
mkdir -p "$work"

# --- the image -------------------------------------------------------------
if [[ ! -f $image || $(stat -c %s "$image") -ne $((mib * 1048576)) ]]; then
  echo "making $image ($mib MiB)" >&2
  head -c $((mib * 1048576)) /dev/urandom > "$image.tmp"
  /usr/bin/python3 - "$image.tmp" fixtures/images/damaged_disk.bin fixtures/images/damaged_disk.truth.tsv <<'PY'
import random, sys
image_path, fixture_path, truth_path = sys.argv[1:4]
fixture = open(fixture_path, "rb").read()
files = []
for line in open(truth_path):
    if line.startswith("#") or not line.strip():
        continue
    kind, offset, size, _sha, listed, _origin = line.rstrip("\n").split("\t")
    if listed == "yes":
        files.append(fixture[int(offset):int(offset) + int(size)])
rng = random.Random(7)
with open(image_path, "r+b") as out:
    out.seek(0, 2)
    total = out.tell()
    # 64 copies of each file, half on 512-byte boundaries.
    for copy in range(64):
        for data in files:
            at = rng.randrange(0, total - len(data) - 64)
            if copy % 2 == 0:
                at -= at % 512
            out.seek(at)
            out.write(data)
PY
  mv "$image.tmp" "$image"
fi
head -c $((128 * 1048576)) "$image" > "$small"
cat "$image" "$small" > /dev/null  # into the page cache

cat > "$work/scalpel.conf" <<'CONF'
# The six signatures of our carver, with its size limits.
png   y 20971520  \x89\x50\x4e\x47\x0d\x0a\x1a\x0a  \x49\x45\x4e\x44\xae\x42\x60\x82
jpg   y 15728640  \xff\xd8\xff                      \xff\xd9
pdf   y 52428800  %PDF                              %%EOF
zip   y 52428800  \x50\x4b\x03\x04                  \x50\x4b\x05\x06
mp4   y 104857600 ????ftyp
doc   y 31457280  \xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1
CONF

# --- timing ----------------------------------------------------------------
# run NAME COMMAND...: RUNS times under /usr/bin/time -v; records wall seconds
# and peak RSS (KiB) of each run.
declare -A wall rss
run() {
  local name=$1
  shift
  local walls=() rsses=()
  for ((i = 0; i < runs; i++)); do
    rm -rf "$work/out"
    cat "$image" > /dev/null
    /usr/bin/time -v -o "$work/time.txt" "$@" > "$work/stdout.txt" 2> "$work/stderr.txt" || {
      echo "$name failed:" >&2
      tail -5 "$work/stderr.txt" >&2
      return 1
    }
    walls+=("$(awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, t, ":"); s = 0; for (k = 1; k <= n; k++) s = s * 60 + t[k]; print s}' "$work/time.txt")")
    rsses+=("$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")")
  done
  wall[$name]=$(printf '%s\n' "${walls[@]}" | sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}')
  rss[$name]=$(printf '%s\n' "${rsses[@]}" | sort -g | awk '{a[NR] = $1} END {print a[NR]}')
  printf '%-22s runs: %s  median %.2f s  peak RSS %d KiB\n' "$name" "${walls[*]}" "${wall[$name]}" "${rss[$name]}" >&2
}

run plain_read dd if="$image" of=/dev/null bs=262144
run ours_bench "$bench_bin" --once "$image"
cp "$work/stdout.txt" "$work/ours_bench.txt"
run ours_bench_128MiB "$bench_bin" --once "$small"
if [[ -x $cli_bin ]]; then
  run ours_cli "$cli_bin" invoke run_recovery_scan \
    "{\"filePath\":\"$image\",\"mode\":\"carver\",\"offset\":0,\"count\":0}"
fi
run foremost foremost -t jpg,png,pdf,zip,ole,mp4 -i "$image" -o "$work/out"
foremost_files=$(find "$work/out" -type f ! -name audit.txt | wc -l)
run scalpel scalpel -c "$work/scalpel.conf" -o "$work/out" "$image"
scalpel_files=$(find "$work/out" -type f ! -name audit.txt | wc -l)
rm -rf "$work/out"

# --- report ----------------------------------------------------------------
echo
echo "image: $mib MiB random + fixture files ($(cat "$work/ours_bench.txt"))"
echo "files written: foremost $foremost_files, scalpel $scalpel_files"
echo
echo "| contestant | median wall s | peak RSS KiB | vs ours |"
echo "|---|---:|---:|---:|"
for name in plain_read ours_bench ours_bench_128MiB ours_cli foremost scalpel; do
  [[ -n ${wall[$name]:-} ]] || continue
  awk -v n="$name" -v w="${wall[$name]}" -v r="${rss[$name]}" -v o="${wall[ours_bench]}" \
    'BEGIN {printf "| %s | %.2f | %d | %.2f× |\n", n, w, r, w / o}'
done
echo
awk -v o="${wall[ours_bench]}" -v f="${wall[foremost]}" -v s="${wall[scalpel]}" -v p="${wall[plain_read]}" 'BEGIN {
  printf "foremost / ours = %.1f×   scalpel / ours = %.1f×   ours / plain read = %.2f×\n", f / o, s / o, o / p }'
