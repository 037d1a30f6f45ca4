# The failing disk shared by the benchmarks that read one: a 1 GiB image with
# placed JPEG, PNG and PDF files and 20 clusters of 50 unreadable sectors,
# served by the FUSE fault injector. Sourced with `work`, `image` and
# `fault_fs` set; defines `bad_args` (the injector's --bad arguments) and
# mount_fault DIR [ARGS...], and unmounts every mount on exit.
# --- the image, the placed files and the bad clusters ------------------------
if [[ ! -f $image || ! -f $work/truth.json ]]; then
  echo "making $image" >&2
  /usr/bin/python3 - "$image" "$work/truth.json" <<'PY'
import hashlib, json, random, sys
path, truth_path = sys.argv[1:3]
size = 1 << 30
rng = random.Random(16)
# Random bytes without the first byte of any signature or footer.
table = bytes(0x41 if c in (0xFF, 0x25, 0x50, 0x49, 0x89, 0xD0, 0x66) else c for c in range(256))
def body(n):
    return rng.randbytes(n).translate(table)
def jpeg(n): return b"\xff\xd8\xff\xe0" + body(n) + b"\xff\xd9"
def png(n): return b"\x89PNG\r\n\x1a\n" + body(n) + b"IEND\xaeB`\x82"
def pdf(n): return b"%PDF-1.4\n" + body(n) + b"%%EOF"
makers = [("JPEG", jpeg), ("PNG", png), ("PDF", pdf)]
files = []
with open(path, "wb") as out:
    # Filler of zeros and text-like bytes: no signature occurs in it.
    chunk = bytes(1 << 20)
    for _ in range(size >> 20):
        out.write(chunk)
    at = 1 << 20
    while at < size - (4 << 20):
        kind, make = makers[len(files) % 3]
        data = make(rng.randrange(20_000, 400_000))
        out.seek(at)
        out.write(data)
        files.append({"type": kind, "offset": at, "size": len(data), "sha256": hashlib.sha256(data).hexdigest()})
        at += len(data) + rng.randrange(1 << 20, 4 << 20)
        at -= at % 512
# 20 clusters of 50 sectors: 10 inside files, 10 in the filler between them.
bad = []
inside = rng.sample(files, 10)
for f in inside:
    start = f["offset"] + 4096 + rng.randrange(0, max(1, f["size"] - 4096 - 25600 - 64))
    start -= start % 512
    bad.append([start, 50 * 512])
while len(bad) < 20:
    start = rng.randrange(1 << 20, size - (1 << 20))
    start -= start % 512
    end = start + 50 * 512
    if all(end <= f["offset"] or start >= f["offset"] + f["size"] for f in files) and \
       all(end <= b[0] or start >= b[0] + b[1] for b in bad):
        bad.append([start, 50 * 512])
bad.sort()
json.dump({"files": files, "bad": bad}, open(truth_path, "w"))
PY
fi
mapfile -t bad_args < <(/usr/bin/python3 -c "
import json,sys
for s,l in json.load(open('$work/truth.json'))['bad']: print(f'--bad'); print(f'{s}:{l}')")

# --- mounts -----------------------------------------------------------------
mounts=()
cleanup() {
  for m in "${mounts[@]}"; do umount -l "$m" 2>/dev/null || fusermount3 -u -z "$m" 2>/dev/null || true; done
}
trap cleanup EXIT
mount_fault() {  # mount_fault DIR [ARGS...]
  local dir=$1; shift
  mkdir -p "$dir"
  "$fault_fs" "$image" "$dir" "$@" 2> "$dir.log" &
  mounts+=("$dir")
  for _ in $(seq 100); do [[ -f $dir/image.bin ]] && return 0; sleep 0.1; done
  echo "fault_fs did not mount on $dir" >&2; exit 1
}
