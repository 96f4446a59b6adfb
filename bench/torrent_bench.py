#!/usr/bin/env python3
"""How fast the torrent client fetches a 200 MiB torrent from five libtorrent
seeders in the end-to-end test-bed, next to a libtorrent downloader and
aria2c: (a) over two links shaped to 40 Mbit/s each, (b) over unshaped links
with every seeder behind a 20 ms round trip (a delaying proxy per seeder:
this kernel has no netem). Medians of three runs.

The clients it is compared with run as a user's other programs would without
Veltrano's adapter: the adapter is switched off before the first run (the
torrent client binds its peer connections to the links itself and needs
none), so they take the PC's default route, one link. Every client's clock
starts when the bench hands it the torrent (the API's add, or the start of
the process) and stops when the bench sees it report the download complete,
each polled every 0.1 s; the SHA-256 check afterwards is outside the clock.

    python3 bench/torrent_bench.py build/veltrano [runs]

Needs root, network namespaces, opentracker, python3-libtorrent and aria2c;
without them it says why in one line and exits 0. Every result is checked
against the payload's SHA-256.
"""

from __future__ import annotations

import base64
import hashlib
import os
import shutil
import statistics
import sys
import time
from pathlib import Path

sys.dont_write_bytecode = True

import benchbed  # noqa: E402  (it puts tests/e2e on the path)
import netbed  # noqa: E402
import torrentbed  # noqa: E402

MiB = benchbed.MiB
SIZE = 200 * MiB
SEEDERS = 5
LINK_KBIT = 40_000
DELAY_MS = 10  # each way
LINKS = benchbed.LINKS


def default_link(bed: netbed.NetBed) -> str:
    """The link the PC's default route takes to the seeders."""
    out = bed.pc.ip("route", "get", "198.51.100.1").stdout.split()
    return out[out.index("dev") + 1]


def veltrano_run(app: netbed.Veltrano, t: torrentbed.Torrent, sha: str, out: Path) -> float:
    benchbed.wait_healthy(app)
    t0 = time.monotonic()
    answer = app.post(
        "/api/torrents/add",
        {"torrentB64": base64.b64encode(t.metainfo).decode(), "saveDir": str(out)},
    )
    if answer.status != 200:
        raise RuntimeError(f"add: {answer.status} {answer.text}")
    tid = answer.json()["id"]
    while True:
        s = next(x for x in app.get_json("/api/torrents")["torrents"] if x["id"] == tid)
        if s["status"] in ("done", "error"):
            break
        if time.monotonic() - t0 > 900:
            raise RuntimeError(f"Veltrano: no end within 900 s: {s.get('message')}")
        time.sleep(0.1)
    seconds = time.monotonic() - t0
    if s["status"] != "done":
        raise RuntimeError(f"Veltrano: {s['message']}")
    if benchbed.sha256_of(out / t.name) != sha:
        raise RuntimeError("Veltrano's file differs from the seeded one")
    app.post("/api/torrents/remove", {"id": tid, "deleteFiles": True})
    return seconds


def libtorrent_run(
    bed: netbed.NetBed,
    tb: torrentbed.TorrentBed,
    t: torrentbed.Torrent,
    sha: str,
    out: Path,
    link: str,
) -> float:
    t0 = time.monotonic()
    tb.fetch_with_libtorrent(t, out, listen_ip=bed.link(link).pc_ip, timeout=900)
    seconds = time.monotonic() - t0
    if benchbed.sha256_of(out / t.name) != sha:
        raise RuntimeError("libtorrent's file differs from the seeded one")
    shutil.rmtree(out)
    return seconds


def aria2c_run(bed: netbed.NetBed, t: torrentbed.Torrent, sha: str, out: Path) -> float:
    out.mkdir(parents=True, exist_ok=True)
    t0 = time.monotonic()
    proc = bed.pc.exec(
        netbed.tool("aria2c"),
        "--no-conf",
        "-q",
        "--enable-dht=false",
        "--enable-dht6=false",
        "--bt-enable-lpd=false",
        "--enable-peer-exchange=false",
        "--seed-time=0",
        "--file-allocation=none",
        "--bt-hash-check-seed=false",
        "--listen-port=6890",
        "-d",
        out,
        t.path,
        check=False,
        timeout=900,
    )
    seconds = time.monotonic() - t0
    if proc.returncode != 0:
        raise RuntimeError(f"aria2c failed ({proc.returncode}): {proc.stdout[-2000:]}")
    if benchbed.sha256_of(out / t.name) != sha:
        raise RuntimeError("aria2c's file differs from the seeded one")
    shutil.rmtree(out)
    return seconds


