#!/usr/bin/env python3
"""How fast TCP runs through the bonded adapter, next to the PC's own routing,
in the end-to-end test-bed (tests/e2e/netbed.py), measured with iperf3.

    python3 bench/adapter_bench.py build/veltrano [--baseline OLD] [--sections S] [--quick]

--baseline OLD measures the binary OLD too, in a test-bed of its own in the
same run, and puts the aims' figures of both side by side. --sections picks
what is measured, a comma-separated list of "aims" (the rates, the CPU per
relayed gigabit, the added ping latency and the idle memory; "streams" for
its eight streams alone) and "more" (everything after them below); aims and
more unless told. --quick: one run per
figure instead of RUNS, shorter streams and fewer pings, for a first look.

Needs root, network namespaces and iperf3; without them it says why in one
line and exits 0, so `make bench` still works for everyone else. It prints
figures and asserts nothing: a run that goes wrong shows as a row with the
error in place of a rate.

Unlimited links: one stream each way through the adapter, against the same
stream sent directly over wlan0 with the adapter stopped, each the median of
RUNS runs. Links shaped to LIMIT_KBIT each way: eight streams through the
adapter in balance mode, each conversation free to take either link (no
persistence), against the kernel spreading them itself over a
multipath default route, each the median of RUNS runs, with the process's
CPU time per relayed gigabit (user and system, all its threads). The ping
latency through the adapter against that of wlan0 with the adapter off:
PINGS pings at 10 a second while eight streams run, each capped so that
together they stay below what the links carry (a queue in the shaper would
otherwise be what the pings measure). Private memory (smaps_rollup's
private clean and dirty) with the adapter idle, before the first stream and
after the last.

Then, with balancing off: how long new connections take to avoid the primary
link once it fails, blackholed beyond its first hop and with its carrier
lost (a connection attempt starts every 50 ms; the time is from the fault to
the start of the first attempt that connects); with balancing on and off,
every attempt that failed in the 30 s after the fault, and those among them
that started after the adapter had noted the link down; how long
/api/adapter takes to answer while the eight streams run; the NAT mapping
one UDP socket shows 20 peers on two addresses, per mode (RFC 4787 terms);
how many of 50 long-lived connections live through a link that goes down
and up every 2 s for a minute; and what a burst of 100,000 new
conversations costs the process in descriptors and memory, private memory
(not the shared libraries) read from smaps_rollup right after the burst and
once the conversations have idled out.
"""

from __future__ import annotations

import argparse
import itertools
import json
import os
import re
import socket
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

sys.dont_write_bytecode = True
import benchbed  # noqa: E402  (it puts tests/e2e on the path)
import netbed  # noqa: E402

TUN_IP = "192.168.200.1"
SECOND_IP = "203.0.113.11"  # the server's second address, for the mapping check
WHO_PORTS = range(9300, 9310)
TALK_PORT = 9321
LINKS = benchbed.LINKS
SECONDS = 8
RUNS = 3  # the median of this many runs
STREAMS = 8
LIMIT_KBIT = 1_000_000
PINGS = 1000
PING_STREAM_MBIT = 100  # each of the streams beside the pings
# The project's aims for the adapter.
AIM_DIRECT = 0.7
AIM_ECMP = 0.95
AIM_SUM = 0.85
AIM_CPU_OF_BASELINE = 0.5
AIM_PING_MEDIAN_MS = 0.1
AIM_PING_P99_MS = 1.0
AIM_IDLE_MB = 25
_ports = itertools.count(5201)
_CLK_TCK = os.sysconf("SC_CLK_TCK")


@dataclass
class Result:
    case: str
    direction: str  # "up" (pc sends) or "down" (inet sends)
    bps: float | None = None
    cpu: float | None = None  # % of one core used by Veltrano while it ran
    retransmits: int | None = None
    local: str = ""
    by_link: dict[str, int] = field(default_factory=dict)  # bytes each link carried
    resets: dict[str, int] = field(default_factory=dict)  # on the links: in, out
    error: str = ""

    @property
    def cpu_per_gbit(self) -> float | None:
        """CPU seconds the process spent per gigabit relayed."""
        if self.cpu is None or not self.bps:
            return None
        return (self.cpu / 100.0) / (self.bps / 1e9)


@dataclass
class Pings:
    """Round-trip times of one ping series, in ms; an error instead when it failed."""

    times: list[float] = field(default_factory=list)
    sent: int = 0
    error: str = ""

    def at(self, p: float) -> float | None:
        return percentile(self.times, p) if self.times else None


@dataclass
class Aims:
    """What one binary measured for the aims, in its own test-bed."""

    fast: list[Result] = field(default_factory=list)
    slow: list[Result] = field(default_factory=list)
    ping_adapter: Pings | None = None
    ping_direct: Pings | None = None
    idle_before_mb: float | None = None
    idle_after_mb: float | None = None


# --- what runs in the bed --------------------------------------------------


def cpu_ticks(pid: int) -> int:
    # utime and stime of the whole process, all its threads included.
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def memory(pid: int) -> str:
    """Resident now and at its peak, from the kernel's own account."""
    fields = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, value = line.partition(":")
        fields[key] = value.strip()
    return f"{fields.get('VmRSS', '?')} resident, {fields.get('VmHWM', '?')} at the peak"


