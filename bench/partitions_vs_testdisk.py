#!/usr/bin/env python3
"""The lost-volume search beside TestDisk's "Deeper Search" on one 1 GiB disk.

The disk is fixtures/images/part_wiped.img (a wiped table over NTFS, exFAT and
FAT volumes) followed by random bytes up to 1 GiB, in a scratch directory.
TestDisk has no command-line form of its deeper search, so it is driven
through a terminal: Proceed, the table type, Analyse, Quick Search, then
Deeper Search; the time measured runs from the key press that starts the
deeper search to the screen that lists its result. Ours is timed as a whole
process (`partitions --deep`, boundaries and every sector), and a plain read
of the image (`cat`) is the yardstick. Medians of RUNS runs (default 5).

    bench/partitions_vs_testdisk.py build/bin/data-recovery-cli
"""
import os
import pty
import random
import re
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def make_disk(path):
    with open(os.path.join(ROOT, "fixtures/images/part_wiped.img"), "rb") as f:
        head = f.read()
    rng = random.Random(18)
    with open(path, "wb") as out:
        out.write(head)
        written = len(head)
        while written < 1 << 30:
            out.write(rng.randbytes(1 << 20))
            written += 1 << 20
        out.truncate(1 << 30)


def screen(raw):
    text = raw.decode("latin1")
    text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", " ", text)
    return re.sub(r"\s+", " ", re.sub(r"\x1b[()][0-9A-Za-z]", "", text))


def testdisk_deeper(image):
    """Seconds from the Deeper Search key press to its result screen."""
    pid, fd = pty.fork()
    if pid == 0:
        os.environ.update(TERM="vt100", LINES="40", COLUMNS="120")
        os.chdir(os.path.dirname(image))
        os.execvp("testdisk", ["testdisk", image])
    seen = b""

    def wait_for(pattern, timeout=600):
        nonlocal seen
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if re.search(pattern, screen(seen)):
                return
            ready, _, _ = select.select([fd], [], [], 0.005)
            if ready:
                chunk = os.read(fd, 65536)
                if not chunk:
                    break
                seen += chunk
        raise RuntimeError(f"testdisk never showed {pattern!r}: {screen(seen)[-400:]}")

    def press(key, then):
        nonlocal seen
        seen = b""
        os.write(fd, key)
        wait_for(then)

    try:
        wait_for(r"\[Proceed")
        press(b"\r", r"partition table type")
        press(b"\r", r"\[ Analyse")
        press(b"\r", r"Quick Search")
        press(b"\r", r"Enter: to continue")
        press(b"\r", r"Deeper Search")
        seen = b""
        start = time.monotonic()
        os.write(fd, b"\r")
        wait_for(r"Enter: to continue")
        return time.monotonic() - start
    finally:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        os.close(fd)


def wall(cmd):
    start = time.monotonic()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    return time.monotonic() - start


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    cli = os.path.abspath(sys.argv[1])
    runs = int(os.environ.get("RUNS", "5"))
    if shutil.which("testdisk") is None:
        sys.exit("testdisk is not installed (scripts/install-deps installs it)")
    with tempfile.TemporaryDirectory() as scratch:
        disk = os.path.join(scratch, "gib.img")
        make_disk(disk)
        subprocess.run(["cat", disk], check=True, stdout=subprocess.DEVNULL)  # into the page cache
        rows = {
            "cat (plain read)": lambda: wall(["cat", disk]),
            "ours --deep (boundaries)": lambda: wall([cli, "partitions", "--deep", "--file", disk]),
            "ours --deep --every-sector": lambda: wall([cli, "partitions", "--deep", "--every-sector", "--file", disk]),
            "testdisk Deeper Search": lambda: testdisk_deeper(disk),
        }
        for name, run in rows.items():
            times = [run() for _ in range(runs)]
            print(f"{name:28} median {statistics.median(times) * 1000:8.1f} ms  (min {min(times) * 1000:.1f})")


if __name__ == "__main__":
    main()
