#!/usr/bin/env python3
"""How fast the split downloader fills shaped links (two equal, uneven, three,
fast), next to aria2c and the fast link alone (curl), in the end-to-end
test-bed (tests/e2e/netbed.py): each case with the bed's own queue and with a
small one, over a few runs, with the CPU time each tool spent and the memory
used during a 1 GiB download.

    python3 bench/download_bench.py build/veltrano [--runs 3] [--cases "40 : 4"]

Needs root and network namespaces; without them it says why in one line and
exits 0, so `make bench` still works for everyone else. Every tool fetches the
same file over plain HTTP from nginx in inet and its result is checked against
the file's SHA-256, so a fast but wrong download never scores.
"""

from __future__ import annotations

import argparse
import dataclasses
import datetime
import hashlib
import os
import resource
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.dont_write_bytecode = True

import benchbed  # noqa: E402  (it puts tests/e2e on the path)
import netbed  # noqa: E402

MiB = benchbed.MiB
GiB = 1 << 30
SIZE = 200 * MiB
BIG = 1 * GiB  # the download during which memory is watched
NAME = "bench.bin"
BIG_NAME = "big.bin"
FAST = "wlan0"
BED_LINKS = (
    netbed.LinkSpec("wlan0", 1, 100),
    netbed.LinkSpec("eth0", 2, 200),
    netbed.LinkSpec("wwan0", 3, 300),
)
# Each case: the links used and their rates in kbit/s towards the PC.
CASES = {
    "2 x 40": {"wlan0": 40_000, "eth0": 40_000},
    "40 : 4": {"wlan0": 40_000, "eth0": 4_000},
    "40 : 10 : 4": {"wlan0": 40_000, "eth0": 10_000, "wwan0": 4_000},
    "2 x 200": {"wlan0": 200_000, "eth0": 200_000},
}
# How the ISPs queue: the bed's own shaping (a queue of up to 200 ms), and a
# small one that drops early (64 KB of burst, 100 ms of queue).
QUEUES = {"bed": None, "small": ("64kb", "100ms")}
ARIA2C_OPTS = ("-x16", "-s16", "-k1M")


