#!/usr/bin/env python3
"""How fast the split downloader fills two shaped links, next to aria2c and
curl, in the end-to-end test-bed (tests/e2e/netbed.py).

    python3 bench/download_bench.py build/veltrano

Needs root and network namespaces; without them it says why in one line and
exits 0, so `make bench` still works for everyone else. Every tool fetches the
same file over plain HTTP from nginx in inet and its result is checked against
the file's SHA-256, so a fast but wrong download never scores.
"""

from __future__ import annotations

import hashlib
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

sys.dont_write_bytecode = True
import benchbed  # noqa: E402  (it puts tests/e2e on the path)
import netbed  # noqa: E402

MiB = benchbed.MiB
SIZE = 200 * MiB
NAME = "bench.bin"
LINK_KBIT = 40_000
SLOW_KBIT = 4_000
LINKS = benchbed.LINKS


def make_file(bed: netbed.NetBed) -> str:
    """Random bytes, so no layer can compress them; returns their SHA-256."""
    path = bed.web.docroot / NAME
    digest = hashlib.sha256()
    with open(path, "wb") as f:
        for _ in range(SIZE // MiB):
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
        bed.pc.ip("route", "replace", "default", "via", link.gateway, "dev", link.name,
                  "table", table)
        bed.pc.ip("rule", "add", "from", link.pc_ip, "table", table)


def shape(bed: netbed.NetBed, kbits: dict[str, int]) -> None:
    for name, kbit in kbits.items():
        bed.rate_limit(name, kbit)


def ended(s: dict) -> bool:
    return s["status"] in ("done", "failed", "cancelled", "paused") and "finishedAt" in s


def veltrano_run(app: netbed.Veltrano, url: str, sha: str, chunks: int,
                 interval: float = 0.1, mid_way=None) -> tuple[float, dict, list[tuple[float, dict]]]:
    """One spread download: seconds from POST to done, the final status and
    every status seen on the way with its time. `mid_way` is called once,
    when a tenth of the file has arrived."""
    benchbed.wait_healthy(app)
    t0 = time.monotonic()
    answer = app.post("/api/download", {"url": url, "chunks": chunks, "mode": "spread"})
    if answer.status != 200:
        raise RuntimeError(f"POST /api/download: {answer.status} {answer.text}")
    seen = []
    while True:
        s = app.get_json("/api/download/status")
        now = time.monotonic() - t0
        seen.append((now, s))
        if mid_way is not None and s.get("size", -1) > 0 and s["totalBytes"] * 10 >= s["size"]:
            mid_way()
            mid_way = None
        if ended(s):
            break
        if now > 900:
            app.post("/api/download/cancel", {"deletePartial": True})
            raise RuntimeError(f"Veltrano: no end within 900 s: {s.get('message')}")
        time.sleep(interval)
    if s["status"] != "done":
        raise RuntimeError(f"Veltrano {s['status']}: {s['message']}")
    dest = app.folder / "downloads" / NAME
    if s.get("actualSha256") != sha or benchbed.sha256_of(dest) != sha:
        raise RuntimeError("Veltrano's file differs from the served one")
    # A finished download keeps its part files, and the next run of the same
    # URL and plan would join them again instead of fetching.
    dest.unlink()
    shutil.rmtree(app.folder / "downloads" / ".parts", ignore_errors=True)
    return now, s, seen


def timed_tool(bed: netbed.NetBed, argv: list[str], out: Path, sha: str, label: str) -> float:
    t0 = time.monotonic()
    proc = bed.pc.exec(*argv, check=False, timeout=900)
    seconds = time.monotonic() - t0
    if proc.returncode != 0:
        raise RuntimeError(f"{label} failed ({proc.returncode}): {(proc.stderr or proc.stdout)[-2000:]}")
    try:
        if benchbed.sha256_of(out) != sha:
            raise RuntimeError(f"{label}'s file differs from the served one")
    finally:
        out.unlink(missing_ok=True)
    return seconds


class ServedBytes:
    """The body bytes nginx sent to each link's address since the last call,
    to show which links a tool really used."""

    def __init__(self, bed: netbed.NetBed):
        self.bed = bed
        self.seen = len(bed.web.requests())

    def take(self) -> dict[str, int]:
        requests = self.bed.web.requests()
        new, self.seen = requests[self.seen:], len(requests)
        by_ip = {l.pc_ip: l.name for l in self.bed.links}
        out = {name: 0 for name in LINKS}
        for r in new:
            if r.uri == f"/{NAME}" and r.client in by_ip:
                out[by_ip[r.client]] += r.bytes_sent
        return out


def mbit(seconds: float) -> float:
    return SIZE * 8 / seconds / 1e6


def print_table(rows: list[tuple[str, float, dict[str, int]]]) -> None:
    link_sum = len(LINKS) * LINK_KBIT / 1000
    aria = next(sec for tool, sec, _ in rows if tool.startswith("aria2c"))
    served = "/".join(LINKS) + " MiB"
    print(f"\n{SIZE // MiB} MiB over {len(LINKS)} links of {LINK_KBIT // 1000} Mbit/s each "
          f"(sum {link_sum:g} Mbit/s)")
    # Both tables give times as multiples of aria2c's: below 1 is faster.
    print(f"{'tool':<42} {'seconds':>8} {'Mbit/s':>8} {'of sum':>7} {'t/aria2c':>9} {served:>17}")
    for tool, sec, by_link in rows:
        rate = mbit(sec)
        split = "/".join(f"{by_link[n] / MiB:.1f}" for n in LINKS)
        print(f"{tool:<42} {sec:8.2f} {rate:8.2f} {rate / link_sum:7.2f} {sec / aria:9.2f} "
              f"{split:>17}")


def print_uneven_table(rows: list[tuple[str, float, dict[str, int]]]) -> None:
    fast, slow = LINKS
    ideal = SIZE * 8 / ((LINK_KBIT + SLOW_KBIT) * 1000)
    aria = next(sec for tool, sec, _ in rows if tool.startswith("aria2c"))
    alone = next(sec for tool, sec, _ in rows if tool.startswith("curl"))
    served = "/".join(LINKS) + " MiB"
    print(f"\n{SIZE // MiB} MiB over uneven links: {fast} {LINK_KBIT // 1000} Mbit/s, "
          f"{slow} {SLOW_KBIT // 1000} Mbit/s (ideal: size / summed rate = {ideal:.2f} s)")
    print(f"{'tool':<42} {'seconds':>8} {'Mbit/s':>8} {'t/ideal':>8} {'t/aria2c':>9} "
          f"{'t/fast alone':>13} {served:>17}")
    for tool, sec, by_link in rows:
        split = "/".join(f"{by_link[n] / MiB:.1f}" for n in LINKS)
        print(f"{tool:<42} {sec:8.2f} {mbit(sec):8.2f} {sec / ideal:8.2f} {sec / aria:9.2f} "
              f"{sec / alone:13.2f} {split:>17}")


def uneven_report(seconds: float, final: dict, seen: list[tuple[float, dict]]) -> None:
    fast, slow = LINKS
    done_at: dict[int, tuple[float, str]] = {}
    for t, s in seen:
        for c in s.get("chunks") or []:
            if c["done"] and c["index"] not in done_at:
                done_at[c["index"]] = (t, c["link"])
    on = {n: [t for t, link in done_at.values() if link == n] for n in LINKS}
    ideal = SIZE * 8 / ((LINK_KBIT + SLOW_KBIT) * 1000)
    last = max(t for t, _ in done_at.values())
    print(f"\nUneven links: {fast} {LINK_KBIT // 1000} Mbit/s, {slow} {SLOW_KBIT // 1000} Mbit/s, "
          f"Veltrano spread, 8 chunks requested ({len(final['chunks'])} at the end)")
    print(f"  time {seconds:.2f} s, ideal (size / summed rate) {ideal:.2f} s, "
          f"ratio {seconds / ideal:.2f}")
    for n in LINKS:
        b = sum(c["end"] - c["start"] + 1 for c in final["chunks"] if c["link"] == n)
        end = f"{max(on[n]):.2f} s" if on[n] else "-"
        print(f"  {n}: {len(on[n])} chunks, {b / MiB:.1f} MiB, its last chunk done at {end}")
    if on[fast]:
        print(f"  tail: the last chunk finished {last - max(on[fast]):.2f} s after "
              f"{fast}'s chunks were all done")


def main(argv: list[str]) -> int:
    binary = Path(argv[1]) if len(argv) > 1 else netbed.veltrano_binary()
    if reason := benchbed.skip_reason(binary, "aria2c"):
        print(f"download_bench: skipped: {reason}")
        return 0
    url = f"http://{netbed.SERVER_IP}/{NAME}"
    with netbed.NetBed() as bed:
        bed.start()
        bed.start_web_server()
        sha = make_file(bed)
        source_routing(bed)
        shape(bed, {n: LINK_KBIT for n in LINKS})
        app = bed.start_veltrano(binary.resolve())
        out_dir = Path(tempfile.mkdtemp(prefix="download-bench-", dir=bed.folder))
        out = out_dir / NAME
        served = ServedBytes(bed)
        rows = []

        def note(tool: str, seconds: float) -> None:
            rows.append((tool, seconds, served.take()))
            print(f"  {tool}: {seconds:.2f} s", flush=True)

        for chunks in (8, 16):
            sec, s, _ = veltrano_run(app, url, sha, chunks)
            note(f"veltrano spread {chunks} chunks ({len(s['chunks'])} planned)", sec)
        note("aria2c -x8 -s8 -k1M wlan0,eth0", timed_tool(bed, [
            netbed.tool("aria2c"), "--no-conf", "-q", "--multiple-interface=wlan0,eth0",
            "-x8", "-s8", "-k1M", "--file-allocation=none", "--allow-overwrite=true",
            "--auto-file-renaming=false", "-d", out_dir, "-o", NAME, url], out, sha, "aria2c"))
        note("curl --interface wlan0", timed_tool(bed, [
            netbed.tool("curl"), "-sS", "--noproxy", "*", "--interface", "wlan0", "-o", out, url],
            out, sha, "curl"))
        print_table(rows)
        alone = rows[-1][1]

        # A path fault the probe cannot see: eth0's ISP drops the server's
        # HTTP answers (its HTTPS, the probe's port, passes) from a tenth of
        # the way on. Compared with wlan0 alone.
        drop = ["FORWARD", "-p", "tcp", "--sport", "80", "-j", "DROP"]
        isp = bed.isp("eth0")
        try:
            sec, s, _ = veltrano_run(app, url, sha, 8,
                                     mid_way=lambda: isp.exec("iptables", "-w", "-I", *drop))
        finally:
            isp.exec("iptables", "-w", "-D", *drop, check=False)
        served.take()
        print(f"\nport 80 dropped on eth0 mid-download: veltrano {sec:.2f} s, wlan0 alone "
              f"(curl) {alone:.2f} s, {sec / alone:.2f} x the link alone", flush=True)

        # The same tools with the second link at a tenth of the first's rate.
        shape(bed, {LINKS[0]: LINK_KBIT, LINKS[1]: SLOW_KBIT})
        served.take()
        uneven = []

        def note_uneven(tool: str, seconds: float) -> None:
            uneven.append((tool, seconds, served.take()))
            print(f"  uneven, {tool}: {seconds:.2f} s", flush=True)

        sec, s, seen = veltrano_run(app, url, sha, 8, interval=0.25)
        note_uneven(f"veltrano spread 8 chunks ({len(s['chunks'])} at the end)", sec)
        note_uneven("aria2c -x8 -s8 -k1M wlan0,eth0", timed_tool(bed, [
            netbed.tool("aria2c"), "--no-conf", "-q", "--multiple-interface=wlan0,eth0",
            "-x8", "-s8", "-k1M", "--file-allocation=none", "--allow-overwrite=true",
            "--auto-file-renaming=false", "-d", out_dir, "-o", NAME, url], out, sha, "aria2c"))
        note_uneven("curl --interface wlan0 (the fast link alone)", timed_tool(bed, [
            netbed.tool("curl"), "-sS", "--noproxy", "*", "--interface", "wlan0", "-o", out, url],
            out, sha, "curl"))
        print_uneven_table(uneven)
        uneven_report(sec, s, seen)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