def private_memory(pid: int) -> str:
    """What the process itself holds, shared libraries left out."""
    fields = {}
    for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
        key, _, value = line.partition(":")
        fields[key] = value.strip()
    return (
        f"{fields.get('Private_Dirty', '?')} private dirty, "
        f"{fields.get('Private_Clean', '?')} private clean, {fields.get('Pss', '?')} Pss"
    )


def private_mb(pid: int) -> float:
    """Private clean and dirty memory of the process, in MiB."""
    kb = 0
    for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
        key, _, value = line.partition(":")
        if key in ("Private_Clean", "Private_Dirty"):
            kb += int(value.split()[0])
    return kb / 1024


def link_bytes(bed: netbed.NetBed) -> dict[str, int]:
    """Bytes each link has carried so far, both ways."""
    out = json.loads(bed.pc.ip("-s", "-j", "link", "show").stdout)
    stats = {l["ifname"]: l.get("stats64", {}) for l in out}
    return {n: stats[n]["rx"]["bytes"] + stats[n]["tx"]["bytes"] for n in LINKS}


# Resets on the links, both ways, counted where nothing of the adapter's sits:
# the raw table sees what arrives before the capture takes it.
_RESET_RULES = {("raw", "PREROUTING", "-i"): "in", ("filter", "OUTPUT", "-o"): "out"}


def count_resets(bed: netbed.NetBed, on: bool) -> None:
    for table, chain, side in _RESET_RULES:
        for n in LINKS:
            bed.pc.exec(
                "iptables",
                "-w",
                "-t",
                table,
                "-I" if on else "-D",
                chain,
                side,
                n,
                "-p",
                "tcp",
                "--tcp-flags",
                "RST",
                "RST",
                check=on,
            )


def resets_seen(bed: netbed.NetBed) -> dict[str, int]:
    # Zeroed by adding the rules afresh around each run.
    seen = {}
    for (table, chain, _), way in _RESET_RULES.items():
        out = bed.pc.exec("iptables", "-w", "-t", table, "-L", chain, "-v", "-x", "-n").stdout
        seen[way] = sum(int(l.split()[0]) for l in out.splitlines() if "flags:0x04/0x04" in l)
    return seen


def iperf_server(bed: netbed.NetBed) -> int:
    """A one-test iperf3 server in inet; returns its port once it listens.

    A fresh one per run: a server left in a bad state by a failed run cannot
    spoil the next."""
    port = next(_ports)
    bed.spawn(
        bed.inet,
        [netbed.tool("iperf3"), "-s", "-1", "-B", netbed.SERVER_IP, "-p", port],
        f"iperf3-server-{port}",
    )
    # Polled through ss rather than by connecting: a bare connection would
    # count as the server's one test.
    netbed.poll(
        lambda: bed.inet.exec("ss", "-Hltn", f"sport = :{port}").stdout,
        lambda out: str(port) in out,
        timeout=10,
        what=f"iperf3 listening on {port}",
    )
    return port


def iperf_argv(port: int, seconds: float, streams: int, down: bool, mbit: int = 0) -> list:
    argv = [
        netbed.tool("iperf3"),
        "-c",
        netbed.SERVER_IP,
        "-p",
        port,
        "-t",
        seconds,
        "-J",
        "--connect-timeout",
        5000,
        "-P",
        streams,
    ]
    if mbit:
        argv += ["-b", f"{mbit}M"]
    if down:
        argv.append("-R")
    return argv


def iperf(
    bed: netbed.NetBed, res: Result, *, streams: int = 1, app: netbed.Veltrano | None = None
) -> Result:
    """One iperf3 run from pc; fills in `res`. Veltrano's CPU is sampled when
    `app` is given."""
    port = iperf_server(bed)
    argv = iperf_argv(port, SECONDS, streams, res.direction == "down")
    count_resets(bed, True)
    try:
        links0 = link_bytes(bed)
        ticks0 = cpu_ticks(app.child.pid) if app else 0
        t0 = time.monotonic()
        proc = bed.pc.exec(*argv, check=False, timeout=SECONDS + 40)
        wall = time.monotonic() - t0
        if app:
            res.cpu = 100.0 * (cpu_ticks(app.child.pid) - ticks0) / _CLK_TCK / wall
        links1 = link_bytes(bed)
        res.by_link = {n: links1[n] - links0[n] for n in LINKS}
        res.resets = resets_seen(bed)
    finally:
        count_resets(bed, False)
    try:
        report = json.loads(proc.stdout)
    except ValueError:
        res.error = (
            f"iperf3 status {proc.returncode}: {(proc.stderr or proc.stdout).strip()[-300:]}"
        )
        return res
    if report.get("error"):
        res.error = report["error"]
    connected = report.get("start", {}).get("connected") or [{}]
    res.local = connected[0].get("local_host", "")
    end = report.get("end", {})
    if "sum_received" in end:
        res.bps = end["sum_received"]["bits_per_second"]
        res.retransmits = end.get("sum_sent", {}).get("retransmits")
    return res


# --- steering the bed ------------------------------------------------------


