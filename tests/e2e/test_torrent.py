"""The torrent client in the test-bed: opentracker in inet, libtorrent
seeders behind it, Veltrano in pc fetching over wlan0 and eth0."""

import base64
import json
import os
import signal

import pytest

import netbed
import torrentbed

MiB = 1 << 20


@pytest.fixture(scope="module", autouse=True)
def torrent_tools(bed_available):
    reason = torrentbed.unavailable_reason()
    if reason:
        pytest.skip(reason)


def both_healthy(links):
    return {"wlan0", "eth0"} <= links.keys() and all(links[n]["healthy"] for n in ("wlan0", "eth0"))


@pytest.fixture(scope="module")
def ready(bed, veltrano):
    veltrano.wait_links(both_healthy, timeout=25, what="wlan0 and eth0 healthy")
    return veltrano


@pytest.fixture
def tbed(bed):
    with torrentbed.TorrentBed(bed) as t:
        yield t


def multi_file(tbed, name, size=3 * MiB):
    # 64 KiB pieces; a.bin ends inside a piece, so that piece spans two
    # files, and a sub-folder holds the last one.
    return torrentbed.make_torrent(
        tbed.folder,
        name,
        {
            "a.bin": os.urandom(size // 3 + 1000),
            "b.bin": os.urandom(size - size // 3 - 1000),
            "sub/c.txt": b"seeded text\n" * 3000,
        },
        piece_length=65536,
        trackers=(torrentbed.HTTP_TRACKER, torrentbed.UDP_TRACKER),
    )


def torrents(app):
    return {t["id"]: t for t in app.get_json("/api/torrents")["torrents"]}


def wait_torrent(app, tid, accept, *, timeout=120, what="torrent state"):
    return netbed.poll(
        lambda: torrents(app).get(tid),
        lambda t: t is not None and accept(t),
        timeout=timeout,
        what=what,
    )


def add(app, body):
    answer = app.post("/api/torrents/add", body)
    assert answer.status == 200, answer.text
    return answer.json()


def add_file(app, t, save_dir):
    return add(app, {"torrentB64": base64.b64encode(t.metainfo).decode(), "saveDir": str(save_dir)})


def done(t):
    return t["status"] in ("done", "error")


def files_dir(save_dir, t):
    # A multi-file torrent's files lie in a folder of the torrent's name.
    single = len(t.files) == 1 and "/" not in next(iter(t.files))
    return save_dir if single else save_dir / t.name


def assert_files(save_dir, t):
    for rel, data in t.files.items():
        assert (files_dir(save_dir, t) / rel).read_bytes() == data, rel


def used(app):
    return {name: link["usedMB"] for name, link in app.links().items()}


@pytest.mark.parametrize("how", ["torrent file", "magnet"])
def test_a_multi_file_torrent_downloads_from_three_seeders_over_both_links(bed, ready, tbed, how):
    t = multi_file(tbed, f"three-{how.replace(' ', '-')}")
    for _ in range(3):
        tbed.add_seeder(t)
    # Shaped like real links, so that the download takes long enough for
    # every peer to take part.
    for name in ("wlan0", "eth0"):
        bed.rate_limit(name, 20000)
    before = used(ready)
    save_dir = ready.folder / f"save-{how.replace(' ', '-')}"
    if how == "magnet":
        job = add(ready, {"magnet": t.magnet(), "saveDir": str(save_dir)})
        assert job["name"] == t.name and job["pieceCount"] == 0
    else:
        job = add_file(ready, t, save_dir)
        assert job["pieceCount"] == t.piece_count
    final = wait_torrent(ready, job["id"], done, what="download finished")
    assert final["status"] == "done", final
    assert final["haveBits"] == "1" * t.piece_count
    assert final["downloaded"] == len(t.stream())
    assert_files(save_dir, t)
    after = used(ready)
    grew = {name for name in ("wlan0", "eth0") if after[name] > before[name]}
    assert grew == {"wlan0", "eth0"}, (before, after)
    total = sum(after[n] - before[n] for n in ("wlan0", "eth0")) * MiB
    # Beside the pieces only the tracker's traffic, which the adapter relays
    # over a link and charges to it too.
    extra = total - len(t.stream())
    assert -1024 < extra < 64 * 1024, f"every verified byte is charged to one link ({extra:+.0f} B)"
    ready.post("/api/torrents/remove", {"id": job["id"]})


def test_a_corrupting_seeders_pieces_are_refused_and_fetched_from_another(bed, ready, tbed):
    t = torrentbed.make_torrent(
        tbed.folder, "corrupt.bin", {"corrupt.bin": os.urandom(2 * MiB)}, piece_length=65536
    )
    bad = tbed.add_seeder(t, corrupt=list(range(t.piece_count)))
    tbed.add_seeder(t)
    save_dir = ready.folder / "save-corrupt"
    job = add_file(ready, t, save_dir)
    final = wait_torrent(ready, job["id"], done, what="download finished")
    assert final["status"] == "done", final
    assert (save_dir / "corrupt.bin").read_bytes() == t.files["corrupt.bin"]
    # One bad piece and the bad seeder is never asked again in this run:
    # little more than a piece and the requests open with it came from it.
    assert bad.uploaded() <= 8 * 65536, bad.uploaded()
    ready.post("/api/torrents/remove", {"id": job["id"]})


def test_a_link_that_dies_silently_mid_download_leaves_the_rest_to_the_other(bed, ready, tbed):
    t = multi_file(tbed, "hole", size=6 * MiB)
    for _ in range(2):
        tbed.add_seeder(t)
    ready.wait_links(both_healthy, timeout=30, what="wlan0 healthy again")
    for name in ("wlan0", "eth0"):  # slow enough to be cut mid-way
        bed.rate_limit(name, 12000)
    save_dir = ready.folder / "save-hole"
    job = add_file(ready, t, save_dir)
    tid = job["id"]
    wait_torrent(ready, tid, lambda s: s["haveCount"] >= 4, what="first pieces")
    before = used(ready)
    bed.blackhole("wlan0")  # silent: no reset, no carrier change
    final = wait_torrent(ready, tid, done, timeout=180, what="download finished on eth0")
    # Done while wlan0's peers still wait for their blocks: what they held was
    # fetched again over eth0 instead of waiting for them to give up.
    stalled = [
        f
        for f in ready.get_json("/api/adapter")["flows"]
        if f["kind"] == "torrent" and f["link"] == "wlan0"
    ]
    assert final["status"] == "done", final
    assert stalled, "the download waited for the dead link's peers to time out"
    assert_files(save_dir, t)
    after = used(ready)
    assert after["eth0"] > before["eth0"]
    ready.post("/api/torrents/remove", {"id": tid})


def test_pause_resume_and_a_kill_lose_nothing(bed, ready, tbed):
    t = multi_file(tbed, "restart", size=6 * MiB)
    for _ in range(2):
        tbed.add_seeder(t)
    for name in ("wlan0", "eth0"):  # slow enough to stop mid-way
        bed.rate_limit(name, 8000)
    save_dir = ready.folder / "save-restart"
    job = add_file(ready, t, save_dir)
    tid = job["id"]
    wait_torrent(ready, tid, lambda s: s["haveCount"] >= 3, what="first pieces")
    assert ready.post("/api/torrents/pause", {"id": tid}).status == 200
    paused = wait_torrent(ready, tid, lambda s: s["peers"] == 0, timeout=30, what="workers gone")
    assert paused["status"] == "paused" and paused["message"] == "paused by hand"
    assert ready.post("/api/torrents/resume", {"id": tid}).status == 200
    wait_torrent(
        ready,
        tid,
        lambda s: s["haveCount"] >= paused["haveCount"] + 3,
        what="progress after resume",
    )

    ready.child.stop(signal.SIGKILL)
    saved = json.loads((ready.folder / "torrents.json").read_text())
    held = next(r for r in saved if r["id"] == tid)["have"]
    assert any(held) and not all(held), "killed mid-download"
    for name in ("wlan0", "eth0"):
        bed.clear_rate_limit(name)
    again = netbed.Veltrano(bed, ready.binary, ready.folder, port=ready.port)
    bed.on_close(again.stop)
    again.start()
    ready.child = again.child  # the module's Veltrano from now on
    again.wait_links(both_healthy, timeout=25, what="links healthy after restart")
    first = torrents(again)[tid]
    # What was verified before the kill is still held: never fetched again.
    have_now = first.get("haveBits", "")
    assert all(have_now[i] == "1" for i, h in enumerate(held) if h), (held, have_now)
    final = wait_torrent(again, tid, done, what="download finished after restart")
    assert final["status"] == "done", final
    assert_files(save_dir, t)
    again.post("/api/torrents/remove", {"id": tid})


def test_remove_with_files_deletes_only_the_torrents_files(bed, ready, tbed):
    t = multi_file(tbed, "remove", size=1 * MiB)
    tbed.add_seeder(t)
    save_dir = ready.folder / "save-remove"
    save_dir.mkdir()
    (save_dir / "mine.txt").write_text("not the torrent's")
    job = add_file(ready, t, save_dir)
    wait_torrent(ready, job["id"], done, what="download finished")
    answer = ready.post("/api/torrents/remove", {"id": job["id"], "deleteFiles": True})
    assert answer.status == 200, answer.text
    assert answer.json() == {"ok": True, "deletedFiles": 3, "failedFiles": 0}
    assert job["id"] not in torrents(ready)
    left = sorted(str(p.relative_to(save_dir)) for p in save_dir.rglob("*"))
    assert left == ["mine.txt", "remove", "remove/sub"], left  # folders stay


def test_only_the_chosen_files_are_written_and_the_peers_are_listed(bed, ready, tbed):
    t = multi_file(tbed, "choose", size=6 * MiB)
    seeders = [tbed.add_seeder(t) for _ in range(2)]
    for name in ("wlan0", "eth0"):  # slow enough to watch the peers
        bed.rate_limit(name, 6000)
    save_dir = ready.folder / "save-choose"
    job = add_file(ready, t, save_dir)
    tid = job["id"]
    files = {f["path"].split("/", 1)[1]: f["index"] for f in job["files"]}
    assert set(files) == set(t.files), job["files"]
    answer = ready.post("/api/torrents/files", {"id": tid, "wanted": [files["a.bin"]]})
    assert answer.status == 200, answer.text
    assert answer.json()["wantedSize"] == len(t.files["a.bin"])
    # Each connected peer is listed with the link its connection leaves by
    # and what it sends.
    seen = {}

    def peers_sending():
        s = torrents(ready)[tid]
        for p in s.get("peerList", []):
            seen[p["address"]] = p
        return s

    netbed.poll(
        peers_sending,
        lambda s: done(s) or any(p["rateBps"] > 0 for p in seen.values()),
        timeout=60,
        what="a peer listed with its rate",
    )
    assert {p["address"].split(":")[0] for p in seen.values()} <= {s.ip for s in seeders}, seen
    assert {p["link"] for p in seen.values()} <= {"wlan0", "eth0"}, seen
    assert any(p["rateBps"] > 0 and p["downloaded"] > 0 for p in seen.values()), seen
    final = wait_torrent(ready, tid, done, what="the chosen file downloaded")
    for name in ("wlan0", "eth0"):
        bed.clear_rate_limit(name)
    assert final["status"] == "done", final
    assert "chosen files" in final["message"], final
    folder = files_dir(save_dir, t)
    assert (folder / "a.bin").read_bytes() == t.files["a.bin"]
    assert not (folder / "b.bin").exists() and not (folder / "sub" / "c.txt").exists()
    # Only the pieces a.bin needs were fetched: the one it shares with b.bin too.
    needed = set(t.pieces_of("a.bin"))
    assert {i for i, b in enumerate(final["haveBits"]) if b == "1"} == needed, final["haveBits"]
    assert final["wantedDone"] == final["wantedSize"]

    # The rest chosen later: the shared piece is written from where it was
    # kept, and the torrent ends complete.
    answer = ready.post("/api/torrents/files", {"id": tid, "wanted": list(files.values())})
    assert answer.status == 200, answer.text
    final = wait_torrent(
        ready,
        tid,
        lambda s: s["status"] == "done" and s["haveBits"] == "1" * t.piece_count,
        what="every file downloaded",
    )
    assert_files(save_dir, t)
    assert not list(save_dir.glob(".*.parts")), "the parts file goes once every file is chosen"
    ready.post("/api/torrents/remove", {"id": tid})


def test_nothing_is_written_outside_the_save_directories(ready):
    # Every test above saved under a folder of its own, named save-*.
    allowed_top = {
        "veltrano",
        "profiles.json",
        "torrents.json",
        "download-queue.json",
        "downloads",
        "adapter.json",
        "api-token.txt",
        "veltrano.stdout",
        "veltrano.stderr",
    }
    for entry in ready.folder.iterdir():
        if entry.name.startswith("save-") or entry.name in allowed_top:
            continue
        assert entry.name.startswith("."), f"unexpected {entry} in Veltrano's folder"
    assert not any((ready.folder / "downloads").rglob("*.bin"))
