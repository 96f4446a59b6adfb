"""The namespace test-bed for the browser tests, driven over stdin/stdout.

The Node tests start this script, read one JSON line with what they need to
know (the pc namespace, where Veltrano keeps its files, a port on the
machine's loopback that reaches Veltrano's API), and then send it commands,
one JSON object a line, each answered by one JSON line:

    {"op": "file", "name": "a.bin", "size": 1048576}   -> {"url": ..., "sha256": ...}
    {"op": "rate", "link": "wlan0", "kbit": 20000}      -> {}
    {"op": "unrate"}                                    -> {}
    {"op": "traffic", "url": ..., "kbyte_s": 800}       -> {} (curl through the adapter)
    {"op": "swarm", "name": "t", "files": {"a/b.bin": 65536}, "seeders": 2}
        -> {"magnet": ..., "infoHash": ..., "sha256": {path: hash}} (a tracker and seeders)
    {"op": "stop_veltrano"} / {"op": "start_veltrano"}  -> {}
    {"op": "blackhole", "link": "wlan0"} / {"op": "unblackhole", ...} -> {}
    {"op": "unplug", "link": "eth0"} / {"op": "plug", ...}            -> {} (carrier lost at the ISP)

A failed command answers {"error": text}. End of stdin (or SIGTERM) removes
the bed. The browser itself runs inside pc (see chromium-in-netns), so the
page reaches Veltrano at 127.0.0.1:8765 as on a user's machine.
"""

import hashlib
import json
import os
import signal
import socket
import sys
import threading
from pathlib import Path

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "e2e"))

import netbed  # noqa: E402

UI_PORT = 8765

# A systemctl of the bed's own, first on Veltrano's PATH: the page's service
# buttons reach it and never the machine's systemd. It keeps the unit's
# state in a file beside the unit folder that VELTRANO_SYSTEMD_ROOT names.
FAKE_SYSTEMCTL = r"""#!/bin/sh
root="$VELTRANO_SYSTEMD_ROOT"
echo "$*" >> "$root/systemctl.log"
case "$1" in
  show)
    [ -f "$root/etc/systemd/system/veltrano.service" ] && load=loaded || load=not-found
    active=$(cat "$root/active" 2>/dev/null || echo inactive)
    printf 'LoadState=%s\nActiveState=%s\n' "$load" "$active" ;;
  start|restart) echo active > "$root/active" ;;
  stop) echo inactive > "$root/active" ;;
esac
exit 0
"""


def fake_systemd(folder: Path) -> dict[str, str]:
    """The environment that gives Veltrano the fake systemctl and a systemd of its own."""
    root = folder / "systemd-root"
    (root / "etc/systemd/system").mkdir(parents=True, exist_ok=True)
    (root / "run/systemd/system").mkdir(parents=True, exist_ok=True)
    bin_dir = folder / "fake-bin"
    bin_dir.mkdir(exist_ok=True)
    tool = bin_dir / "systemctl"
    tool.write_text(FAKE_SYSTEMCTL)
    tool.chmod(0o755)
    return {
        "VELTRANO_SYSTEMD_ROOT": str(root),
        "PATH": f"{bin_dir}:{os.environ.get('PATH', '/usr/bin:/bin')}",
    }


def reply(obj) -> None:
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


class Forwarder:
    """A port on the machine's loopback whose connections are carried to
    127.0.0.1:UI_PORT inside pc, so the test can call the API directly."""

    def __init__(self, ns: netbed.Namespace):
        self.ns = ns
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self) -> None:
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            try:
                upstream = self.ns.call(socket.create_connection, ("127.0.0.1", UI_PORT), 5)
            except OSError:
                client.close()
                continue
            for a, b in ((client, upstream), (upstream, client)):
                threading.Thread(target=self._pipe, args=(a, b), daemon=True).start()

    @staticmethod
    def _pipe(src: socket.socket, dst: socket.socket) -> None:
        try:
            while data := src.recv(65536):
                dst.sendall(data)
        except OSError:
            pass
        finally:
            try:
                dst.shutdown(socket.SHUT_WR)
            except OSError:
                pass


