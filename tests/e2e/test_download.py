"""The split downloader in the test-bed: files served by nginx in inet,
fetched by Veltrano over wlan0 and eth0."""

import hashlib
import os
import signal
import sys

import pytest

import netbed

MiB = 1 << 20


def both_healthy(links):
    return {"wlan0", "eth0"} <= links.keys() and all(links[n]["healthy"] for n in ("wlan0", "eth0"))


@pytest.fixture(scope="module")
def ready(bed, veltrano):
    veltrano.wait_links(both_healthy, timeout=25, what="wlan0 and eth0 healthy")
    return veltrano


def status(app):
    return app.get_json("/api/download/status")


def wait_status(app, accept, timeout=120, what="download state"):
    return netbed.poll(lambda: status(app), accept, timeout=timeout, what=what)


def start(app, name, **extra):
    body = {"url": f"http://{netbed.SERVER_IP}/{name}", "chunks": 8, "mode": "spread"}
    body.update(extra)
    answer = app.post("/api/download", body)
    assert answer.status == 200, answer.text
    return answer.json()


def ended(s):
    return s["status"] in ("done", "failed", "cancelled", "paused") and "finishedAt" in s


@pytest.fixture(autouse=True)
def no_download_left_running(ready):
    """A test that fails mid-download must not leave the next one a 409."""
    yield
    if status(ready)["status"] == "running":
        ready.post("/api/download/cancel", {"deletePartial": True})
        wait_status(ready, ended, timeout=60, what="left-over download cancelled")


def used_bytes(app):
    """Each link's charged usage in bytes; usedMB is a float of MiB."""
    return {name: link["usedMB"] * MiB for name, link in app.links().items()}


def test_64_mib_over_both_links_is_byte_identical(bed, ready):
    data = bed.web.add_file("big.bin", size=64 * MiB).read_bytes()
    want = hashlib.sha256(data).hexdigest()
    start(ready, "big.bin", expectedSha256=want.upper())
    s = wait_status(ready, ended, what="64 MiB download finished")
    assert s["status"] == "done", s["message"]
    assert s["shaOk"] is True and s["actualSha256"] == want
    assert (ready.folder / "downloads" / "big.bin").read_bytes() == data
    clients = {r.client for r in bed.web.requests() if r.uri == "/big.bin" and r.method == "GET"}
    assert {bed.link("wlan0").pc_ip, bed.link("eth0").pc_ip} <= clients, clients


def test_pause_resume_then_cancel_with_delete(bed, ready):
    data = bed.web.add_file("pause.bin", size=16 * MiB).read_bytes()
    for name in ("wlan0", "eth0"):  # slow enough to pause mid-way
        bed.rate_limit(name, 40000)
    start(ready, "pause.bin", chunks=16)
    wait_status(
        ready, lambda s: s["totalBytes"] > 0 or s["status"] != "running", what="first bytes"
    )
    assert ready.post("/api/download/pause").status == 200
    paused = wait_status(ready, ended, what="paused run ended")
    if paused["status"] == "done":
        pytest.skip("the download finished before it could be paused")
    assert paused["status"] == "paused"
    # Every job of this URL keeps its parts in one folder, named by the URL's hash.
    url = f"http://{netbed.SERVER_IP}/pause.bin"
    part_dir = ready.folder / "downloads" / ".parts" / hashlib.sha256(url.encode()).hexdigest()[:12]
    assert part_dir.is_dir()
    sizes = {c["index"]: c["bytes"] for c in paused["chunks"]}
    resumed = ready.post("/api/download/resume")
    assert resumed.status == 200, resumed.text
    for c in resumed.json()["chunks"]:
        assert c["bytes"] >= sizes[c["index"]]  # nothing truncated
    s = wait_status(ready, ended, what="resumed download finished")
    assert s["status"] == "done", s["message"]
    assert (ready.folder / "downloads" / "pause.bin").read_bytes() == data

    start(ready, "pause.bin", chunks=4, overwrite=True)  # another plan: fetched anew
    assert ready.post("/api/download/cancel", {"deletePartial": True}).status == 200
    s = wait_status(ready, ended, what="cancelled")
    assert s["status"] == "cancelled"
    # The file the earlier job finished is not this job's partial download:
    # a job deletes only what it wrote itself.
    assert (ready.folder / "downloads" / "pause.bin").read_bytes() == data
    assert not part_dir.exists()


