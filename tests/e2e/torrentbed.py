"""Torrents in the test-bed: a real tracker in inet and real seeders behind it.

    pc ── isp1 ──┐                 ┌── seed1 (198.51.100.1)
    pc ── isp2 ──┴── inet ─────────┼── seed2 (198.51.100.2)
                    opentracker    └── ...
                    203.0.113.10:6969 (HTTP and UDP)

Each seeder is a libtorrent session (lt_peer.py) in a namespace of its own:
libtorrent binds its listening socket to the device holding the address it
is given, so seeders sharing inet's loopback would refuse every connection
arriving on a veth. inet forwards between the PC's ISPs and the seeders.

The tracker is opentracker, started fresh for each test, with a whitelist:
it changes root into its folder, so the whitelist lives inside it, and a HUP
makes it read the file again after a torrent is added.
"""

from __future__ import annotations

import dataclasses
import hashlib
import os
import shutil
import signal
import sys
import time
import re
import urllib.parse
import urllib.request
from pathlib import Path
from typing import Sequence

import netbed

TRACKER_PORT = 6969
HTTP_TRACKER = f"http://{netbed.SERVER_IP}:{TRACKER_PORT}/announce"
UDP_TRACKER = f"udp://{netbed.SERVER_IP}:{TRACKER_PORT}"
_PEER_SCRIPT = Path(__file__).resolve().parent / "lt_peer.py"
_PROXY_SCRIPT = Path(__file__).resolve().parent / "delay_proxy.py"


def unavailable_reason() -> str | None:
    """Why the torrent bed cannot run here, or None when it can."""
    if shutil.which("opentracker", path=netbed._TOOL_PATH) is None:
        return "needs opentracker (scripts/bootstrap test installs it)"
    try:
        import libtorrent  # noqa: F401
    except ImportError:
        return f"needs python3-libtorrent for {sys.executable} (scripts/bootstrap test installs it)"
    return None


# --- torrents -----------------------------------------------------------------


@dataclasses.dataclass
class Torrent:
    """A torrent made for a test: its metainfo file and its payload."""

    path: Path  # the .torrent file
    data_dir: Path  # the folder its files are named relative to
    info_hash: str  # 40 lower-case hex digits
    name: str
    files: dict[str, bytes]  # relative path → content, in torrent order
    piece_length: int
    piece_count: int

    @property
    def metainfo(self) -> bytes:
        return self.path.read_bytes()

    def magnet(self, trackers: Sequence[str] = (HTTP_TRACKER,)) -> str:
        parts = [f"xt=urn:btih:{self.info_hash}", f"dn={urllib.parse.quote(self.name)}"]
        parts += [f"tr={urllib.parse.quote(t, safe='')}" for t in trackers]
        return "magnet:?" + "&".join(parts)

    def stream(self) -> bytes:
        """The piece stream: every file's bytes end to end."""
        return b"".join(self.files.values())

    def pieces_of(self, path: str) -> range:
        """The pieces a file of the torrent overlaps."""
        offset = 0
        for p, data in self.files.items():
            if p == path:
                return range(
                    offset // self.piece_length, (offset + len(data) - 1) // self.piece_length + 1
                )
            offset += len(data)
        raise KeyError(path)


def make_torrent(
    folder: Path,
    name: str,
    files: dict[str, bytes],
    *,
    piece_length: int = 32768,
    trackers: Sequence[str] = (HTTP_TRACKER,),
) -> Torrent:
    """Writes the files under folder/name and a v1-only .torrent of them
    beside it. With one file and no folder in its path, the torrent is a
    single-file one."""
    import libtorrent as lt

    data_dir = folder / f"{name}.data"
    for rel, data in files.items():
        target = data_dir / rel
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data)
    fs = lt.file_storage()
    for rel, data in files.items():
        fs.add_file(rel if len(files) == 1 and "/" not in rel else f"{name}/{rel}", len(data))
    ct = lt.create_torrent(fs, piece_length, flags=lt.create_torrent.v1_only)
    for t in trackers:
        ct.add_tracker(t)
    if len(files) == 1 and "/" not in next(iter(files)):
        lt.set_piece_hashes(ct, str(data_dir))
        root = data_dir
    else:
        # libtorrent reads a multi-file torrent's files from <parent>/<name>/...
        root = folder / f"{name}.root"
        root.mkdir(parents=True, exist_ok=True)
        link = root / name
        if not link.exists():
            link.symlink_to(data_dir.resolve())
        lt.set_piece_hashes(ct, str(root))
    meta = lt.bencode(ct.generate())
    path = folder / f"{name}.torrent"
    path.write_bytes(meta)
    info = lt.torrent_info(str(path))
    return Torrent(
        path=path,
        data_dir=root,
        info_hash=str(info.info_hash()),
        name=name,
        files=dict(files),
        piece_length=piece_length,
        piece_count=info.num_pieces(),
    )


