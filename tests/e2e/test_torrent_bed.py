"""The torrent test-bed itself, with a libtorrent downloader in the PC and no
Veltrano: the tracker lists the seeders, the seeders serve what the .torrent
describes, and a corrupting seeder really sends bad pieces."""

import os

import pytest

import netbed
import torrentbed

MiB = 1 << 20


@pytest.fixture(scope="module", autouse=True)
def torrent_tools(bed_available):
    reason = torrentbed.unavailable_reason()
    if reason:
        pytest.skip(reason)


@pytest.fixture
def tbed(bed):
    with torrentbed.TorrentBed(bed) as t:
        yield t


def multi_file(folder, name="multi"):
    # 32 KiB pieces; the first file ends inside piece 3, so that piece spans
    # two files, and a sub-folder holds the last one.
    return torrentbed.make_torrent(
        folder,
        name,
        {
            "a.bin": netbed.pattern_bytes(100_000),
            "b.bin": os.urandom(300_000),
            "sub/c.txt": b"hello\n" * 5000,
        },
    )


def test_libtorrent_downloads_a_multi_file_torrent_from_three_seeders(bed, tbed):
    t = multi_file(tbed.folder)
    assert t.pieces_of("a.bin") == range(0, 4) and t.pieces_of("b.bin").start == 3
    for _ in range(3):
        tbed.add_seeder(t)
    out = tbed.folder / "lt-out"
    tbed.fetch_with_libtorrent(t, out, listen_ip=bed.link("wlan0").pc_ip)
    for rel, data in t.files.items():
        assert (out / t.name / rel).read_bytes() == data, rel


def test_a_corrupting_seeder_alone_cannot_complete_the_download(bed, tbed):
    t = torrentbed.make_torrent(tbed.folder, "single.bin", {"single.bin": os.urandom(8 * 32768)})
    tbed.add_seeder(t, corrupt=[2])
    out = tbed.folder / "lt-bad"
    with pytest.raises(netbed.BedError):
        tbed.fetch_with_libtorrent(t, out, listen_ip=bed.link("wlan0").pc_ip, timeout=15)
    # A good seeder joining brings the missing piece.
    tbed.add_seeder(t)
    tbed.fetch_with_libtorrent(t, out, listen_ip=bed.link("wlan0").pc_ip)
    assert (out / "single.bin").read_bytes() == t.files["single.bin"]