def link_bytes_down(app):
    """Bytes each link's counters (its card) show as received."""
    links = app.get_json("/api/adapter")["aggregate"]["links"] or []
    return {l["name"]: l["bytesDown"] for l in links}


def test_the_cards_count_every_byte_and_a_cancel_charges_what_came(bed, ready):
    """The downloader's connections count on their links' cards as they move,
    and the usage of a cancelled download is what its links received."""
    data = bed.web.add_file("counted.bin", size=16 * MiB).read_bytes()
    seen_before, used_before = link_bytes_down(ready), used_bytes(ready)
    start(ready, "counted.bin", chunks=4)
    s = wait_status(ready, ended, what="counted download finished")
    assert s["status"] == "done", s["message"]
    assert (ready.folder / "downloads" / "counted.bin").read_bytes() == data
    sent = {}
    for r in bed.web.requests():
        if r.uri == "/counted.bin":
            sent[r.client] = sent.get(r.client, 0) + r.bytes_sent
    seen_after = link_bytes_down(ready)
    for name in ("wlan0", "eth0"):
        got = seen_after.get(name, 0) - seen_before.get(name, 0)
        body = sent.get(bed.link(name).pc_ip, 0)
        assert body > 0, sent
        # The bodies and, beside them, the answers' header lines only.
        assert body <= got <= body + 64 * 1024, (name, got, body)

    bed.web.add_file("cancelled.bin", size=16 * MiB)
    for name in ("wlan0", "eth0"):  # slow enough to cancel mid-way
        bed.rate_limit(name, 8000)
    try:
        start(ready, "cancelled.bin", chunks=4)
        wait_status(
            ready,
            lambda s: s["totalBytes"] > 2 * MiB or s["status"] != "running",
            what="2 MiB fetched",
        )
        used_before = used_bytes(ready)
        assert ready.post("/api/download/cancel", {"deletePartial": True}).status == 200
        s = wait_status(ready, ended, what="cancelled")
        assert s["status"] == "cancelled"
        on_disk = sum(c["bytes"] for c in s["chunks"])
        assert on_disk > 0, s["chunks"]
        # Every byte that arrived, also of the sections the cancel cut short.
        netbed.poll(
            lambda: sum(used_bytes(ready)[n] - used_before.get(n, 0) for n in ("wlan0", "eth0")),
            lambda n: n >= on_disk,
            timeout=30,
            what="the cancelled sections charged",
        )
    finally:
        for name in ("wlan0", "eth0"):
            bed.clear_rate_limit(name)


