#!/usr/bin/env bash
# Reading and verifying a 1 GiB E01 image made with fast compression, side by
# side with ewf-tools in one run:
#   read:   our reads through the source factory (ewf_read_bench, 1 MiB reads)
#           against `ewfexport -f raw -t -` to /dev/null; goal at least 0.8x
#           ewfexport's throughput;
#   verify: `data-recovery-cli verify` (MD5, SHA-1 and SHA-256) against
#           `ewfverify -d sha1` (MD5 and SHA-1) and `ewfverify -d sha1,sha256`;
#           goal at most ewfverify's time.
#
#   bench/ewf.sh [BUILD_DIR]      (default: build)
#
# The 1 GiB medium is a mix that compresses like a used disk: per 1 MiB, a
# quarter zeros, a quarter random bytes and half the repository's test images
# repeated. It is acquired with `ewfacquire -c fast -S 200MiB -d sha1` (two
# segments). Each command runs RUNS times (default 3), interleaved; medians of
# wall time are printed. Environment: BENCH_DIR (default /tmp/ewf-bench).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
work=${BENCH_DIR:-/tmp/ewf-bench}
runs=${RUNS:-3}
cli=$build/bin/data-recovery-cli
reader=$build/bin/ewf_read_bench
for tool in "$cli" "$reader"; do
  [[ -x $tool ]] || { echo "missing $tool (ninja -C $build data-recovery-cli ewf_read_bench)" >&2; exit 1; }
done
for tool in ewfacquire ewfexport ewfverify; do
  command -v $tool >/dev/null || { echo "missing $tool (scripts/install-deps --fixtures installs ewf-tools)" >&2; exit 1; }
done
mkdir -p "$work"
raw=$work/medium.raw
image=$work/medium.E01

if [[ ! -f $image ]]; then
  echo "making $raw and $image" >&2
  python3 - "$raw" fixtures/images/*.img <<'PY'
import os, random, sys
out, sources = sys.argv[1], sys.argv[2:]
pool = b"".join(open(p, "rb").read() for p in sources)
rng = random.Random(1)
MiB = 1 << 20
with open(out, "wb") as f:
    for i in range(1024):
        kind = i % 4
        if kind == 0:
            f.write(bytes(MiB))
        elif kind == 1:
            f.write(rng.randbytes(MiB))
        else:
            at = (i * 7919 * 4096) % (len(pool) - MiB)
            f.write(pool[at:at + MiB])
PY
  ewfacquire -u -q -c fast -S 200MiB -d sha1 -t "$work/medium" "$raw" > "$work/acquire.log"
  rm -f "$raw"
fi
ls -l "$work"/medium.E0* >&2

now() { date +%s.%N; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
declare -A times
for ((i = 0; i < runs; i++)); do
  # ours: the benchmark reports its own real time in milliseconds.
  ms=$(DR_EWF_BENCH_IMAGE=$image "$reader" --benchmark_format=json 2>/dev/null |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["benchmarks"][0]["real_time"])')
  times[read_ours]+="$(awk -v m="$ms" 'BEGIN {print m / 1000}') "
  t=$(now); ewfexport -u -q -f raw -t - "$image" > /dev/null 2>&1; times[read_ewfexport]+="$(echo "$(now) - $t" | bc) "
  t=$(now); "$cli" verify --file "$image" > "$work/verify.out"; times[verify_ours]+="$(echo "$(now) - $t" | bc) "
  t=$(now); ewfverify -q -d sha1 "$image" > "$work/ewfverify.out" 2>&1; times[verify_ewf]+="$(echo "$(now) - $t" | bc) "
  t=$(now); ewfverify -q -d sha1,sha256 "$image" > "$work/ewfverify256.out" 2>&1; times[verify_ewf256]+="$(echo "$(now) - $t" | bc) "
done
med() { tr ' ' '\n' <<< "${times[$1]}" | grep . | median; }
size=$((1 << 30))
read_ours=$(med read_ours); read_ewf=$(med read_ewfexport)
verify_ours=$(med verify_ours); verify_ewf=$(med verify_ewf); verify_ewf256=$(med verify_ewf256)
rate() { awk -v s=$size -v t="$1" 'BEGIN {printf "%.1f MiB/s", s / t / 1048576}'; }
echo "runs: $runs (medians of wall time)"
echo "read    ours (ewf_read_bench)       ${read_ours}s  $(rate "$read_ours")"
echo "read    ewfexport -f raw to null    ${read_ewf}s  $(rate "$read_ewf")"
awk -v a="$read_ours" -v b="$read_ewf" 'BEGIN {printf "read    ours / ewfexport throughput: %.2fx (goal >= 0.80)\n", b / a}'
echo "verify  ours (MD5+SHA-1+SHA-256)    ${verify_ours}s"
echo "verify  ewfverify -d sha1           ${verify_ewf}s"
echo "verify  ewfverify -d sha1,sha256    ${verify_ewf256}s"
awk -v a="$verify_ours" -v b="$verify_ewf" 'BEGIN {printf "verify  ours / ewfverify time: %.2fx (goal <= 1.00)\n", a / b}'
# The two agree on the digests.
grep -E '^(MD5|SHA-1|SHA-256|result)' "$work/verify.out"
grep -E 'hash (stored|calculated)|SUCCESS|FAILURE' "$work/ewfverify256.out"