# --- the tracker --------------------------------------------------------------


class Tracker:
    """opentracker in inet on the server address, HTTP and UDP on one port,
    answering only for the info-hashes it was told of."""

    def __init__(self, bed: netbed.NetBed, folder: Path):
        self.bed = bed
        self.folder = folder
        self.whitelist = folder / "whitelist"
        self.hashes: list[str] = []
        self.child: netbed.Child | None = None

    def start(self, timeout: float = 10.0) -> "Tracker":
        self.folder.mkdir(parents=True, exist_ok=True)
        netbed._world_readable(self.folder)
        self.whitelist.write_text("")
        self.whitelist.chmod(0o644)
        # The whitelist is named relative to the folder it changes root to.
        self.child = self.bed.spawn(
            self.bed.inet,
            [
                netbed.tool("opentracker"),
                "-i",
                netbed.SERVER_IP,
                "-p",
                TRACKER_PORT,
                "-P",
                TRACKER_PORT,
                "-d",
                self.folder,
                "-w",
                "whitelist",
            ],
            "opentracker",
            cwd=self.folder,
        )
        deadline = time.monotonic() + timeout
        while not self.bed.inet.can_connect(netbed.SERVER_IP, TRACKER_PORT):
            if not self.child.running() or time.monotonic() >= deadline:
                raise netbed.BedError(f"opentracker did not start\n{self.child.output()}")
            time.sleep(0.05)
        return self

    def allow(self, info_hash: str) -> None:
        self.hashes.append(info_hash)
        self.whitelist.write_text("".join(f"{h}\n" for h in self.hashes))
        if self.child is not None and self.child.running():
            self.child.proc.send_signal(signal.SIGHUP)
            time.sleep(0.3)  # the tracker re-reads the list on a thread of its own

    def seeders(self, info_hash: str) -> int:
        """How many seeders of a torrent the tracker knows (by a scrape)."""
        query = urllib.parse.quote_from_bytes(bytes.fromhex(info_hash))
        url = f"http://{netbed.SERVER_IP}:{TRACKER_PORT}/scrape?info_hash={query}"

        def scrape() -> bytes:
            opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
            with opener.open(url, timeout=5) as r:
                return r.read()

        m = re.search(rb"8:completei(\d+)e", self.bed.inet.call(scrape))
        return int(m.group(1)) if m else 0

    def stop(self) -> None:
        if self.child is not None:
            self.child.stop(signal.SIGTERM, timeout=5)


# --- peers --------------------------------------------------------------------


class Peer:
    """One libtorrent session in a namespace of its own (a seeder) or in pc
    (a downloader)."""

    def __init__(self, child: netbed.Child, ip: str, torrent: str = ""):
        self.child = child
        self.ip = ip
        self.torrent = torrent  # the info-hash it seeds

    def wait_for(self, word: str, timeout: float) -> str:
        deadline = time.monotonic() + timeout
        while True:
            for line in self.child.stdout().splitlines():
                if line.startswith(word):
                    return line
            if not self.child.running() or time.monotonic() >= deadline:
                raise netbed.BedError(
                    f"libtorrent peer did not say {word!r}\n" f"{self.child.output()}"
                )
            time.sleep(0.1)

    def uploaded(self) -> int:
        """What a seeder has sent so far, by its last report."""
        last = 0
        for line in self.child.stdout().splitlines():
            if line.startswith("uploaded "):
                last = int(line.split()[1])
        return last

    def stop(self) -> None:
        self.child.stop(signal.SIGTERM, timeout=5)