def test_a_download_killed_mid_way_comes_back_paused_and_resumes(bed, ready):
    size = 24 * MiB
    data = bed.web.add_file("killed.bin", size=size).read_bytes()
    kbit = 16000
    for name in ("wlan0", "eth0"):  # slow enough to be killed mid-way
        bed.rate_limit(name, kbit)
    start(ready, "killed.bin")
    wait_status(
        ready,
        lambda s: s["totalBytes"] > 4 * MiB or s["status"] != "running",
        what="a part of the file",
    )
    assert status(ready)["status"] == "running"
    ready.child.stop(signal.SIGKILL)
    # nginx logs a request once its connection is gone: all of them are
    # there when the log stops growing.
    seen = []

    def settled(gets):
        done = len(gets) >= 2 and len(gets) == len(seen)
        seen[:] = gets
        return done

    killed = netbed.poll(
        lambda: gets_of(bed, "killed.bin"),
        settled,
        timeout=30,
        interval=1.0,
        what="the killed requests logged",
    )
    ready.start()
    ready.wait_links(both_healthy, timeout=30, what="links healthy after the restart")
    s = status(ready)
    assert s["status"] == "paused", s
    assert s["url"] == f"http://{netbed.SERVER_IP}/killed.bin"
    assert 0 < s["totalBytes"] < size, s["totalBytes"]
    kept = s["totalBytes"]
    answer = ready.post("/api/download/resume")
    assert answer.status == 200, answer.text
    s = wait_status(ready, ended, timeout=180, what="resumed download finished")
    assert s["status"] == "done", s["message"]
    assert (ready.folder / "downloads" / "killed.bin").read_bytes() == data
    # No byte fetched twice: after the restart the server sends what was not
    # on disk yet. What was on the way when the program died is not counted:
    # the server's log counts what it handed to its sockets, and their
    # buffers grow as the kernel sees fit.
    resumed = gets_of(bed, "killed.bin")[len(killed) :]
    sent = sum(r.bytes_sent for r in resumed)
    assert size - kept <= sent <= size - kept + len(resumed) * 1024, (
        kept,
        sent,
        [(r.client, r.range, r.bytes_sent) for r in resumed],
    )


def queued_names(app):
    return [q["filename"] for q in app.get_json("/api/download/queue")["queue"]]


def test_the_queue_outlasts_a_restart_behind_the_download_it_interrupted(bed, ready):
    """What waits in the queue is there again after the program's end, behind
    the download that was running, which comes back paused; resuming it goes
    on through the queue in its order."""
    size = 24 * MiB
    first = bed.web.add_file("before-queue.bin", size=size).read_bytes()
    queued = {n: bed.web.add_file(n, size=2 * MiB).read_bytes() for n in ("q-one.bin", "q-two.bin")}
    for name in ("wlan0", "eth0"):  # slow enough to stop the program mid-way
        bed.rate_limit(name, 16000)
    try:
        start(ready, "before-queue.bin")
        for name in queued:
            answer = ready.post(
                "/api/download/queue",
                {"url": f"http://{netbed.SERVER_IP}/{name}", "chunks": 4, "maxBps": 8 * MiB},
            )
            assert answer.status == 200, answer.text
            assert "queued" in answer.json(), answer.text
        assert queued_names(ready) == list(queued)
        if status(ready)["status"] != "running":
            pytest.skip("the first download ended before the program could be stopped")
        assert ready.stop() == 0, ready.output()
        ready.start()
        ready.wait_links(both_healthy, timeout=30, what="links healthy after the restart")
        s = status(ready)
        assert s["status"] == "paused", s
        assert s["filename"] == "before-queue.bin"
        waiting = ready.get_json("/api/download/queue")["queue"]
        assert [q["filename"] for q in waiting] == list(queued)
        assert all(q["maxBps"] == 8 * MiB for q in waiting), waiting
    finally:
        for name in ("wlan0", "eth0"):
            bed.clear_rate_limit(name)
    answer = ready.post("/api/download/resume")
    assert answer.status == 200, answer.text
    netbed.poll(
        lambda: (status(ready), queued_names(ready)),
        lambda sq: sq[0]["filename"] == "q-two.bin" and ended(sq[0]) and not sq[1],
        timeout=180,
        what="the queue run through",
    )
    s = status(ready)
    assert s["status"] == "done", s["message"]
    downloads = ready.folder / "downloads"
    assert (downloads / "before-queue.bin").read_bytes() == first
    for name, data in queued.items():
        assert (downloads / name).read_bytes() == data, name
    # In their order: the second asked for nothing before the first had all.
    order = [r.uri for r in bed.web.requests() if r.uri in ("/q-one.bin", "/q-two.bin")]
    assert order == sorted(order, key=lambda u: u != "/q-one.bin"), order