def scenario(bed, app, t, sha, label, runs, delay_ms, shaped, link) -> dict[str, float]:
    with torrentbed.TorrentBed(bed) as tb:
        for _ in range(SEEDERS):
            tb.add_seeder(t, delay_ms=delay_ms, timeout=120)
        for name in LINKS:
            if shaped:
                bed.rate_limit(name, LINK_KBIT)
            else:
                bed.clear_rate_limit(name)
        times: dict[str, list[float]] = {"veltrano": [], "libtorrent": [], "aria2c": []}
        for i in range(runs):
            out = tb.folder / f"out-{i}"
            times["veltrano"].append(veltrano_run(app, t, sha, out / "v"))
            times["libtorrent"].append(libtorrent_run(bed, tb, t, sha, out / "lt", link))
            times["aria2c"].append(aria2c_run(bed, t, sha, out / "a"))
            print(
                f"  {label}, run {i + 1}: "
                + ", ".join(f"{k} {v[-1]:.2f} s" for k, v in times.items()),
                flush=True,
            )
    return {k: statistics.median(v) for k, v in times.items()}


def mbit(seconds: float) -> float:
    return SIZE * 8 / seconds / 1e6


def print_table(label: str, medians: dict[str, float], link_sum: float | None, link: str) -> None:
    lt_rate = mbit(medians["libtorrent"])
    names = {
        "veltrano": "Veltrano, both links",
        "libtorrent": f"libtorrent, the PC's default route ({link})",
        "aria2c": f"aria2c, the PC's default route ({link})",
    }
    print(f"\n{label}")
    extra = "   of sum" if link_sum else ""
    print(f"{'client':<42} {'seconds':>8} {'Mbit/s':>8} {'x libtorrent':>13}{extra}")
    for client, sec in medians.items():
        row = f"{names[client]:<42} {sec:8.2f} {mbit(sec):8.2f} {mbit(sec) / lt_rate:13.2f}"
        if link_sum:
            row += f" {mbit(sec) / link_sum:9.2f}"
        print(row)
    if link_sum:
        label = "the links' sum"
        print(
            f"{label:<42} {SIZE * 8 / link_sum / 1e6:8.2f} {link_sum:8.2f} "
            f"{link_sum / lt_rate:13.2f} {1:9.2f}"
        )


def main(argv: list[str]) -> int:
    binary = Path(argv[1]) if len(argv) > 1 else netbed.veltrano_binary()
    runs = int(argv[2]) if len(argv) > 2 else 3
    if reason := benchbed.skip_reason(binary, "aria2c", torrentbed.unavailable_reason):
        print(f"torrent_bench: skipped: {reason}")
        return 0
    with netbed.NetBed() as bed:
        bed.start()
        bed.start_web_server()
        app = bed.start_veltrano(binary.resolve())
        benchbed.adapter_off(bed, app)
        link = default_link(bed)
        folder = bed.folder / "bench-torrent"
        folder.mkdir()
        t = torrentbed.make_torrent(
            folder, "bench.bin", {"bench.bin": os.urandom(SIZE)}, piece_length=256 * 1024
        )
        sha = hashlib.sha256(t.files["bench.bin"]).hexdigest()
        t.files.clear()  # 200 MiB less to hold
        a = scenario(bed, app, t, sha, "40 Mbit/s links", runs, 0, True, link)
        b = scenario(bed, app, t, sha, "20 ms round trip", runs, DELAY_MS, False, link)
        print_table(
            f"{SIZE // MiB} MiB from {SEEDERS} seeders over two links of "
            f"{LINK_KBIT // 1000} Mbit/s (medians of {runs})",
            a,
            2 * LINK_KBIT / 1000,
            link,
        )
        print_table(
            f"{SIZE // MiB} MiB from {SEEDERS} seeders behind a {2 * DELAY_MS} ms round "
            f"trip, unshaped links (medians of {runs})",
            b,
            None,
            link,
        )
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
