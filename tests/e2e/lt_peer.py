"""One libtorrent session of the torrent test-bed: a seeder, or a downloader
that the bed and the benchmark measure against.

    lt_peer.py seed TORRENT DATA_DIR LISTEN_IP [--corrupt PIECE,PIECE,...]
    lt_peer.py fetch TORRENT SAVE_DIR LISTEN_IP

Run with the Python that has the libtorrent bindings, inside the namespace
whose device holds LISTEN_IP: libtorrent binds its listening socket to the
device of the address it is given.

The session speaks plain TCP to trackers only: no DHT, no local discovery, no
port mapping, no uTP; encryption is allowed, not required; several
connections from one address are accepted, since Veltrano's connections of
one link all come from one address.

A seeder prints "seeding" once libtorrent has checked its data and serves
it. With --corrupt it then overwrites the given pieces of the data on disk:
libtorrent checked them as good and goes on serving what the file now holds,
which is how a peer that sends bad data looks from the other end.

A seeder prints "uploaded <bytes>" twice a second.
A downloader prints "done <seconds>" when every piece is verified.
"""

import argparse
import sys
import time

import libtorrent as lt


def session(listen_ip: str) -> "lt.session":
    settings = {
        "listen_interfaces": f"{listen_ip}:6881",
        "enable_dht": False,
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        "enable_outgoing_utp": False,
        "enable_incoming_utp": False,
        "in_enc_policy": int(lt.enc_policy.enabled),
        "out_enc_policy": int(lt.enc_policy.enabled),
        "allowed_enc_level": int(lt.enc_level.both),
        "allow_multiple_connections_per_ip": True,
        "unchoke_slots_limit": -1,
        "connections_limit": 500,
        "announce_to_all_trackers": True,
        "announce_to_all_tiers": True,
        # The bed's addresses are not routable on the real internet; these
        # guards would refuse them.
        "ssrf_mitigation": False,
        "alert_mask": int(
            lt.alert.category_t.status_notification | lt.alert.category_t.error_notification
        ),
    }
    return lt.session(settings)


def corrupt(info: "lt.torrent_info", data_dir: str, pieces: list[int]) -> None:
    files = info.files()
    for piece in pieces:
        for part in info.map_block(piece, 0, info.piece_size(piece)):
            path = f"{data_dir}/{files.file_path(part.file_index)}"
            with open(path, "r+b") as f:
                f.seek(part.offset)
                block = bytearray(f.read(part.size))
                for i in range(0, len(block), 997):
                    block[i] ^= 0xFF
                f.seek(part.offset)
                f.write(block)
                f.flush()


def main() -> int:
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=("seed", "fetch"))
    p.add_argument("torrent")
    p.add_argument("folder")
    p.add_argument("listen_ip")
    p.add_argument("--corrupt", default="")
    args = p.parse_args()

    ses = session(args.listen_ip)
    info = lt.torrent_info(args.torrent)
    params = lt.add_torrent_params()
    params.ti = info
    params.save_path = args.folder
    handle = ses.add_torrent(params)
    started = time.monotonic()
    seeding_said = False
    next_report = 0.0
    while True:
        st = handle.status()
        if st.errc.value() != 0:
            print(f"error {st.errc.message()}", flush=True)
        if args.mode == "seed" and st.is_seeding and not seeding_said:
            if args.corrupt:
                corrupt(info, args.folder, [int(x) for x in args.corrupt.split(",")])
            seeding_said = True
            print("seeding", flush=True)
        if args.mode == "fetch" and st.is_seeding:
            print(f"done {time.monotonic() - started:.3f}", flush=True)
            return 0
        if args.mode == "seed" and time.monotonic() >= next_report:
            print(f"uploaded {st.all_time_upload}", flush=True)
            next_report = time.monotonic() + 0.5
        for alert in ses.pop_alerts():
            print(f"alert {alert.what()}: {alert.message()}", file=sys.stderr, flush=True)
        time.sleep(0.1)


if __name__ == "__main__":
    sys.exit(main())