def test_an_unreadable_queue_file_is_kept_aside_and_the_program_starts(ready):
    assert ready.stop() == 0, ready.output()
    path = ready.folder / "download-queue.json"
    path.write_text('{"queue": [ {"id": 1, "url": ')
    ready.start()
    assert ready.get_json("/api/download/queue")["queue"] == []
    aside = list(ready.folder.glob("download-queue.json.unreadable-*"))
    assert len(aside) == 1, aside
    assert aside[0].read_text() == '{"queue": [ {"id": 1, "url": '
    assert "download queue: " in ready.output() and aside[0].name in ready.output()
    aside[0].unlink()


def test_stable_survives_wlan0_going_down(bed, ready):
    bed.web.add_file("stable.bin", size=24 * MiB)
    data = (bed.web.docroot / "stable.bin").read_bytes()
    start(ready, "stable.bin", mode="stable")
    wait_status(
        ready, lambda s: s["totalBytes"] > 0 or s["status"] != "running", what="first bytes"
    )
    bed.link_down("wlan0")
    s = wait_status(ready, ended, timeout=240, what="stable download finished on eth0")
    assert s["status"] == "done", s["message"]
    assert (ready.folder / "downloads" / "stable.bin").read_bytes() == data


def test_increase_sections_while_running(bed, ready):
    # Up to 4 MiB the plan is the one section asked for; slow links keep it
    # running while it is split.
    data = bed.web.add_file("grow.bin", size=4 * MiB).read_bytes()
    for name in ("wlan0", "eth0"):
        bed.rate_limit(name, 4000)
    start(ready, "grow.bin", chunks=1)
    wait_status(
        ready, lambda s: s["status"] != "running" or s["totalBytes"] > 0, what="first bytes"
    )
    answer = ready.post("/api/download/increase")
    assert answer.status == 200, answer.text
    assert answer.json()["index"] == 1
    s = wait_status(ready, ended, what="split download finished")
    assert s["status"] == "done", s["message"]
    assert len(s["chunks"]) == 2
    assert (ready.folder / "downloads" / "grow.bin").read_bytes() == data


def test_duplicate_race_charges_what_each_link_received(bed, ready):
    size = 8 * MiB
    data = bed.web.add_file("race.bin", size=size).read_bytes()
    # A tenfold gap: wlan0 wins every race while eth0 is still mid-range,
    # so the loser's bytes are real traffic, charged to the loser's link.
    bed.rate_limit("wlan0", 80000)
    bed.rate_limit("eth0", 8000)
    before = used_bytes(ready)
    record = start(ready, "race.bin", mode="stable", duplicate=True, chunks=4)
    assert record["duplicate"] is True
    s = wait_status(ready, ended, what="duplicate download finished")
    assert s["status"] == "done", s["message"]
    assert (ready.folder / "downloads" / "race.bin").read_bytes() == data
    after = used_bytes(ready)
    added = {n: after[n] - before.get(n, 0.0) for n in ("wlan0", "eth0")}
    won = {
        n: sum(c["end"] - c["start"] + 1 for c in s["chunks"] if c["link"] == n)
        for n in ("wlan0", "eth0")
    }
    assert sum(won.values()) == size
    assert won["wlan0"] == size, s["chunks"]
    assert added["wlan0"] == pytest.approx(size, abs=64), added
    assert 0 < added["eth0"] < size, added

    # Every range was raced: nginx logs the loser's GET once it is cut off.
    want = {f"bytes={c['start']}-{c['end']}" for c in s["chunks"]}
    both = {bed.link("wlan0").pc_ip, bed.link("eth0").pc_ip}

    def raced():
        seen = {}
        for r in bed.web.requests():
            if r.uri == "/race.bin" and r.method == "GET":
                seen.setdefault(r.range, set()).add(r.client)
        return {rng: seen.get(rng, set()) for rng in want}

    netbed.poll(
        raced,
        lambda seen: all(c == both for c in seen.values()),
        timeout=30,
        what="every range requested on both links",
    )