class TorrentBed:
    """The tracker and the seeders of one test, on top of a started NetBed."""

    def __init__(self, bed: netbed.NetBed, folder: Path | None = None):
        self.bed = bed
        self.folder = folder or bed.folder / f"torrents-{time.monotonic_ns()}"
        self.folder.mkdir(parents=True, exist_ok=True)
        netbed._world_readable(self.folder)
        self.tracker = Tracker(bed, self.folder / "tracker")
        self.seeders: list[Peer] = []
        self._seeder_ns: list[netbed.Namespace] = []
        bed.inet.sysctl("net.ipv4.ip_forward", 1)

    def __enter__(self) -> "TorrentBed":
        self.tracker.start()
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def close(self) -> None:
        for peer in self.seeders:
            peer.stop()
        self.tracker.stop()
        for ns in self._seeder_ns:
            netbed.remove_namespace(ns.name)
            self.bed.inet.ip("link", "del", f"sd{self._number(ns)}", check=False)
        self.seeders.clear()
        self._seeder_ns.clear()

    @staticmethod
    def _number(ns: netbed.Namespace) -> int:
        return int(ns.name.rsplit("seed", 1)[1])

    def _seeder_namespace(self, n: int) -> tuple[netbed.Namespace, str]:
        ns = self.bed.add_namespace(f"seed{n}")
        self._seeder_ns.append(ns)
        ip = f"198.51.100.{n}"
        ns.ip(
            "link",
            "add",
            "wan",
            "type",
            "veth",
            "peer",
            "name",
            f"sd{n}",
            "netns",
            self.bed.inet.name,
        )
        ns.ip("addr", "add", f"172.20.{n}.2/30", "dev", "wan")
        ns.ip("addr", "add", f"{ip}/32", "dev", "wan")
        self.bed.inet.ip("addr", "add", f"172.20.{n}.1/30", "dev", f"sd{n}")
        ns.ip("link", "set", "wan", "up")
        self.bed.inet.ip("link", "set", f"sd{n}", "up")
        ns.ip("route", "add", "default", "via", f"172.20.{n}.1", "src", ip)
        self.bed.inet.ip("route", "add", f"{ip}/32", "via", f"172.20.{n}.2")
        return ns, ip

    def add_seeder(
        self,
        torrent: Torrent,
        *,
        corrupt: Sequence[int] = (),
        delay_ms: int = 0,
        timeout: float = 30.0,
    ) -> Peer:
        """A seeder of `torrent` from a copy of its data of its own; with
        `corrupt`, those pieces are served damaged; with `delay_ms`, every
        connection to it passes a proxy holding each direction back that
        long, and it may not connect out to the PC (which would pass by the
        proxy). Returns once it seeds and the tracker lists it."""
        if torrent.info_hash not in self.tracker.hashes:
            self.tracker.allow(torrent.info_hash)
        n = len(self._seeder_ns) + 1
        ns, ip = self._seeder_namespace(n)
        if delay_ms:
            for subnet in (l.subnet for l in self.bed.links):
                ns.exec(
                    netbed.tool("iptables"),
                    "-A",
                    "OUTPUT",
                    "-p",
                    "tcp",
                    "--syn",
                    "-d",
                    subnet,
                    "-j",
                    "REJECT",
                )
        if delay_ms:
            # Connections from outside are turned to the proxy, which reaches
            # the seeder from inside, where the redirection does not apply.
            ns.exec(
                netbed.tool("iptables"),
                "-t",
                "nat",
                "-A",
                "PREROUTING",
                "-p",
                "tcp",
                "-d",
                ip,
                "--dport",
                "6881",
                "-j",
                "REDIRECT",
                "--to-ports",
                "6999",
            )
            proxy = self.bed.spawn(
                ns,
                [sys.executable, _PROXY_SCRIPT, "0.0.0.0", 6999, ip, 6881, delay_ms],
                f"proxy{n}",
            )
            Peer(proxy, ip).wait_for("listening", timeout)
        copy = self.folder / f"seed{n}"
        shutil.copytree(torrent.data_dir, copy, symlinks=False)
        argv = [sys.executable, _PEER_SCRIPT, "seed", torrent.path, copy, ip]
        if corrupt:
            argv += ["--corrupt", ",".join(map(str, corrupt))]
        peer = Peer(self.bed.spawn(ns, argv, f"seeder{n}"), ip, torrent.info_hash)
        self.seeders.append(peer)
        peer.wait_for("seeding", timeout)
        seeders = sum(1 for p in self.seeders if p.torrent == torrent.info_hash)
        netbed.poll(
            lambda: self.tracker.seeders(torrent.info_hash),
            lambda k: k >= seeders,
            timeout=timeout,
            what=f"the tracker listing {seeders} seeder(s)",
        )
        return peer

    def fetch_with_libtorrent(
        self, torrent: Torrent, save_dir: Path, *, listen_ip: str, timeout: float = 120.0
    ) -> float:
        """Downloads `torrent` with a libtorrent session in pc and returns
        the seconds it took."""
        save_dir.mkdir(parents=True, exist_ok=True)
        child = self.bed.spawn(
            self.bed.pc,
            [sys.executable, _PEER_SCRIPT, "fetch", torrent.path, save_dir, listen_ip],
            f"lt-fetch-{os.getpid()}",
        )
        peer = Peer(child, listen_ip)
        try:
            line = peer.wait_for("done", timeout)
        finally:
            peer.stop()
        return float(line.split()[1])


def sha256(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()