def wait_adapter_routed(bed: netbed.NetBed) -> None:
    netbed.poll(
        lambda: benchbed.routes(bed),
        lambda r: "0.0.0.0/1" in r and "128.0.0.0/1" in r,
        timeout=30,
        what="the /1 routes into the adapter",
    )


# Seconds from the /1 routes appearing to the first quick connection through
# the adapter, one entry per start: the window in which a new connection stalls.
stalls: list[float] = []


def wait_relaying(bed: netbed.NetBed) -> None:
    """Until a new connection through the adapter opens at once: its routes
    are in place before it captures the replies, and a connection made in
    between waits for retries."""
    wait_adapter_routed(bed)
    t0 = time.monotonic()

    def connect() -> list[str]:
        r = bed.curl(
            bed.probe_url, "-o", "/dev/null", "-w", "%{local_ip} %{time_connect}", timeout=15
        )
        return r.stdout.split() if r.returncode == 0 else []

    netbed.poll(
        connect,
        lambda c: len(c) == 2 and c[0] == TUN_IP and float(c[1]) < 0.5,
        timeout=60,
        what="a quick connection through the adapter",
    )
    stalls.append(time.monotonic() - t0)


def wait_balancing(bed: netbed.NetBed) -> None:
    """Until new connections through the adapter take both links: the adapter
    follows the links' health on a tick of its own."""
    link_ips = {bed.link(n).pc_ip for n in LINKS}
    seen: set[str] = set()

    def senders() -> set[str]:
        before = len(bed.web.requests())
        for _ in range(6):
            bed.curl(bed.probe_url, "-o", "/dev/null", timeout=5)
        return {r.client for r in bed.web.requests()[before:]}

    netbed.poll(
        senders,
        lambda s: seen.update(s) or seen >= link_ips,
        timeout=40,
        what="new connections through the adapter on both links",
    )


def start_adapter(bed: netbed.NetBed, app: netbed.Veltrano) -> None:
    answer = app.post("/api/adapter/start")
    if answer.status != 200:
        raise RuntimeError(f"POST /api/adapter/start: {answer.status} {answer.text}")
    wait_relaying(bed)


def default_routes(bed: netbed.NetBed) -> list[str]:
    return [l for l in benchbed.routes(bed).splitlines() if l.startswith("default")]


class Multipath:
    """The kernel's own spreading: one default route with a next hop per
    link, hashed on ports, and each link's address put on what leaves it.

    The source address is chosen before the port and so before the hash: a
    connection may get one link's address and leave by the other, where its
    ISP would drop it without the masquerading."""

    def __init__(self, bed: netbed.NetBed):
        self.bed = bed
        self.hash_path = Path("/proc/sys/net/ipv4/fib_multipath_hash_policy")
        self.old_policy = "0"

    def __enter__(self) -> "Multipath":
        pc = self.bed.pc
        self.old_policy = pc.call(self.hash_path.read_text).strip()
        for link in self.bed.links:
            pc.ip(
                "route",
                "del",
                "default",
                "via",
                link.gateway,
                "dev",
                link.name,
                "metric",
                link.metric,
            )
        hops = []
        for link in self.bed.links:
            hops += ["nexthop", "via", link.gateway, "dev", link.name, "weight", 1]
        pc.ip("route", "replace", "default", *hops)
        pc.sysctl("net.ipv4.fib_multipath_hash_policy", 1)
        for link in self.bed.links:
            pc.exec(
                "iptables",
                "-w",
                "-t",
                "nat",
                "-A",
                "POSTROUTING",
                "-o",
                link.name,
                "-j",
                "MASQUERADE",
            )
        return self

    def __exit__(self, *exc: object) -> None:
        pc = self.bed.pc
        for link in self.bed.links:
            pc.exec(
                "iptables",
                "-w",
                "-t",
                "nat",
                "-D",
                "POSTROUTING",
                "-o",
                link.name,
                "-j",
                "MASQUERADE",
                check=False,
            )
        pc.sysctl("net.ipv4.fib_multipath_hash_policy", self.old_policy)
        pc.ip("route", "del", "default", check=False)
        for link in self.bed.links:
            pc.ip(
                "route",
                "replace",
                "default",
                "via",
                link.gateway,
                "dev",
                link.name,
                "metric",
                link.metric,
            )


# --- the runs --------------------------------------------------------------