def test_server_without_ranges_is_fetched_whole_on_one_link(bed, ready):
    # http.server answers without Accept-Ranges and ignores Range headers.
    root = bed.folder / "no-ranges"
    root.mkdir(exist_ok=True)
    data = netbed.pattern_bytes(3 * MiB + 5)
    (root / "whole.bin").write_bytes(data)
    server = bed.spawn(
        bed.inet,
        [
            sys.executable,
            "-m",
            "http.server",
            "--bind",
            netbed.SERVER_IP,
            "--directory",
            root,
            "8080",
        ],
        "no-ranges-server",
    )
    netbed.poll(
        lambda: bed.inet.can_connect(netbed.SERVER_IP, 8080),
        bool,
        timeout=10,
        what="http.server listening",
    )
    try:
        start(ready, "whole.bin", url=f"http://{netbed.SERVER_IP}:8080/whole.bin", chunks=8)
        s = wait_status(ready, ended, what="single-link download finished")
    finally:
        server.stop()
    assert s["status"] == "done", s["message"]
    assert s["rangeSupported"] is False
    assert not s["chunks"]
    assert s["size"] == s["totalBytes"] == len(data)
    assert (ready.folder / "downloads" / "whole.bin").read_bytes() == data
    gets = [line.split()[0] for line in server.stderr().splitlines() if '"GET /whole.bin ' in line]
    assert gets == [bed.link(s["singleLink"]).pc_ip], server.stderr()


def gets_of(bed, name):
    return [r for r in bed.web.requests() if r.uri == f"/{name}" and r.method == "GET"]


def range_start(r):
    return int(r.range.removeprefix("bytes=").split("-")[0])


def bytes_by_link(s):
    out = {}
    for c in s["chunks"]:
        out[c["link"]] = out.get(c["link"], 0) + c["end"] - c["start"] + 1
    return out


def test_uneven_links_the_fast_link_takes_over(bed, ready):
    size = 64 * MiB
    data = bed.web.add_file("uneven.bin", size=size).read_bytes()
    kbit = {"wlan0": 40000, "eth0": 4000}
    for link, rate in kbit.items():
        bed.rate_limit(link, rate)
    start(ready, "uneven.bin", chunks=8)
    s = wait_status(ready, ended, timeout=240, what="uneven download finished")
    assert s["status"] == "done", s["message"]
    assert (ready.folder / "downloads" / "uneven.bin").read_bytes() == data
    # Sections are split, never fetched again: every range starts elsewhere,
    # but for a request that ended before the PC read anything of it (a slow
    # machine's stalled start is retried from the same place). nginx counts
    # what it handed to its socket, so such a request still shows what the
    # path holds unread: the shaper's 200 ms queue and the socket buffers.
    unread = {
        bed.link(link).pc_ip: rate * 1000 // 8 // 5 + 256 * 1024 for link, rate in kbit.items()
    }
    gets = gets_of(bed, "uneven.bin")
    starts = [range_start(r) for r in gets]
    for at in {x for x in starts if starts.count(x) > 1}:
        earlier = [r for r in gets if range_start(r) == at][:-1]
        assert all(r.bytes_sent < unread[r.client] for r in earlier), (
            at,
            [(r.client, r.status, r.bytes_sent) for r in earlier],
        )
    assert len(s["chunks"]) > 16, s["chunks"]  # the plan's 16 and the taken-over tails
    assert [c["index"] for c in s["chunks"]] == list(range(len(s["chunks"])))
    carried = bytes_by_link(s)
    assert sum(carried.values()) == size
    assert carried.get("wlan0", 0) >= 0.75 * size, carried