def main() -> int:
    reason = netbed.unavailable_reason()
    if reason:
        reply({"skip": reason})
        return 0
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    binary = netbed.veltrano_binary()
    with netbed.NetBed() as bed:
        bed.start()
        web = bed.start_web_server()
        systemd_env = fake_systemd(bed.folder)
        app = bed.start_veltrano(binary, port=UI_PORT, env=systemd_env)
        forwarder = Forwarder(bed.pc)
        reply(
            {
                "ns": bed.pc.name,
                "folder": str(app.folder),
                "apiPort": forwarder.port,
                "systemdRoot": systemd_env["VELTRANO_SYSTEMD_ROOT"],
                "links": [l.name for l in bed.links],
            }
        )

        def file(name: str, size: int):
            data = netbed.pattern_bytes(size)
            web.add_file(name, data)
            return {
                "url": f"https://{netbed.SERVER_IP}/{name}",
                "sha256": hashlib.sha256(data).hexdigest(),
            }

        def rate(link: str, kbit: int):
            bed.rate_limit(link, kbit)
            return {}

        def unrate():
            for l in bed.links:
                bed.clear_rate_limit(l.name)
            return {}

        def traffic(url: str, kbyte_s: int):
            # A transfer through the adapter (the pc namespace's default
            # route), so the cards have live numbers to show.
            argv = [
                netbed.tool("curl"),
                "-s",
                "-o",
                "/dev/null",
                "--noproxy",
                "*",
                "--cacert",
                str(bed.ca.cert),
                "--limit-rate",
                f"{kbyte_s}k",
                url,
            ]
            bed.spawn(bed.pc, argv, "traffic")
            return {}

        torrent_bed = {}

        def swarm(name: str, files: dict, seeders: int = 2):
            import torrentbed  # its own needs (opentracker, libtorrent) only when asked for

            reason = torrentbed.unavailable_reason()
            if reason:
                raise netbed.BedError(reason)
            # One tracker and one set of seeder namespaces for every swarm
            # of the bed: a second would find their addresses taken.
            tb = torrent_bed.get("bed")
            if tb is None:
                tb = torrent_bed["bed"] = torrentbed.TorrentBed(bed)
                tb.__enter__()
                bed.on_close(tb.close)
            contents = {rel: netbed.pattern_bytes(size) for rel, size in files.items()}
            torrent = torrentbed.make_torrent(tb.folder, name, contents)
            for _ in range(seeders):
                tb.add_seeder(torrent)
            return {
                "magnet": torrent.magnet(),
                "infoHash": torrent.info_hash,
                "sha256": {rel: hashlib.sha256(data).hexdigest() for rel, data in contents.items()},
            }

        def stop_veltrano():
            app.stop()
            return {}

        def start_veltrano():
            app.start()
            return {}

        def blackhole(link: str):
            bed.blackhole(link)
            return {}

        def unblackhole(link: str):
            bed.unblackhole(link)
            return {}

        def unplug(link: str):
            bed.link_down(link, where="isp")
            return {}

        def plug(link: str):
            bed.link_up(link)
            return {}

        ops = {
            "file": file,
            "rate": rate,
            "unrate": unrate,
            "traffic": traffic,
            "swarm": swarm,
            "stop_veltrano": stop_veltrano,
            "start_veltrano": start_veltrano,
            "blackhole": blackhole,
            "unblackhole": unblackhole,
            "unplug": unplug,
            "plug": plug,
        }
        for line in sys.stdin:
            if not line.strip():
                continue
            try:
                cmd = json.loads(line)
                op = ops[cmd.pop("op")]
                reply(op(**cmd))
            except Exception as e:  # the test reads the reason
                reply({"error": f"{type(e).__name__}: {e}\n{app.output()[-2000:]}"})
    return 0


if __name__ == "__main__":
    sys.exit(main())