def median_run(run) -> Result:
    """The run with the median rate of RUNS: one run on a shared machine
    varies by a fifth either way."""
    results = sorted((run() for _ in range(RUNS)), key=lambda r: r.bps or 0.0)
    return results[len(results) // 2]


def unlimited(bed: netbed.NetBed, app: netbed.Veltrano) -> list[Result]:
    rows = []
    wait_relaying(bed)
    for d in ("up", "down"):
        rows.append(median_run(lambda: iperf(bed, Result("adapter, 1 stream", d), app=app)))
        if rows[-1].local and rows[-1].local != TUN_IP:
            rows[-1].error = f"client address {rows[-1].local}, not the adapter's"
    benchbed.adapter_off(bed, app)
    try:
        for d in ("up", "down"):
            rows.append(median_run(lambda: iperf(bed, Result("direct (wlan0), 1 stream", d))))
            if rows[-1].local == TUN_IP:
                rows[-1].error = "went through the adapter"
    finally:
        start_adapter(bed, app)
    return rows


def limited(bed: netbed.NetBed, app: netbed.Veltrano) -> list[Result]:
    rows = []
    for name in LINKS:
        bed.rate_limit(name, LIMIT_KBIT, upload=True)
    # Each conversation on its own link, as the kernel's hash spreads them:
    # with persistence, the streams to one server would share one link.
    answer = app.post("/api/mode", {"balance": True, "balancePersistence": False})
    if answer.status != 200:
        raise RuntimeError(f"POST /api/mode: {answer.status} {answer.text}")
    benchbed.wait_healthy(app)
    wait_relaying(bed)
    wait_balancing(bed)
    for d in ("up", "down"):
        # The UI polls the adapter's status while traffic flows: its answer
        # time is taken during the streams.
        poller = threading.Thread(target=time_status, args=(app, d), daemon=True)
        poller.start()
        rows.append(
            median_run(
                lambda: iperf(
                    bed, Result(f"adapter balance, {STREAMS} streams", d), streams=STREAMS, app=app
                )
            )
        )
        poller.join()
        if rows[-1].local and rows[-1].local != TUN_IP:
            rows[-1].error = f"client address {rows[-1].local}, not the adapter's"
    benchbed.adapter_off(bed, app)
    try:
        with Multipath(bed):
            for d in ("up", "down"):
                rows.append(
                    median_run(
                        lambda: iperf(
                            bed, Result(f"kernel ECMP, {STREAMS} streams", d), streams=STREAMS
                        )
                    )
                )
        restored = default_routes(bed)
        if len(restored) != len(bed.links):
            print(f"adapter_bench: default routes after the multipath run: {restored}")
    finally:
        start_adapter(bed, app)
        app.post("/api/mode", {"balancePersistence": True})
    return rows


def pings(bed: netbed.NetBed) -> Pings:
    """PINGS pings from pc to the server at 10 a second, while STREAMS capped
    streams run towards pc beside them (they end a little after the pings)."""
    port = iperf_server(bed)
    seconds = PINGS / 10 + 3
    load = subprocess.Popen(
        bed.pc.argv(*iperf_argv(port, seconds, STREAMS, True, PING_STREAM_MBIT)),
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    try:
        time.sleep(1.5)  # the streams have reached their rate
        proc = bed.pc.exec(
            "ping",
            "-n",
            "-i",
            "0.1",
            "-c",
            PINGS,
            "-W",
            "1",
            netbed.SERVER_IP,
            check=False,
            timeout=PINGS / 10 + 30,
        )
    finally:
        try:
            load.wait(timeout=seconds + 20)
        except subprocess.TimeoutExpired:
            load.kill()
    times = [float(m) for m in re.findall(r"time=([0-9.]+) ms", proc.stdout)]
    res = Pings(times=times, sent=PINGS)
    if not times:
        res.error = f"ping status {proc.returncode}: {(proc.stderr or proc.stdout).strip()[-200:]}"
    return res


def idle_mb(app: netbed.Veltrano) -> float:
    """Private memory once the adapter has been idle for a few seconds."""
    time.sleep(5)
    return private_mb(app.child.pid)


def measure_streams(bed: netbed.NetBed, app: netbed.Veltrano) -> Aims:
    """The eight streams' rows of the aims alone."""
    aims = Aims()
    wait_relaying(bed)
    aims.slow = limited(bed, app)
    for name in LINKS:
        bed.clear_rate_limit(name)
    return aims


def measure_aims(bed: netbed.NetBed, app: netbed.Veltrano) -> Aims:
    aims = Aims()
    wait_relaying(bed)
    aims.idle_before_mb = idle_mb(app)
    aims.fast = unlimited(bed, app)
    aims.slow = limited(bed, app)
    # The links stay shaped: the capped streams stay below what they carry.
    benchbed.wait_healthy(app)
    wait_relaying(bed)
    aims.ping_adapter = pings(bed)
    benchbed.adapter_off(bed, app)
    try:
        aims.ping_direct = pings(bed)
    finally:
        start_adapter(bed, app)
    for name in LINKS:
        bed.clear_rate_limit(name)
    aims.idle_after_mb = idle_mb(app)
    return aims


def find(rows: list[Result], prefix: str, d: str) -> Result | None:
    return next((r for r in rows if r.case.startswith(prefix) and r.direction == d), None)


def print_aims(measured: dict[str, tuple[Path, Aims]]) -> None:
    """Each aim with every binary's figure, side by side."""
    labels = list(measured)
    base = measured.get("baseline", (None, None))[1]
    print(f"\nThe aims, medians of {RUNS} runs, each binary in a test-bed of its own")
    for label, (path, _) in measured.items():
        print(f"  {label}: {path}")
    print(f"{'aim':<44} {'target':<14}" + "".join(f" {l:>24}" for l in labels))

    def row(name: str, target: str, cell) -> None:
        print(f"{name:<44} {target:<14}" + "".join(f" {cell(a):>24}" for _, a in measured.values()))

    def vs(prefix: str, ref: str, d: str, unit: str):
        def cell(a: Aims) -> str:
            rows = a.fast if unit == "G" else a.slow
            mine, other = find(rows, prefix, d), find(rows, ref, d)
            if not mine or not other or mine.bps is None or not other.bps:
                return "-"
            return f"{mine.bps / other.bps:.2f} ({rate(mine.bps, unit)})"

        return cell

    def cpu(d: str):
        def cell(a: Aims) -> str:
            mine = find(a.slow, "adapter", d)
            if not mine or mine.cpu_per_gbit is None:
                return "-"
            old = find(base.slow, "adapter", d) if base else None
            if a is not base and old and old.cpu_per_gbit:
                return f"{mine.cpu_per_gbit:.3f} s ({mine.cpu_per_gbit / old.cpu_per_gbit:.2f} x)"
            return f"{mine.cpu_per_gbit:.3f} s"

        return cell

    def added(p: float):
        def cell(a: Aims) -> str:
            if not a.ping_adapter or not a.ping_direct:
                return "-"
            if a.ping_adapter.error or a.ping_direct.error:
                return "error"
            mine, direct = a.ping_adapter.at(p), a.ping_direct.at(p)
            return f"{mine - direct:.3f} ms ({mine:.3f}/{direct:.3f})"

        return cell

    def lost(a: Aims) -> str:
        if not a.ping_adapter or not a.ping_direct:
            return "-"
        return (
            f"{a.ping_adapter.sent - len(a.ping_adapter.times)}"
            f"/{a.ping_direct.sent - len(a.ping_direct.times)}"
        )

    def mem(pick):
        def cell(a: Aims) -> str:
            value = pick(a)
            return "-" if value is None else f"{value:.1f} MB"

        return cell

    for d in ("up", "down"):
        row(
            f"one stream {d}, adapter / direct",
            f">= {AIM_DIRECT:g}",
            vs("adapter", "direct", d, "G"),
        )
    for d in ("up", "down"):
        row(
            f"{STREAMS} streams {d}, adapter / ECMP",
            f">= {AIM_ECMP:g}",
            vs("adapter", "kernel", d, "M"),
        )
    for d in ("up", "down"):
        row(
            f"CPU per relayed Gbit, {STREAMS} streams {d}",
            f"<= {AIM_CPU_OF_BASELINE:g} x base",
            cpu(d),
        )
    row(
        f"ping added, median (adapter/direct)",
        f"< {AIM_PING_MEDIAN_MS:g} ms",
        added(0.5),
    )
    row(f"ping added, p99 (adapter/direct)", f"< {AIM_PING_P99_MS:g} ms", added(0.99))
    row("pings lost (adapter/direct)", "-", lost)
    row(
        "idle private memory, before the streams",
        f"< {AIM_IDLE_MB} MB",
        mem(lambda a: a.idle_before_mb),
    )
    row("idle private memory, after them", f"< {AIM_IDLE_MB} MB", mem(lambda a: a.idle_after_mb))
    print(
        f"  (pings: {PINGS} at 10/s beside {STREAMS} streams of {PING_STREAM_MBIT} Mbit/s down; "
        f"links shaped to {LIMIT_KBIT // 1000} Mbit/s)"
    )


# --- the table -------------------------------------------------------------


def rate(bps: float | None, unit: str) -> str:
    if bps is None:
        return "-"
    return f"{bps / 1e9:.2f} Gbit/s" if unit == "G" else f"{bps / 1e6:.1f} Mbit/s"


def ratio(a: Result, b: Result | float | None) -> str:
    base = b.bps if isinstance(b, Result) else b
    if a.bps is None or not base:
        return "-"
    return f"{a.bps / base:.2f}"


def split(r: Result) -> str:
    total = sum(r.by_link.values())
    if not total:
        return "-"
    return "/".join(f"{100 * r.by_link[n] / total:.0f}" for n in LINKS)


def print_table(fast: list[Result], slow: list[Result]) -> None:
    head = (
        f"{'case':<30} {'dir':<4} {'rate':>13} {'relay CPU':>9} {'CPU s/Gbit':>10} "
        f"{'ratio':>6} {'aim':>6} "
        f"{'of sum':>6} {'aim':>6} {'retr':>6} {'RST in/out':>9} {'%' + '/'.join(LINKS):>12}"
    )
    print(
        f"\nUnlimited links, one TCP stream for {SECONDS} s, median of {RUNS} runs "
        "(ratio: adapter / direct; up = pc sends, down = pc receives)"
    )
    print(head)
    for r in fast:
        direct = find(fast, "direct", r.direction)
        adapter = r.case.startswith("adapter")
        aim = f">={AIM_DIRECT:g}" if adapter else "-"
        print_row(r, "G", ratio(r, direct) if adapter else "-", aim, "-", "-")
    summed = len(LINKS) * LIMIT_KBIT * 1000
    print(
        f"\nLinks shaped to {LIMIT_KBIT // 1000} Mbit/s each way (sum {summed / 1e6:g} Mbit/s), "
        f"{STREAMS} streams for {SECONDS} s, median of {RUNS} runs (ratio: adapter / kernel ECMP)"
    )
    print(head)
    for r in slow:
        ecmp = find(slow, "kernel", r.direction)
        adapter = r.case.startswith("adapter")
        print_row(
            r,
            "M",
            ratio(r, ecmp) if adapter else "-",
            f">={AIM_ECMP:g}" if adapter else "-",
            ratio(r, summed),
            f">={AIM_SUM:g}" if adapter else "-",
        )
    if stalls:
        print(
            "\nNew connections through the adapter stalled for "
            + ", ".join(f"{t:.1f}" for t in stalls)
            + " s after its routes appeared "
            "(at least; each start of the adapter)"
        )
    errors = [r for r in fast + slow if r.error]
    for r in errors:
        print(f"  {r.case} {r.direction}: {r.error}")


def print_row(r: Result, unit: str, vs: str, aim: str, of_sum: str, sum_aim: str) -> None:
    cpu = "-" if r.cpu is None else f"{r.cpu:.0f} %"
    per_gbit = "-" if r.cpu_per_gbit is None else f"{r.cpu_per_gbit:.3f}"
    retr = "-" if r.retransmits is None else str(r.retransmits)
    rst = f"{r.resets['in']}/{r.resets['out']}" if r.resets else "-"
    print(
        f"{r.case:<30} {r.direction:<4} {rate(r.bps, unit):>13} {cpu:>9} {per_gbit:>10} "
        f"{vs:>6} {aim:>6} "
        f"{of_sum:>6} {sum_aim:>6} {retr:>6} {rst:>9} {split(r):>12}"
    )


status_times: dict[str, list[float]] = {}


def time_status(app: netbed.Veltrano, direction: str, requests: int = 300) -> None:
    """GET /api/adapter `requests` times in a row, noting each answer's time."""
    times = status_times.setdefault(direction, [])
    time.sleep(1)  # the streams have started
    for _ in range(requests):
        t0 = time.perf_counter()
        answer = app.get("/api/adapter")
        if answer.status == 200:
            times.append(time.perf_counter() - t0)


def percentile(values: list[float], p: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p * len(ordered)))]


