#!/usr/bin/env python3
"""What `uptimectl` commands write: `apply` of a monitors file of N monitors
into an empty storage directory, then `list`, `history ID` and `export` on
the table it made, once its monitors hold full heartbeat rings. Bytes are
what the command's write calls passed to the kernel (write, writev,
pwrite64 to any descriptor but stdout and stderr, as strace counts them); times are wall times of
the same commands without strace, the median of the rounds, each round on a
fresh directory. Prints the machine's load beside the figures.

    bench/command_writes.py --binary build/tools/uptimectl/uptimectl [--monitors 128] [--rounds 5]
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import tempfile
import time

# A write to a descriptor other than stdout and stderr.
WRITE = re.compile(r"^\d+\s+(?:write|writev|pwrite64)\((?![12],).*\)\s*=\s*(\d+)$")


def monitors_file(path, count):
    with open(path, "w") as f:
        for i in range(count):
            f.write(f'[[monitor]]\nname = "m{i}"\ntype = "TCP_PORT"\ntarget = "127.0.0.1:{10000 + i}"\n'
                    'interval = "60s"\n\n')


def run(binary, directory, *args):
    started = time.perf_counter()
    subprocess.run([binary, "--dir", directory, *args], check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - started


def written(binary, directory, *args):
    with tempfile.NamedTemporaryFile("r", suffix=".strace") as log:
        subprocess.run(["strace", "-f", "-qq", "-e", "trace=write,writev,pwrite64", "-o", log.name, binary,
                        "--dir", directory, *args], check=True, stdout=subprocess.DEVNULL)
        return sum(int(m.group(1)) for m in map(WRITE.match, log.read().splitlines()) if m)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--monitors", type=int, default=128)
    parser.add_argument("--rounds", type=int, default=5)
    a = parser.parse_args()
    work = tempfile.mkdtemp(prefix="uptime-command-writes-")
    try:
        toml = os.path.join(work, "monitors.toml")
        monitors_file(toml, a.monitors)
        print(f"load average at the start: {' '.join(f'{x:.2f}' for x in os.getloadavg())} on {os.cpu_count()} cores")
        times = []
        for r in range(a.rounds):
            d = os.path.join(work, f"apply{r}")
            times.append(run(a.binary, d, "apply", toml))
        d = os.path.join(work, "measured")
        apply_bytes = written(a.binary, d, "apply", toml)
        listed = subprocess.run([a.binary, "--dir", d, "list", "--json"], check=True, capture_output=True,
                                text=True).stdout
        ids = re.findall(r'"id":\s*"([0-9a-f-]{36})"', listed)
        print(f"apply of {a.monitors} monitors into an empty directory: "
              f"{apply_bytes / 1e6:.2f} MB written, {statistics.median(times) * 1000:.0f} ms (median of {a.rounds})")
        for args in (["list"], ["history", ids[0]], ["export"]):
            print(f"{' '.join(args[:1])}: {written(a.binary, d, *args) / 1e6:.3f} MB written")
        print(f"load average at the end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