def make_file(bed: netbed.NetBed, name: str, size: int) -> str:
    """Random bytes, so no layer can compress them; returns their SHA-256."""
    path = bed.web.docroot / name
    digest = hashlib.sha256()
    with open(path, "wb") as f:
        for _ in range(size // MiB):
            block = os.urandom(MiB)
            digest.update(block)
            f.write(block)
    path.chmod(0o644)
    return digest.hexdigest()


def source_routing(bed: netbed.NetBed) -> None:
    """aria2c binds a link's address, not its device: without a route per
    source address its second link's packets leave on the first and the ISP
    drops them. Veltrano binds devices and is not affected."""
    for link in bed.links:
        table = str(100 + link.number)
        bed.pc.ip(
            "route", "replace", "default", "via", link.gateway, "dev", link.name, "table", table
        )
        bed.pc.ip("rule", "add", "from", link.pc_ip, "table", table)


def shape(bed: netbed.NetBed, kbits: dict[str, int], queue: str) -> None:
    for name, kbit in kbits.items():
        if QUEUES[queue] is None:
            bed.rate_limit(name, kbit)
        else:
            burst, latency = QUEUES[queue]
            bed.isp(name).tc(
                "qdisc",
                "replace",
                "dev",
                "pc",
                "root",
                "tbf",
                "rate",
                f"{kbit}kbit",
                "burst",
                burst,
                "latency",
                latency,
            )


def cpu_seconds(pid: int) -> float:
    """User and system time of a process so far."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_bytes(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
    return 0


def ended(s: dict) -> bool:
    return s["status"] in ("done", "failed", "cancelled", "paused") and "finishedAt" in s


@dataclasses.dataclass
class Run:
    seconds: float
    cpu: float  # the process's CPU seconds, joining and hashing included
    by_link: dict[str, int]  # body bytes nginx sent to each link
    sections: int = 0
    peak_rss: int = 0
    tail: str = ""  # for Veltrano: when each link's last section ended


def veltrano_run(
    app: netbed.Veltrano,
    url: str,
    sha: str,
    links: list[str],
    name: str = NAME,
    chunks: int = 8,
    mid_way=None,
) -> Run:
    """One spread download over `links`, checked against the served file.
    `mid_way` is called once, when a tenth of the file has arrived."""
    benchbed.wait_healthy(app, links)
    pid = app.child.pid
    cpu0 = cpu_seconds(pid)
    t0 = time.monotonic()
    wall0 = time.time()
    answer = app.post(
        "/api/download", {"url": url, "chunks": chunks, "mode": "spread", "links": links}
    )
    if answer.status != 200:
        raise RuntimeError(f"POST /api/download: {answer.status} {answer.text}")
    peak = 0
    done_at: dict[int, tuple[float, str]] = {}
    while True:
        s = app.get_json("/api/download/status")
        now = time.monotonic() - t0
        peak = max(peak, rss_bytes(pid))
        for c in s.get("chunks") or []:
            if c["done"] and c["index"] not in done_at:
                done_at[c["index"]] = (now, c["link"])
        if mid_way is not None and s.get("size", -1) > 0 and s["totalBytes"] * 10 >= s["size"]:
            mid_way()
            mid_way = None
        if ended(s):
            break
        if now > 900:
            app.post("/api/download/cancel", {"deletePartial": True})
            raise RuntimeError(f"Veltrano: no end within 900 s: {s.get('message')}")
        time.sleep(0.25)
    cpu = cpu_seconds(pid) - cpu0
    if s["status"] != "done":
        raise RuntimeError(f"Veltrano {s['status']}: {s['message']}")
    dest = app.folder / "downloads" / name
    if s.get("actualSha256") != sha or benchbed.sha256_of(dest) != sha:
        raise RuntimeError("Veltrano's file differs from the served one")
    # A finished download keeps its part files, and the next run of the same
    # URL and plan would join them again instead of fetching.
    dest.unlink()
    shutil.rmtree(app.folder / "downloads" / ".parts", ignore_errors=True)
    last = {}
    for t, link in done_at.values():
        last[link] = max(last.get(link, 0.0), t)
    tail = " ".join(f"{l}:{t:.1f}" for l, t in sorted(last.items(), key=lambda e: e[1]))
    # The job's own end, not the poll that saw it: aria2c and curl are timed
    # to their exit, and a poll would add up to its interval.
    seconds = now
    try:
        seconds = datetime.datetime.fromisoformat(s["finishedAt"]).timestamp() - wall0
    except (KeyError, ValueError):
        pass
    return Run(seconds, cpu, {}, len(s["chunks"] or []), peak, tail)


def timed_tool(bed: netbed.NetBed, argv: list[str], out: Path, sha: str, label: str) -> Run:
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.monotonic()
    proc = bed.pc.exec(*argv, check=False, timeout=900)
    seconds = time.monotonic() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if proc.returncode != 0:
        raise RuntimeError(
            f"{label} failed ({proc.returncode}): {(proc.stderr or proc.stdout)[-2000:]}"
        )
    try:
        if benchbed.sha256_of(out) != sha:
            raise RuntimeError(f"{label}'s file differs from the served one")
    finally:
        out.unlink(missing_ok=True)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return Run(seconds, cpu, {})


def aria2c(bed: netbed.NetBed, url: str, out: Path, sha: str, links: list[str]) -> Run:
    return timed_tool(
        bed,
        [
            netbed.tool("aria2c"),
            "--no-conf",
            "-q",
            "--multiple-interface=" + ",".join(links),
            *ARIA2C_OPTS,
            "--file-allocation=none",
            "--allow-overwrite=true",
            "--auto-file-renaming=false",
            "-d",
            out.parent,
            "-o",
            out.name,
            url,
        ],
        out,
        sha,
        "aria2c",
    )


def alone(bed: netbed.NetBed, url: str, out: Path, sha: str) -> Run:
    return timed_tool(
        bed,
        [netbed.tool("curl"), "-sS", "--noproxy", "*", "--interface", FAST, "-o", out, url],
        out,
        sha,
        "curl",
    )


class ServedBytes:
    """The body bytes nginx sent to each link's address since the last call,
    to show which links a tool really used."""

    def __init__(self, bed: netbed.NetBed):
        self.bed = bed
        self.seen = len(bed.web.requests())

    def take(self) -> dict[str, int]:
        requests = self.bed.web.requests()
        new, self.seen = requests[self.seen :], len(requests)
        by_ip = {l.pc_ip: l.name for l in self.bed.links}
        out = {l.name: 0 for l in self.bed.links}
        for r in new:
            if r.client in by_ip:
                out[by_ip[r.client]] += r.bytes_sent
        return out


def ideal_seconds(kbits: dict[str, int]) -> float:
    return SIZE * 8 / (sum(kbits.values()) * 1000)


def print_summary(results: dict[tuple[str, str], dict[str, list[Run]]]) -> None:
    """Medians and the worst of the runs, as multiples of the same run's
    aria2c and fast-link-alone times (below 1 is faster)."""
    print(
        f"\n{SIZE // MiB} MiB, times in seconds: median / worst of the runs; "
        f"aria2c {' '.join(ARIA2C_OPTS)}; the fast link alone is curl on {FAST}"
    )
    print(
        f"{'case':<12} {'queue':<6} {'ideal':>6} {'aria2c':>13} {'alone':>13} "
        f"{'ours':>13} {'ours/aria2c':>12} {'ours/alone':>11} {'ours/ideal':>11} "
        f"{'CPU/GiB ours':>13} {'aria2c':>7}"
    )
    for (case, queue), runs in results.items():
        ideal = ideal_seconds(CASES[case])
        ours, aria, solo = runs["ours"], runs["aria2c"], runs["alone"]

        def mw(xs: list[float]) -> str:
            return f"{statistics.median(xs):6.1f}/{max(xs):6.1f}"

        per_aria = [o.seconds / a.seconds for o, a in zip(ours, aria)]
        per_alone = [o.seconds / a.seconds for o, a in zip(ours, solo)]
        per_ideal = [o.seconds / ideal for o in ours]

        def ratios(xs: list[float]) -> str:
            return f"{statistics.median(xs):.2f}/{max(xs):.2f}"

        cpu_ours = statistics.median(o.cpu * GiB / SIZE for o in ours)
        cpu_aria = statistics.median(a.cpu * GiB / SIZE for a in aria)
        print(
            f"{case:<12} {queue:<6} {ideal:6.1f} {mw([r.seconds for r in aria]):>13} "
            f"{mw([r.seconds for r in solo]):>13} {mw([r.seconds for r in ours]):>13} "
            f"{ratios(per_aria):>12} {ratios(per_alone):>11} {ratios(per_ideal):>11} "
            f"{cpu_ours:13.2f} {cpu_aria:7.2f}"
        )


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("binary", nargs="?", default=None)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument(
        "--cases", default=",".join(CASES), help="comma-separated, of: " + ", ".join(CASES)
    )
    parser.add_argument("--queues", default=",".join(QUEUES))
    parser.add_argument(
        "--no-memory", action="store_true", help="leave out the 1 GiB download that watches memory"
    )
    args = parser.parse_args(argv[1:])
    binary = Path(args.binary) if args.binary else netbed.veltrano_binary()
    if reason := benchbed.skip_reason(binary, "aria2c"):
        print(f"download_bench: skipped: {reason}")
        return 0
    cases = [c.strip() for c in args.cases.split(",") if c.strip()]
    queues = [q.strip() for q in args.queues.split(",") if q.strip()]
    url = f"http://{netbed.SERVER_IP}/{NAME}"
    with netbed.NetBed(links=BED_LINKS) as bed:
        bed.start()
        bed.start_web_server()
        sha = make_file(bed, NAME, SIZE)
        source_routing(bed)
        app = bed.start_veltrano(binary.resolve())
        out = Path(tempfile.mkdtemp(prefix="download-bench-", dir=bed.folder)) / NAME
        served = ServedBytes(bed)
        results: dict[tuple[str, str], dict[str, list[Run]]] = {}
        for case in cases:
            kbits = CASES[case]
            links = list(kbits)
            for queue in queues:
                shape(bed, {l.name: kbits.get(l.name, 1_000) for l in bed.links}, queue)
                runs = results.setdefault((case, queue), {"ours": [], "aria2c": [], "alone": []})
                for n in range(args.runs):
                    # The order turns each run, so that no tool always goes first.
                    tools = [
                        ("ours", lambda: veltrano_run(app, url, sha, links)),
                        ("aria2c", lambda: aria2c(bed, url, out, sha, links)),
                        ("alone", lambda: alone(bed, url, out, sha)),
                    ]
                    tools = tools[n % 3 :] + tools[: n % 3]
                    served.take()
                    for tool, fn in tools:
                        r = fn()
                        r.by_link = served.take()
                        runs[tool].append(r)
                        split = "/".join(f"{r.by_link[l] / MiB:.1f}" for l in links)
                        extra = (
                            f", {r.sections} sections, last done {r.tail}" if tool == "ours" else ""
                        )
                        print(
                            f"  {case} {queue} run {n + 1} {tool}: {r.seconds:.2f} s, "
                            f"CPU {r.cpu:.2f} s, MiB {split}{extra}",
                            flush=True,
                        )
        print_summary(results)

        if "2 x 40" in cases:
            # A path fault the probe cannot see: eth0's ISP drops the server's
            # HTTP answers (its HTTPS, the probe's port, passes) from a tenth
            # of the way on. Compared with wlan0 alone.
            shape(bed, {l.name: CASES["2 x 40"].get(l.name, 1_000) for l in bed.links}, "bed")
            drop = ["FORWARD", "-p", "tcp", "--sport", "80", "-j", "DROP"]
            isp = bed.isp("eth0")
            try:
                r = veltrano_run(
                    app,
                    url,
                    sha,
                    ["wlan0", "eth0"],
                    mid_way=lambda: isp.exec("iptables", "-w", "-I", *drop),
                )
            finally:
                isp.exec("iptables", "-w", "-D", *drop, check=False)
            solo = statistics.median(x.seconds for x in results[("2 x 40", "bed")]["alone"])
            print(
                f"\nport 80 dropped on eth0 mid-download: ours {r.seconds:.2f} s, wlan0 alone "
                f"{solo:.2f} s, {r.seconds / solo:.2f} x the link alone",
                flush=True,
            )

        if not args.no_memory:
            # Memory while a large file arrives, on the fastest case.
            shape(bed, {l.name: 200_000 for l in bed.links}, "bed")
            big_sha = make_file(bed, BIG_NAME, BIG)
            big_url = f"http://{netbed.SERVER_IP}/{BIG_NAME}"
            r = veltrano_run(app, big_url, big_sha, ["wlan0", "eth0"], BIG_NAME)
            a = aria2c(bed, big_url, out.parent / BIG_NAME, big_sha, ["wlan0", "eth0"])
            (bed.web.docroot / BIG_NAME).unlink()
            print(
                f"\n1 GiB over 2 x 200 Mbit/s: ours {r.seconds:.1f} s, CPU {r.cpu:.2f} s, "
                f"peak RSS {r.peak_rss / MiB:.1f} MiB, {r.sections} sections; aria2c "
                f"{a.seconds:.1f} s, CPU {a.cpu:.2f} s"
            )
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