def open_descriptors(pid: int) -> int:
    return len(os.listdir(f"/proc/{pid}/fd"))


def first_connect_after(bed: netbed.NetBed, fault, *, give_up: float = 30.0) -> float | None:
    """Seconds from `fault()` to the start of the first TCP connection
    through the adapter that opens; None when none did within `give_up`."""

    def run() -> float | None:
        found: list[float] = []
        done = threading.Event()

        def attempt(started: float) -> None:
            try:
                with socket.create_connection((netbed.SERVER_IP, 443), timeout=2):
                    found.append(started)
                    done.set()
            except OSError:
                pass

        t0 = time.monotonic()
        fault()
        while not done.is_set() and time.monotonic() - t0 < give_up:
            threading.Thread(target=attempt, args=(time.monotonic(),), daemon=True).start()
            done.wait(0.05)
        time.sleep(0.1)  # an earlier attempt may still be finishing
        return min(found) - t0 if found else None

    return bed.pc.call(run)


def failover(bed: netbed.NetBed, app: netbed.Veltrano) -> list[tuple[str, float | None]]:
    answer = app.post("/api/mode", {"balance": False})
    if answer.status != 200:
        raise RuntimeError(f"POST /api/mode: {answer.status} {answer.text}")
    faults = [
        (
            "blackholed beyond the first hop",
            lambda: bed.blackhole("wlan0"),
            lambda: bed.unblackhole("wlan0"),
        ),
        ("carrier lost", lambda: bed.link_down("wlan0", where="isp"), lambda: bed.link_up("wlan0")),
    ]
    rows = []
    for name, fault, repair in faults:
        benchbed.wait_healthy(app)
        wait_relaying(bed)
        try:
            rows.append((name, first_connect_after(bed, fault)))
        finally:
            repair()
    benchbed.wait_healthy(app)
    return rows