@pytest.mark.parametrize("mode", ["stable", "spread"])
def test_a_blackholed_link_hands_its_sections_on(bed, ready, mode):
    name = f"hole-{mode}.bin"
    data = bed.web.add_file(name, size=24 * MiB).read_bytes()
    ready.wait_links(both_healthy, timeout=30, what="wlan0 healthy again")
    for link in ("wlan0", "eth0"):  # long enough to be cut mid-way
        bed.rate_limit(link, 16000)
    start(ready, name, mode=mode)
    wait_status(
        ready, lambda s: s["totalBytes"] > 2 * MiB or s["status"] != "running", what="first bytes"
    )
    bed.blackhole("wlan0")  # silent: no reset, no carrier change
    s = wait_status(ready, ended, timeout=180, what=f"{mode} download finished on eth0")
    assert s["status"] == "done", s["message"]
    assert (ready.folder / "downloads" / name).read_bytes() == data
    # What wlan0 had fetched stays: eth0 goes on after it.
    eth0 = bed.link("eth0").pc_ip
    plan = {c["start"] for c in s["chunks"]}
    resumed = [r for r in gets_of(bed, name) if r.client == eth0 and range_start(r) not in plan]
    assert resumed, [(r.client, r.range) for r in gets_of(bed, name)]


def test_a_link_that_stops_delivering_to_the_server_loses_its_sections(bed, ready):
    """A path fault the probe cannot see: wlan0's ISP drops the web server's
    HTTP answers, while its HTTPS (the probe's port) passes."""
    size = 32 * MiB
    data = bed.web.add_file("port-drop.bin", size=size).read_bytes()
    ready.wait_links(both_healthy, timeout=30, what="wlan0 healthy again")
    for link in ("wlan0", "eth0"):  # long enough to be cut mid-way
        bed.rate_limit(link, 16000)
    wlan0 = bed.link("wlan0").pc_ip
    start(ready, "port-drop.bin")
    wait_status(
        ready, lambda s: s["totalBytes"] > 4 * MiB or s["status"] != "running", what="first bytes"
    )
    drop = ["FORWARD", "-p", "tcp", "--sport", "80", "-j", "DROP"]
    isp = bed.isp("wlan0")
    isp.exec("iptables", "-w", "-I", *drop)
    try:
        before = [r for r in gets_of(bed, "port-drop.bin") if r.client == wlan0]
        s = wait_status(ready, ended, timeout=180, what="download finished on eth0")
        assert ready.links()["wlan0"]["healthy"], "the probe's port was dropped too"
    finally:
        isp.exec("iptables", "-w", "-D", *drop)
    assert s["status"] == "done", s["message"]
    assert (ready.folder / "downloads" / "port-drop.bin").read_bytes() == data
    # wlan0's bytes stopped with the fault: a section it names as its own it
    # finished before (nginx had logged the request that ended there).
    ended_before = {int(r.range.split("-")[1]) for r in before if r.status == 206}
    mine = [c for c in s["chunks"] if c["link"] == "wlan0"]
    assert all(c["end"] in ended_before for c in mine), (mine, [r.range for r in before])
    # And it was given no section after: the requests it logged since are
    # those it had open then (a few connections per link).
    seen = []

    def settled(gets):
        done = len(gets) == len(seen)
        seen[:] = gets
        return done

    after = netbed.poll(
        lambda: [r for r in gets_of(bed, "port-drop.bin") if r.client == wlan0],
        settled,
        timeout=30,
        interval=1.0,
        what="wlan0's requests logged",
    )
    opened = after[len(before) :]
    assert len(opened) <= 6, [(r.range, r.status, r.bytes_sent) for r in opened]


def test_a_start_whose_first_link_is_blackholed_goes_on_the_other(bed, ready):
    data = bed.web.add_file("first-gone.bin", size=4 * MiB).read_bytes()
    ready.wait_links(both_healthy, timeout=30, what="wlan0 healthy again")
    bed.blackhole("wlan0")  # still healthy in the last health pass
    start(ready, "first-gone.bin")
    s = wait_status(ready, ended, timeout=150, what="download over eth0 finished")
    assert s["status"] == "done", s["message"]
    assert (ready.folder / "downloads" / "first-gone.bin").read_bytes() == data
    assert {r.client for r in gets_of(bed, "first-gone.bin")} == {bed.link("eth0").pc_ip}


