#!/usr/bin/env python3
"""Every carved format side by side with foremost and PhotoRec, on one machine, in one run.

Two images, made in a scratch directory from the repository's specimens
(fixtures/carver_formats: real files of every format, made by the tools
named in its tools.txt; and the files of fixtures/images/damaged_disk.bin for
the older types):

1. Who found what: a small image (random filler, seed 20) holding every
   specimen twice, once at a 4096-byte boundary and once one byte past a
   sector boundary. Ours (`data-recovery-cli carve`), foremost 1.5 with all its
   built-in types (`-t all`, no quick mode) and PhotoRec 7.1 with every file
   family enabled each carve it; per format the table counts the placements
   each tool gave back byte for byte (a carved file whose SHA-256 is the
   specimen's) and those it found at the right start but with other bytes
   (its first 512 bytes are the specimen's, its length is not).
2. Speed: a 1 GiB image of random bytes with the specimens sprinkled in
   (every one 40 times, aligned and not), read from the page cache. Ours and
   foremost -t all write their files to a tmpfs; `cat` is the plain read.
   Medians of RUNS runs (default 3) of wall time and peak RSS.

    bench/carver_formats_vs_peers.py build/bin/data-recovery-cli

Environment: BENCH_DIR (default /dev/shm/carver-formats-bench, the images
and outputs; it needs about 2.5 GiB), RUNS, SKIP_SPEED=1 to make only table 1.
"""
import collections
import hashlib
import os
import random
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FORMATS = os.path.join(ROOT, "fixtures/carver_formats")


def specimens():
    """(format name, file name, bytes) of every specimen."""
    out = []
    # Every listing of digests beside the specimens, the first one first.
    listings = ["sha256.txt"] + sorted(n for n in os.listdir(FORMATS) if n.endswith("_sha256.txt"))
    for listing in listings:
        with open(os.path.join(FORMATS, listing)) as f:
            for line in f:
                digest, name = line.split()
                data = open(os.path.join(FORMATS, name), "rb").read()
                assert hashlib.sha256(data).hexdigest() == digest, name
                out.append((format_of(name, data), name, data))
    disk = open(os.path.join(ROOT, "fixtures/images/damaged_disk.bin"), "rb").read()
    seen = set()
    with open(os.path.join(ROOT, "fixtures/images/damaged_disk.truth.tsv")) as f:
        for line in f:
            if line.startswith("#"):
                continue
            kind, offset, size, digest, listed = line.rstrip("\n").split("\t")[:5]
            if listed != "yes" or digest in seen:
                continue
            seen.add(digest)
            data = disk[int(offset):int(offset) + int(size)]
            if hashlib.sha256(data).hexdigest() == digest:
                out.append((kind, f"damaged_disk@{offset}", data))
    return out


def format_of(name, data):
    ext = name.rsplit(".", 1)[-1].lower()
    names = {"tif": "TIFF", "jpg": "JPEG", "o": "ELF", "elf": "ELF", "gz": "GZIP", "bz2": "BZIP2", "sqlite": "SQLITE", "mid": "MIDI",
             "ps": "PS", "eps": "EPS"}
    if ext in names:
        return names[ext]
    return ext.upper()


def filler(rng, n):
    return rng.randbytes(n)


def make_table_image(path, items, aligned):
    """Every specimen once, at a 4096-byte boundary or one byte past a sector
    boundary, 64 KiB of random bytes between them."""
    rng = random.Random(20 if aligned else 22)
    placed = []
    with open(path, "wb") as out:
        out.write(filler(rng, 1 << 20))
        for kind, name, data in items:
            pos = out.tell()
            pos += (-pos) % 4096
            if not aligned:
                pos += 512 + 1
            out.write(filler(rng, pos - out.tell()))
            out.write(data)
            placed.append((kind, name, pos, data))
            out.write(filler(rng, 64 << 10))
    return placed


def make_speed_image(path, items, size=1 << 30, copies=40):
    rng = random.Random(21)
    with open(path, "wb") as out:
        for _ in range(size >> 20):
            out.write(filler(rng, 1 << 20))
    with open(path, "r+b") as out:
        for copy in range(copies):
            for kind, name, data in items:
                pos = rng.randrange(0, size - len(data))
                if copy % 2 == 0:
                    pos -= pos % 4096
                out.seek(pos)
                out.write(data)


def carved_files(directory):
    for base, _, files in os.walk(directory):
        for name in files:
            if name in ("audit.txt", "report.xml") or name.endswith((".manifest.txt", ".log", ".ses")):
                continue
            yield os.path.join(base, name)


def results(directory):
    """SHA-256 of every carved file, and the first 512 bytes of each."""
    digests = collections.Counter()
    heads = collections.Counter()
    count = 0
    for path in carved_files(directory):
        data = open(path, "rb").read()
        digests[hashlib.sha256(data).hexdigest()] += 1
        heads[data[:512]] += 1
        count += 1
    return digests, heads, count


def run_ours(cli, image, out):
    subprocess.run([cli, "carve", "--file", image, "--output-dir", out], check=True, stdout=subprocess.DEVNULL)