def attempts_after(
    bed: netbed.NetBed, app: netbed.Veltrano, link: str, fault, seconds: float = 30.0
) -> tuple[list[tuple[float, bool]], float | None]:
    """From fault() on, a TCP connection through the adapter every 50 ms for
    `seconds`: (start, connected) of each, and when the adapter's link-change
    lines first said `link` down, in seconds from the fault."""

    def changes() -> set:
        return {(c["at"], c["text"]) for c in app.get_json("/api/adapter").get("linkChanges") or []}

    before = changes()
    noted: list[float] = []
    done = threading.Event()

    def watch(t0: float) -> None:
        while not done.is_set() and not noted:
            if any(t.startswith(f"Link {link} down") for _, t in changes() - before):
                noted.append(time.monotonic() - t0)
            done.wait(0.1)

    def run() -> list[tuple[float, bool]]:
        results: list[tuple[float, bool]] = []
        lock = threading.Lock()

        def attempt(start: float) -> None:
            try:
                with socket.create_connection((netbed.SERVER_IP, 443), timeout=2):
                    ok = True
            except OSError:
                ok = False
            with lock:
                results.append((start, ok))

        t0 = time.monotonic()
        threading.Thread(target=watch, args=(t0,), daemon=True).start()
        fault()
        threads = []
        while time.monotonic() - t0 < seconds:
            threads.append(
                threading.Thread(target=attempt, args=(time.monotonic() - t0,), daemon=True)
            )
            threads[-1].start()
            time.sleep(0.05)
        for t in threads:
            t.join(5)
        done.set()
        return sorted(results)

    results = bed.pc.call(run)
    return results, noted[0] if noted else None