# A server with byte ranges and neither ETag nor Last-Modified, reading the
# file anew for every request, so that a file changed in place is served.
PLAIN_RANGE_SERVER = r"""
import http.server, os, sys

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_HEAD(self):
        self.answer(body=False)

    def do_GET(self):
        self.answer(body=True)

    def answer(self, body):
        path = os.path.join(sys.argv[3], self.path.lstrip("/"))
        with open(path, "rb") as f:
            data = f.read()
        rng = self.headers.get("Range", "")
        sys.stderr.write(f"{self.client_address[0]}\t{self.command}\t{rng}\n")
        status, part = 200, data
        if rng.startswith("bytes="):
            a, _, b = rng[6:].partition("-")
            a, b = int(a), min(int(b) if b else len(data) - 1, len(data) - 1)
            status, part = 206, data[a:b + 1]
        self.send_response(status)
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Length", str(len(part)))
        if status == 206:
            self.send_header("Content-Range", f"bytes {a}-{b}/{len(data)}")
        self.end_headers()
        if body:
            try:
                self.wfile.write(part)
            except (BrokenPipeError, ConnectionResetError):
                pass

    def log_message(self, *args):
        pass

http.server.ThreadingHTTPServer((sys.argv[1], int(sys.argv[2])), Handler).serve_forever()
"""


@pytest.mark.parametrize("validators", [True, False], ids=["validators", "no-validators"])
def test_a_file_changed_while_paused_is_never_joined_with_the_old(bed, ready, validators):
    size = 16 * MiB
    old = netbed.pattern_bytes(size)
    new = bytes(b ^ 0x5A for b in old)
    if validators:  # nginx: ETag and Last-Modified
        path = bed.web.add_file("changing.bin", old)
        url = f"http://{netbed.SERVER_IP}/changing.bin"
    else:
        root = bed.folder / "plain-ranges"
        root.mkdir(exist_ok=True)
        path = root / "changing.bin"
        path.write_bytes(old)
        script = bed.folder / "plain_range_server.py"
        script.write_text(PLAIN_RANGE_SERVER)
        server = bed.spawn(
            bed.inet, [sys.executable, script, netbed.SERVER_IP, "8081", root], "plain-range-server"
        )
        netbed.poll(
            lambda: bed.inet.can_connect(netbed.SERVER_IP, 8081),
            bool,
            timeout=10,
            what="plain range server listening",
        )
        url = f"http://{netbed.SERVER_IP}:8081/changing.bin"
    for link in ("wlan0", "eth0"):  # slow enough to pause mid-way
        bed.rate_limit(link, 8000)
    try:
        start(ready, "changing.bin", url=url)
        wait_status(
            ready, lambda s: s["totalBytes"] > MiB or s["status"] != "running", what="first bytes"
        )
        assert ready.post("/api/download/pause").status == 200
        paused = wait_status(ready, ended, what="paused run ended")
        if paused["status"] == "done":
            pytest.skip("the download finished before it could be paused")
        assert paused["status"] == "paused", paused["message"]
        path.write_bytes(new)  # in place, the same size
        st = path.stat()
        os.utime(path, (st.st_atime, st.st_mtime + 10))  # a validator of its own
        assert ready.post("/api/download/resume").status == 200
        s = wait_status(ready, ended, timeout=180, what="resumed download ended")
        if s["status"] == "failed":
            assert "the file changed on the server" in s["message"], s["message"]
            assert ready.post("/api/download/resume").status == 200
            s = wait_status(ready, ended, timeout=180, what="download of the new file ended")
    finally:
        if not validators:
            server.stop()
    assert s["status"] == "done", s["message"]
    assert (ready.folder / "downloads" / "changing.bin").read_bytes() == new