def run_foremost(image, out):
    subprocess.run(["foremost", "-t", "all", "-i", image, "-o", out], check=False,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def run_photorec(image, out):
    # PhotoRec writes its log and session file where it runs: a folder of its own.
    os.makedirs(out)
    subprocess.run(["photorec", "/log", "/d", os.path.join(out, "rec"), "/cmd", image,
                    "fileopt,everything,enable,search"], cwd=out, check=False,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=3600)


def timed(cmd_fn):
    """Wall seconds and peak RSS (KiB) of a run, from /usr/bin/time."""
    log = os.path.join(os.environ.get("BENCH_DIR", "/dev/shm/carver-formats-bench"), "out", "time.txt")
    start = time.monotonic()
    cmd_fn(["/usr/bin/time", "-f", "%M", "-o", log])
    wall = time.monotonic() - start
    rss = int(open(log).read().split()[-1])
    return wall, rss


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    cli = os.path.abspath(sys.argv[1])
    for tool in ("foremost", "photorec", "/usr/bin/time"):
        if shutil.which(tool) is None:
            sys.exit(f"missing {tool} (scripts/install-deps --fixtures)")
    work = os.environ.get("BENCH_DIR", "/dev/shm/carver-formats-bench")
    runs = int(os.environ.get("RUNS", "3"))
    shutil.rmtree(work, ignore_errors=True)
    # The outputs may not lie in the image's directory or below it.
    images = os.path.join(work, "images")
    os.makedirs(images)
    work = os.path.join(work, "out")
    os.makedirs(work)
    items = specimens()

    # 1. who found what, on one image of aligned and one of unaligned placements
    tools = (("ours", lambda i, o: run_ours(cli, i, o)), ("foremost", run_foremost), ("photorec", run_photorec))
    rows = collections.OrderedDict()
    for aligned in (True, False):
        where = "aligned" if aligned else "unaligned"
        image = os.path.join(images, f"table-{where}.img")
        placed = make_table_image(image, items, aligned)
        carved = []
        for tool, run in tools:
            out = os.path.join(work, f"table-{where}-{tool}")
            run(image, out)
            digests, heads, count = results(out)
            carved.append(f"{tool} {count}")
            shutil.rmtree(out)
            for kind, name, pos, data in placed:
                row = rows.setdefault(kind, collections.Counter())
                if tool == "ours":
                    row[f"placed {where}"] += 1
                if digests[hashlib.sha256(data).hexdigest()] > 0:
                    row[f"{tool} exact {where}"] += 1
                elif heads[data[:512]] > 0:
                    row[f"{tool} start {where}"] += 1
        os.remove(image)
        print(f"{where} image: {len(placed)} specimens; files carved: " + ", ".join(carved))
    print("\nPer format, placements given back byte for byte (aligned + unaligned), and in brackets those found "
          "at the right start with other bytes.\n")
    print("| format | placed | ours | foremost | photorec |")
    print("|---|---|---|---|---|")
    total = collections.Counter()
    for kind, row in list(rows.items()) + [("all", None)]:
        row = total if row is None else row
        cells = [f"{row['placed aligned']} + {row['placed unaligned']}"]
        for tool, _ in tools:
            cell = f"{row[f'{tool} exact aligned']} + {row[f'{tool} exact unaligned']}"
            start = row[f"{tool} start aligned"] + row[f"{tool} start unaligned"]
            if start:
                cell += f" ({row[f'{tool} start aligned']} + {row[f'{tool} start unaligned']})"
            cells.append(cell)
        if kind != "all":
            total.update(row)
        print(f"| {kind} | " + " | ".join(cells) + " |")
    if os.environ.get("SKIP_SPEED") == "1":
        return

    # 2. speed on 1 GiB
    image = os.path.join(images, "speed.img")
    make_speed_image(image, items)
    subprocess.run(["cat", image], check=True, stdout=subprocess.DEVNULL)
    contestants = {
        "cat (plain read)": lambda t: subprocess.run(t + ["cat", image], check=True, stdout=subprocess.DEVNULL),
        "ours carve": lambda t: subprocess.run(t + [cli, "carve", "--file", image, "--output-dir",
                                                    os.path.join(work, "speed-ours")], check=True,
                                               stdout=subprocess.DEVNULL),
        "foremost -t all": lambda t: subprocess.run(t + ["foremost", "-t", "all", "-i", image, "-o",
                                                         os.path.join(work, "speed-foremost")], check=False,
                                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL),
    }
    medians = {}
    print(f"\nspeed image: 1 GiB, load {os.getloadavg()[0]:.1f} at the start")
    for name, run in contestants.items():
        samples = []
        for _ in range(runs):
            for d in ("speed-ours", "speed-foremost"):
                shutil.rmtree(os.path.join(work, d), ignore_errors=True)
            samples.append(timed(run))
        wall = statistics.median(s[0] for s in samples)
        rss = statistics.median(s[1] for s in samples)
        medians[name] = wall
        print(f"{name:18} median {wall:7.2f} s  peak RSS {rss / 1024:7.1f} MiB")
    ours = medians["ours carve"]
    print(f"\nforemost / ours = {medians['foremost -t all'] / ours:.1f}x; "
          f"ours / plain read = {ours / medians['cat (plain read)']:.2f}x; load {os.getloadavg()[0]:.1f} at the end")
    shutil.rmtree(os.path.dirname(work), ignore_errors=True)


if __name__ == "__main__":
    main()