def failures_after_failover(bed: netbed.NetBed, app: netbed.Veltrano) -> list[str]:
    rows = []
    for balance in (True, False):
        app.post("/api/mode", {"balance": balance})
        for name, fault, repair in (
            ("blackholed", lambda: bed.blackhole("wlan0"), lambda: bed.unblackhole("wlan0")),
            (
                "carrier lost",
                lambda: bed.link_down("wlan0", where="isp"),
                lambda: bed.link_up("wlan0"),
            ),
        ):
            benchbed.wait_healthy(app)
            wait_relaying(bed)
            try:
                results, known = attempts_after(bed, app, "wlan0", fault)
            finally:
                repair()
            failed = [start for start, ok in results if not ok]
            late = [start for start in failed if known is not None and start >= known + 0.25]
            rows.append(
                f"{'balance' if balance else 'balance off':<12} {name:<13} "
                f"{len(results)} attempts, {len(failed)} failed"
                + (f" (last at {max(failed):.1f} s)" if failed else "")
                + (
                    f", {len(late)} after the adapter noted wlan0 down at {known:.2f} s"
                    if known is not None
                    else ", wlan0 never noted down"
                )
            )
    app.post("/api/mode", {"balance": True})
    benchbed.wait_healthy(app)
    return rows


def start_peers(bed: netbed.NetBed) -> list[socket.socket]:
    """UDP servers on both server addresses that answer with the address and
    port they saw, and a TCP server that echoes every line."""
    socks = []
    for ip in (netbed.SERVER_IP, SECOND_IP):
        for port in WHO_PORTS:
            s = bed.inet.call(netbed.bound_socket, socket.SOCK_DGRAM, ip, port)
            netbed.serve_datagrams(s, lambda _, peer: f"{peer[0]}:{peer[1]}".encode())
            socks.append(s)
    talker = bed.inet.call(netbed.bound_socket, socket.SOCK_STREAM, netbed.SERVER_IP, TALK_PORT)
    talker.listen(128)
    netbed.echo_connections(talker)
    socks.append(talker)
    return socks


def mapping_verdict(bed: netbed.NetBed) -> str:
    """What 20 peers on two addresses see of one UDP socket, in RFC 4787's words."""
    peers = [(ip, port) for ip in (netbed.SERVER_IP, SECOND_IP) for port in WHO_PORTS]

    def run() -> dict:
        seen: dict = {}
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(1)
            for peer in peers:
                s.sendto(b"who am I", peer)
            try:
                while True:
                    data, frm = s.recvfrom(100)
                    address, port = data.decode().split(":")
                    seen.setdefault(frm, set()).add((address, int(port)))
            except socket.timeout:
                pass
        return seen

    seen = bed.pc.call(run)
    if len(seen) < len(peers):
        return f"only {len(seen)} of {len(peers)} peers answered"
    views = {frozenset(v) for v in seen.values()}
    if len(views) == 1:
        return "endpoint independent"
    by_address = {
        ip: {frozenset(v) for p, v in seen.items() if p[0] == ip}
        for ip in (netbed.SERVER_IP, SECOND_IP)
    }
    if all(len(v) == 1 for v in by_address.values()):
        return "address dependent"
    return "address and port dependent"


def mapping_verdicts(bed: netbed.NetBed, app: netbed.Veltrano) -> list[tuple[str, list[str]]]:
    rows = []
    for name, modes in (
        ("balance", {"balancePersistence": False}),
        ("force-stable", {"forceStable": True}),
        ("balance off", {"balance": False}),
    ):
        app.post("/api/mode", modes)
        rows.append((name, [mapping_verdict(bed) for _ in range(3)]))
        app.post("/api/mode", {"forceStable": False, "balance": True, "balancePersistence": True})
    return rows


def flap_survivors(bed: netbed.NetBed, app: netbed.Veltrano, n: int = 50, seconds: int = 60) -> str:
    """Of `n` long-lived connections, how many still talk after their link went
    down and up every 2 s for `seconds`."""

    def open_all() -> list[socket.socket]:
        conns = []
        for _ in range(n):
            c = socket.create_connection((netbed.SERVER_IP, TALK_PORT), timeout=10)
            c.sendall(b"hello\n")
            c.recv(100)
            conns.append(c)
        return conns

    benchbed.wait_healthy(app)
    conns = bed.pc.call(open_all)
    flows = app.get_json("/api/adapter").get("flows") or []
    link = next(
        (
            f["link"]
            for f in flows
            if f["remoteAddr"] == f"{netbed.SERVER_IP}:{TALK_PORT}" and f.get("link")
        ),
        "wlan0",
    )
    isp = bed.isp(link)
    for _ in range(seconds // 2):
        isp.ip("link", "set", "pc", "down")
        time.sleep(1)
        isp.ip("link", "set", "pc", "up")
        time.sleep(1)
    bed.link_up(link)
    alive = 0
    for c in conns:
        c.settimeout(30)
        try:
            c.sendall(b"still there?\n")
            if c.recv(100):
                alive += 1
        except OSError:
            pass
        c.close()
    return f"{alive} of {n} alive after {link} went down and up every 2 s for {seconds} s"


def burst(bed: netbed.NetBed, app: netbed.Veltrano, count: int = 100_000) -> dict[str, str]:
    """`count` new UDP conversations from pc as fast as it sends them."""
    pid = app.child.pid
    before = open_descriptors(pid), memory(pid)
    private_before = private_memory(pid)

    def send() -> float:
        t0 = time.monotonic()
        for i in range(count):
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.bind((TUN_IP, 0))
                s.sendto(b"x", (netbed.SERVER_IP, 20000 + i % 20000))
        return time.monotonic() - t0

    seconds = bed.pc.call(send)
    time.sleep(2)  # the relay drains its queue
    after = open_descriptors(pid), memory(pid)
    private_after = private_memory(pid)
    healthy = all(l["healthy"] for n, l in app.links().items() if n in LINKS)
    # UDP mappings idle out after 60 s and are swept every 5 s.
    time.sleep(70)
    nat = app.get_json("/api/adapter").get("ptNatSize", "?")
    return {
        "sent in": f"{seconds:.1f} s",
        "descriptors": f"{before[0]} before, {after[0]} after",
        "memory before": before[1],
        "memory after": after[1],
        "private before": private_before,
        "private after": private_after,
        f"private 70 s later": f"{private_memory(pid)} (NAT table {nat})",
        "links healthy after": "yes" if healthy else "NO",
    }


def more(bed: netbed.NetBed, app: netbed.Veltrano) -> None:
    """Everything beyond the aims, printed as it comes."""
    benchbed.wait_healthy(app)
    print(f"\nVeltrano's memory: {memory(app.child.pid)}")
    print(f"\n/api/adapter while {STREAMS} streams run through the relay (aim: p99 < 5 ms)")
    for d, times in status_times.items():
        if times:
            print(
                f"  {d:<5} {len(times)} answers, p50 {percentile(times, 0.5) * 1000:.2f} ms, "
                f"p99 {percentile(times, 0.99) * 1000:.2f} ms"
            )
        else:
            print(f"  {d:<5} no answer with status 200")
    print("\nNew connections avoid a failed primary (aims: 3 s blackholed, 1 s carrier lost)")
    for name, seconds in failover(bed, app):
        print(f"  {name:<32} {'none within 30 s' if seconds is None else f'{seconds:.2f} s'}")
    print("\nEvery failed connection in the 30 s after wlan0 fails (one attempt every 50 ms)")
    for row in failures_after_failover(bed, app):
        print(f"  {row}")
    print(
        "\nThe NAT mapping one UDP socket shows 20 peers on two addresses (3 runs; "
        "aim: endpoint independent)"
    )
    for name, verdicts in mapping_verdicts(bed, app):
        print(f"  {name:<13} {' · '.join(verdicts)}")
    print("\nA link that blinks under 50 long-lived connections (aim: all alive)")
    print(f"  {flap_survivors(bed, app)}")
    print("\nA burst of 100,000 new conversations")
    for key, value in burst(bed, app).items():
        print(f"  {key:<20} {value}")


def run_binary(binary: Path, sections: set[str]) -> Aims | None:
    """One test-bed with Veltrano `binary` in it, the sections measured there."""
    status_times.clear()
    with netbed.NetBed(server_ips=(netbed.SERVER_IP, SECOND_IP)) as bed:
        bed.start()
        bed.start_web_server()
        peers = start_peers(bed)
        try:
            app = bed.start_veltrano(binary.resolve())
            benchbed.wait_healthy(app)
            aims = None
            if "aims" in sections:
                aims = measure_aims(bed, app)
                print_table(aims.fast, aims.slow)
            elif "streams" in sections:
                aims = measure_streams(bed, app)
                print_table(aims.fast, aims.slow)
            if "more" in sections:
                more(bed, app)
        finally:
            for sock in peers:
                sock.close()
    return aims


def main(argv: list[str]) -> int:
    global RUNS, SECONDS, PINGS
    parser = argparse.ArgumentParser(description="TCP through the adapter, in the test-bed")
    parser.add_argument("binary", nargs="?", type=Path, default=None)
    parser.add_argument("--baseline", type=Path, help="an older binary, measured beside it")
    parser.add_argument(
        "--sections",
        default="aims,more",
        help='"aims" (or "streams", its eight streams alone), "more"',
    )
    parser.add_argument("--quick", action="store_true", help="one run each, shorter")
    args = parser.parse_args(argv[1:])
    binary = args.binary or netbed.veltrano_binary()
    sections = {s.strip() for s in args.sections.split(",") if s.strip()}
    if unknown := sections - {"aims", "streams", "more"}:
        parser.error(f"unknown sections: {', '.join(sorted(unknown))}")
    if args.quick:
        RUNS, SECONDS, PINGS = 1, 4, 200
    binaries = [("new", binary)]
    if args.baseline:
        # The older one first: a machine that warms up favours the later.
        binaries.insert(0, ("baseline", args.baseline))
    for _, path in binaries:
        if reason := benchbed.skip_reason(path, "iperf3"):
            print(f"adapter_bench: skipped: {reason}")
            return 0
    measured: dict[str, tuple[Path, Aims]] = {}
    for label, path in binaries:
        print(f"\n=== {label}: {path} ===")
        aims = run_binary(path, sections)
        if aims:
            measured[label] = (path, aims)
    if measured:
        print_aims(measured)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
