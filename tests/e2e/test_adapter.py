"""The bonded adapter in the test-bed: programs in pc that know nothing of
Veltrano send through the virtual adapter, and their traffic leaves over the
links. Every check asserts which path carried the traffic."""

import hashlib
import os
import shutil
import signal
import socket
import threading
import time

import pytest

import netbed

MiB = 1 << 20
TUN_IP = "192.168.200.1"
UDP_PORT = 9000
SINK_PORT = 9001
LINKS = ("wlan0", "eth0")


def both_healthy(links):
    return set(LINKS) <= links.keys() and all(links[n]["healthy"] for n in LINKS)


@pytest.fixture(scope="module")
def ready(bed, veltrano, servers):
    veltrano.wait_links(both_healthy, timeout=25, what="wlan0 and eth0 healthy")
    wait_routed(bed)
    wait_balancing(bed, servers, veltrano)
    return veltrano


def wait_balancing(bed, servers, app):
    # The adapter follows the links' health on a tick of its own: until it
    # has seen both healthy, new conversations all take the first link.
    # (One destination's conversations keep to one link while persistence
    # is on: it is off for the look.)
    link_ips = {bed.link(n).pc_ip for n in LINKS}

    def senders():
        before = len(servers())
        udp_exchange(bed, 8)
        return {c for _, c, _ in servers()[before:]}

    seen = set()
    set_modes(app, balancePersistence=False)
    try:
        netbed.poll(
            senders,
            lambda s: seen.update(s) or seen >= link_ips,
            timeout=30,
            what="new conversations on both links",
        )
    finally:
        set_modes(app, balancePersistence=True)


def routes(bed):
    return bed.pc.ip("route").stdout


def wait_routed(bed, timeout=20):
    netbed.poll(
        lambda: routes(bed),
        lambda r: "0.0.0.0/1" in r and "128.0.0.0/1" in r,
        timeout=timeout,
        what="the /1 routes into the adapter",
    )


def fetch(bed, name, *args):
    """curl in pc as any program would: (local address, body)."""
    out = bed.folder / "fetched"
    r = bed.curl(
        f"http://{netbed.SERVER_IP}/{name}", "-o", out, "-w", "%{local_ip}", *args, timeout=30
    )
    assert r.returncode == 0, r.stderr
    return r.stdout.strip(), out.read_bytes()


def clients_of(bed, uri):
    return [r.client for r in bed.web.requests() if r.uri == uri]


def set_modes(app, **modes):
    assert app.post("/api/mode", modes).status == 200


@pytest.fixture(scope="module")
def servers(bed):
    """A UDP echo and a TCP sink in inet that note who sent what."""
    servers = netbed.Servers(bed.inet, UDP_PORT, SINK_PORT)
    yield servers.seen
    servers.close()


def udp_exchange(bed, size, replies=1, timeout=3.0):
    """One datagram from pc to the echo; the replies that came back."""

    def run():
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(timeout)
            s.connect((netbed.SERVER_IP, UDP_PORT))  # the source address is chosen here
            payload = os.urandom(size)
            s.send(payload)
            got = []
            try:
                while len(got) < replies:
                    got.append(s.recv(65536))
            except socket.timeout:
                pass
            return payload, got, s.getsockname()[0]

    return bed.pc.call(run)


def upload(bed, data):
    """Sends `data` to the sink from pc; the sink's answer line."""

    def run():
        with socket.create_connection((netbed.SERVER_IP, SINK_PORT), timeout=30) as s:
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)
            answer = b""
            while chunk := s.recv(4096):
                answer += chunk
            return answer.decode().split()

    return bed.pc.call(run)


def iptables_count(bed, chain_rule):
    """Packets a counting rule in pc's OUTPUT chain has seen."""
    out = bed.pc.exec("iptables", "-w", "-L", "OUTPUT", "-v", "-x", "-n").stdout
    for line in out.splitlines():
        if chain_rule in line:
            return int(line.split()[0])
    raise AssertionError(f"no counting rule {chain_rule!r} in\n{out}")


def test_traffic_goes_through_the_adapter_and_both_links(bed, ready):
    data = bed.web.add_file("tap.bin", size=3 * MiB).read_bytes()
    local, body = fetch(bed, "tap.bin")
    assert local == TUN_IP  # the program used the adapter, not a link
    assert body == data
    # Under balancing, successive connections are spread over both links
    # (to one destination only without persistence).
    set_modes(ready, balancePersistence=False)
    try:
        for _ in range(5):
            fetch(bed, "tap.bin")
    finally:
        set_modes(ready, balancePersistence=True)
    clients = clients_of(bed, "/tap.bin")
    assert set(clients) == {bed.link(n).pc_ip for n in LINKS}, clients


def test_without_balancing_the_primary_carries_and_failover_moves_new_ones(bed, ready):
    set_modes(ready, balance=False)
    try:
        before = len(clients_of(bed, "/primary.bin"))
        bed.web.add_file("primary.bin", size=64 * 1024)
        for _ in range(4):
            fetch(bed, "primary.bin")
        assert set(clients_of(bed, "/primary.bin")[before:]) == {bed.link("wlan0").pc_ip}

        bed.link_down("wlan0")

        def new_client():
            r = bed.curl(f"http://{netbed.SERVER_IP}/primary.bin", "-o", "/dev/null", timeout=5)
            return r.returncode == 0 and clients_of(bed, "/primary.bin")[-1]

        netbed.poll(
            new_client,
            lambda c: c == bed.link("eth0").pc_ip,
            timeout=40,
            what="new connections on eth0 after wlan0 went down",
        )
    finally:
        set_modes(ready, balance=True)


def wait_new_connections_on(bed, link, what):
    bed.web.add_file("probe.bin", size=1024)

    def new_client():
        r = bed.curl(f"http://{netbed.SERVER_IP}/probe.bin", "-o", "/dev/null", timeout=5)
        return r.returncode == 0 and clients_of(bed, "/probe.bin")[-1]

    netbed.poll(new_client, lambda c: c == bed.link(link).pc_ip, timeout=40, what=what)


def test_a_connection_moved_to_the_backup_survives_the_primary_coming_back(bed, ready):
    set_modes(ready, balance=False)
    try:
        bed.link_down("wlan0")
        wait_new_connections_on(bed, "eth0", "new connections on eth0 after wlan0 went down")
        sent = []

        def open_and_send():
            s = socket.create_connection((netbed.SERVER_IP, SINK_PORT), timeout=30)
            chunk = os.urandom(256 * 1024)
            s.sendall(chunk)
            sent.append(chunk)
            return s

        conn = bed.pc.call(open_and_send)
        try:
            bed.link_up("wlan0")
            wait_new_connections_on(bed, "wlan0", "new connections on wlan0 once it is back")

            def finish():
                chunk = os.urandom(256 * 1024)
                conn.sendall(chunk)
                sent.append(chunk)
                conn.shutdown(socket.SHUT_WR)
                answer = b""
                while part := conn.recv(4096):
                    answer += part
                return answer.decode().split()

            client, n, digest = bed.pc.call(finish)
        finally:
            conn.close()
        data = b"".join(sent)
        assert client == bed.link("eth0").pc_ip
        assert (int(n), digest) == (len(data), hashlib.sha256(data).hexdigest())
    finally:
        set_modes(ready, balance=True)


def attempts_through(bed, app, link, fault, seconds=30.0, every=0.05):
    """From fault() on, a TCP connection to the web server through the
    adapter every `every` s for `seconds`: (start, error or None) of each,
    and when the adapter was first seen to know `link` down, both in seconds
    from the fault."""

    def changes():
        return {(c["at"], c["text"]) for c in app.get_json("/api/adapter").get("linkChanges") or []}

    before = changes()
    noted = []
    done = threading.Event()

    def watch(t0):
        while not done.is_set() and not noted:
            if any(text.startswith(f"Link {link} down") for _, text in changes() - before):
                noted.append(time.monotonic() - t0)
            done.wait(0.1)

    def run():
        results = []
        lock = threading.Lock()

        def attempt(start):
            try:
                with socket.create_connection((netbed.SERVER_IP, 80), timeout=2):
                    error = None
            except OSError as e:
                error = repr(e)
            with lock:
                results.append((start, error))

        threads = []
        t0 = time.monotonic()
        watcher = threading.Thread(target=watch, args=(t0,), daemon=True)
        watcher.start()
        fault()
        while time.monotonic() - t0 < seconds:
            t = threading.Thread(target=attempt, args=(time.monotonic() - t0,), daemon=True)
            t.start()
            threads.append(t)
            time.sleep(every)
        for t in threads:
            t.join(5)
        done.set()
        watcher.join(5)
        return sorted(results)

    results = bed.pc.call(run)
    return results, noted[0] if noted else None


@pytest.mark.parametrize("balance", [True, False], ids=["balance", "primary only"])
@pytest.mark.parametrize(
    "fault", ["blackhole", "carrier", "blackhole, then a probe of the other fails"]
)
def test_after_a_failover_no_new_connection_fails(bed, ready, fault, balance):
    set_modes(ready, balance=balance)
    # The health probes of the link left (HTTPS to the server), not the
    # connections under test (HTTP), dropped for a while at its ISP.
    drop = ["FORWARD", "-p", "tcp", "--dport", "443", "-j", "DROP"]
    timers = []
    try:
        # The link that new connections to the server take (under balance
        # they keep to one while the destination has recent ones) fails.
        bed.web.add_file("probe.bin", size=1024)
        fetch(bed, "probe.bin")
        link = next(n for n in LINKS if bed.link(n).pc_ip == clients_of(bed, "/probe.bin")[-1])
        other = bed.isp(next(n for n in LINKS if n != link))

        def then_a_probe_fails():
            # Long after the failover, one probe of the link that carries
            # everything fails, as one may on a loaded link.
            bed.blackhole(link)
            timers.extend(
                [
                    threading.Timer(8, lambda: other.exec("iptables", "-w", "-I", *drop)),
                    threading.Timer(13, lambda: other.exec("iptables", "-w", "-D", *drop)),
                ]
            )
            for t in timers:
                t.start()

        faults = {
            "blackhole": lambda: bed.blackhole(link),
            "carrier": lambda: bed.link_down(link, where="isp"),
            "blackhole, then a probe of the other fails": then_a_probe_fails,
        }
        results, known = attempts_through(bed, ready, link, faults[fault])
    finally:
        for t in timers:
            t.join()
        set_modes(ready, balance=True)
    assert known is not None, f"the adapter never noted {link} down"
    assert len(results) > 400
    # Once the adapter knows the link is down, every new connection takes
    # the other one, for as long as the fault lasts: every failure counts,
    # not only until the first success.
    failed = [(round(start, 2), error) for start, error in results if error]
    late = [(start, error) for start, error in failed if start >= known + 0.25]
    assert late == [], (
        f"{len(late)} of {len(results)} attempts failed after the adapter knew "
        f"{link} down at {known:.2f} s: {late}"
    )


STREAM_PORT = 9002
STREAM_PORT = 9002


@pytest.fixture(scope="module")
def streamer(bed):
    """A server in inet that sends to each client until the connection ends;
    the client addresses in the order they came."""
    peers = []

    def bound():
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((netbed.SERVER_IP, STREAM_PORT))
        s.listen(8)
        return s

    listener = bed.inet.call(bound)

    def send(conn):
        chunk = os.urandom(16 * 1024)
        with conn:
            try:
                while True:
                    conn.sendall(chunk)
                    time.sleep(0.01)
            except OSError:
                pass

    def serve():
        while True:
            try:
                conn, peer = listener.accept()
            except OSError:
                return
            peers.append(peer[0])
            threading.Thread(target=send, args=(conn,), daemon=True).start()

    threading.Thread(target=serve, daemon=True).start()
    yield peers
    try:
        listener.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    listener.close()


@pytest.mark.parametrize("fault", ["blackhole", "carrier"])
def test_a_download_on_a_link_that_fails_is_reset_instead_of_hanging(bed, ready, streamer, fault):
    def connect():
        s = socket.create_connection((netbed.SERVER_IP, STREAM_PORT), timeout=10)
        got = 0
        while got < 64 * 1024:
            got += len(s.recv(65536))
        return s

    conn = bed.pc.call(connect)
    try:
        assert conn.getsockname()[0] == TUN_IP
        link = next(n for n in LINKS if bed.link(n).pc_ip == streamer[-1])
        if fault == "blackhole":
            bed.blackhole(link)
        else:
            bed.link_down(link)

        def receive_until_the_end():
            # Far longer than the link's failure takes to be noticed: only a
            # connection left hanging runs into it.
            conn.settimeout(60)
            try:
                while conn.recv(65536):
                    pass
                return "end of stream"
            except ConnectionResetError:
                return "reset"
            except socket.timeout:
                return "still waiting after 60 s"

        assert bed.pc.call(receive_until_the_end) in {"reset", "end of stream"}
    finally:
        conn.close()


@pytest.mark.parametrize("interface,link", [("wlan0", "wlan0"), ("host!10.2.0.2", "eth0")])
def test_a_socket_bound_to_a_link_bypasses_the_adapter(bed, ready, interface, link):
    # Bound by device, or by the address alone (then the source rule routes it).
    bed.web.add_file("bound.bin", size=256 * 1024)
    src = bed.link(link).pc_ip
    bed.pc.exec("iptables", "-w", "-I", "OUTPUT", "-o", "Veltrano", "-s", src)
    try:
        local, _ = fetch(bed, "bound.bin", "--interface", interface)
        assert local == src
        assert clients_of(bed, "/bound.bin")[-1] == src
        assert iptables_count(bed, src) == 0  # nothing of it entered the adapter
    finally:
        bed.pc.exec("iptables", "-w", "-D", "OUTPUT", "-o", "Veltrano", "-s", src)


@pytest.mark.parametrize("size", [1, 1400, 1500 - 28])
def test_udp_through_the_relay(bed, ready, servers, size):
    payload, replies, local = udp_exchange(bed, size)
    assert local == TUN_IP
    assert replies == [payload]
    assert servers()[-1][1] in {bed.link(n).pc_ip for n in LINKS}


@pytest.mark.skipif(shutil.which("ping") is None, reason="ping is not installed")
@pytest.mark.parametrize("size", [1, 1400, 1500 - 28])
def test_icmp_echo_through_the_relay(bed, ready, size):
    # The echo leaves from the adapter's address, which inet cannot reach:
    # a reply proves the relay translated both ways.
    r = bed.pc.exec("ping", "-n", "-c", "2", "-W", "3", "-s", size, netbed.SERVER_IP, check=False)
    assert r.returncode == 0, r.stdout + r.stderr
    assert f"from {netbed.SERVER_IP}" in r.stdout


def test_force_stable_duplicates_on_the_other_link(bed, ready, servers):
    wait_balancing(bed, servers, ready)  # both links in the adapter's view again
    set_modes(ready, forceStable=True)
    try:
        before = len(servers())
        payload, replies, _ = udp_exchange(bed, 200, replies=2)
        senders = {c for proto, c, n in servers()[before:] if proto == "udp" and n == 200}
        assert senders == {bed.link(n).pc_ip for n in LINKS}
        assert replies == [payload]  # the echo answered both copies; one got through
        # TCP too: the server sees two connections, the client one.
        data = bed.web.add_file("stable.bin", size=2 * MiB).read_bytes()
        before = len(clients_of(bed, "/stable.bin"))
        assert fetch(bed, "stable.bin")[1] == data
        assert clients_of(bed, "/stable.bin")[before:]  # logged by the connection that served
    finally:
        set_modes(ready, forceStable=False)


def test_no_reset_leaves_pc_during_a_transfer(bed, ready):
    rules = [
        ["-o", n, "-p", "tcp", "--sport", "80", "--tcp-flags", "RST", "RST"] for n in LINKS
    ] + [["-o", n, "-p", "tcp", "--dport", "80", "--tcp-flags", "RST", "RST"] for n in LINKS]
    for r in rules:
        bed.pc.exec("iptables", "-w", "-I", "OUTPUT", *r)
    try:
        data = bed.web.add_file("norst.bin", size=16 * MiB).read_bytes()
        for _ in range(2):
            assert fetch(bed, "norst.bin")[1] == data
        out = bed.pc.exec("iptables", "-w", "-L", "OUTPUT", "-v", "-x", "-n").stdout
        resets = sum(int(l.split()[0]) for l in out.splitlines() if "flags:0x04/0x04" in l)
        assert resets == 0, out
    finally:
        for r in rules:
            bed.pc.exec("iptables", "-w", "-D", "OUTPUT", *r)


def test_status_counts_a_download_running_through_the_relay(bed, ready):
    before = ready.get_json("/api/adapter")
    assert before["running"] is True
    assert len(before["tapWriteHist"]) == 6
    data = bed.web.add_file("status.bin", size=24 * MiB).read_bytes()
    got = {}

    def download():
        got["result"] = fetch(bed, "status.bin", "--limit-rate", "4M")

    t = threading.Thread(target=download)
    t.start()
    try:
        # While the transfer runs, its conversation is in the NAT table and
        # the registry, and the counters move both ways.
        during = netbed.poll(
            lambda: ready.get_json("/api/adapter"),
            lambda s: s["ptNatSize"] > 0
            and s["flowCount"] > 0
            and s["ptForwardedBack"] > before["ptForwardedBack"]
            and s["ptForwardedOut"] > before["ptForwardedOut"],
            timeout=20,
            what="the running download in the status",
        )
        assert any(f["remoteAddr"].startswith(netbed.SERVER_IP) for f in during["flows"]), during[
            "flows"
        ]
    finally:
        t.join(timeout=60)
    local, body = got["result"]
    assert local == TUN_IP and body == data
    after = ready.get_json("/api/adapter")
    assert after["ptBytesBack"] - before["ptBytesBack"] >= len(data)
    assert after["ptBytesOut"] > before["ptBytesOut"]
    assert after["tapFramesRead"] > before["tapFramesRead"]
    assert after["tapFramesWritten"] - before["tapFramesWritten"] > 0
    assert after["tapWriteCount"] > before["tapWriteCount"]
    assert sum(after["tapWriteHist"]) > sum(before["tapWriteHist"])
    assert after["readPackets"] > before["readPackets"]
    assert after["divertOpens"] >= 1 and "lastDivertOpenAt" in after
    assert after["linkChanges"], after
    assert {
        "startedAt",
        "healthCheckedAt",
        "ptFirstForwardedAt",
        "ptLink",
        "tapMAC",
    } <= after.keys()
    # The download's handshake was timed and classified.
    classified = lambda s: s["hsPrompt"] + s["hsSlow"] + s["hsLate"]
    assert classified(after) > classified(before)
    assert any(h["remoteIP"] == netbed.SERVER_IP for h in after.get("hsTimings", [])), after.get(
        "hsTimings"
    )


DIAG_SECTIONS = [
    "Adapter",
    "Pass-through",
    "Reply delivery timing",
    "Retained packets",
    "Links",
    "Link changes",
    "Flows",
    "IPv4 vs IPv6",
    "Handshake events",
    "Flow timelines",
    "Drops",
]


def diag_sections(text):
    """The log's sections as title -> lines (empty lines left out)."""
    out, title = {}, None
    for line in text.splitlines():
        if line.startswith("=== ") and line.endswith(" ==="):
            title = line[4:-4]
            out[title] = []
        elif title is not None and line:
            out[title].append(line)
    return out


def test_diag_log_of_a_running_relay_counts_what_went_through_it(bed, ready):
    data = bed.web.add_file("diag.bin", size=2 * MiB).read_bytes()
    assert fetch(bed, "diag.bin")[1] == data
    answer = ready.get("/api/diag/log")
    assert answer.status == 200
    assert answer.headers.get("Content-Type") == "text/plain; charset=utf-8"
    text = answer.text
    lines = text.splitlines()
    assert lines[:2] == ["Veltrano diagnostic log", "Version: v39"]
    assert lines[3] == "Adapter: ON"
    sections = diag_sections(text)
    assert list(sections) == DIAG_SECTIONS
    status = ready.get_json("/api/adapter")
    pt = sections["Pass-through"]
    assert pt[0].startswith("Relaying via: " + status["ptLink"] + " (")
    out = next(l for l in pt if l.startswith("Forwarded out: "))
    assert int(out.split()[2]) > 0
    back = next(l for l in pt if l.startswith("Forwarded back: "))
    assert int(back.split()[2]) > 0
    assert any(l.startswith("Startup: first health check completed ") for l in pt)
    assert any(l.startswith("TAP: ") for l in pt)
    links = sections["Links"]
    for name in LINKS:
        assert any(l.startswith(name + " " + bed.link(name).pc_ip + " up — ") for l in links), links
    assert any(l.startswith("  wlan0: ") or l.startswith("  eth0: ") for l in links), links
    assert sections["Link changes"][0] != "(no link changes recorded yet)"
    live = int(sections["Flows"][0].split(": ")[1])
    assert live >= 0
    assert sections["Flows"][1].startswith("established: ")
    timing = sections["Reply delivery timing"]
    assert any(l.startswith("  - ") and netbed.SERVER_IP in l for l in timing), timing
    assert int(sections["IPv4 vs IPv6"][0].split(": ")[1]) > 0
    # The download's own handshake is among those counted and drawn.
    events = dict(l.split(": ", 1) for l in sections["Handshake events"][1:6])
    assert int(events["syn"]) > 0 and int(events["ack"]) > 0, sections["Handshake events"]
    assert any(netbed.SERVER_IP in l for l in sections["Flow timelines"]), sections[
        "Flow timelines"
    ]


def test_a_forced_reinitialisation_keeps_a_running_transfer_whole(bed, ready):
    data = bed.web.add_file("reinit.bin", size=16 * MiB).read_bytes()
    before = ready.get_json("/api/adapter")
    got = {}

    def download():
        got["result"] = fetch(bed, "reinit.bin", "--limit-rate", "4M")

    t = threading.Thread(target=download)
    t.start()
    try:
        netbed.poll(
            lambda: ready.get_json("/api/adapter"),
            lambda s: s["ptForwardedBack"] > before["ptForwardedBack"] + 200,
            timeout=20,
            what="the download under way",
        )
        assert ready.post("/api/adapter/reinit").status == 200
    finally:
        t.join(timeout=60)
    local, body = got["result"]
    assert local == TUN_IP
    assert hashlib.sha256(body).hexdigest() == hashlib.sha256(data).hexdigest()
    after = ready.get_json("/api/adapter")
    assert after["running"] is True
    assert after["watchdogReinitCount"] == before.get("watchdogReinitCount", 0) + 1
    assert after["watchdogLastReason"] == "requested"
    assert after["divertOpens"] > before["divertOpens"]


def restart_adapter(app):
    assert app.post("/api/adapter/stop").status == 200
    answer = app.post("/api/adapter/start")
    assert answer.status == 200, answer.text


def set_mtu(bed, mtu):
    for name in LINKS:
        bed.pc.ip("link", "set", "dev", name, "mtu", mtu)
        bed.isp(name).ip("link", "set", "dev", "pc", "mtu", mtu)


def test_uploads_through_links_with_a_smaller_mtu(bed, ready, servers):
    set_mtu(bed, 1400)
    try:
        restart_adapter(ready)
        wait_routed(bed)
        assert "mtu 1400" in bed.pc.ip("link", "show", "dev", "Veltrano").stdout
        data = os.urandom(4 * MiB)
        client, n, digest = netbed.poll(
            lambda: upload(bed, data),
            lambda a: len(a) == 3,
            timeout=20,
            what="an upload through the adapter",
        )
        assert client in {bed.link(l).pc_ip for l in LINKS}
        assert (int(n), digest) == (len(data), hashlib.sha256(data).hexdigest())
    finally:
        set_mtu(bed, 1500)
        restart_adapter(ready)
        wait_routed(bed)


def renumber(bed, name, old, new):
    # As a new DHCP lease would: the new address first, then the old one
    # goes and the new one takes its place (routes and all).
    bed.pc.exec("sysctl", "-q", "-w", f"net.ipv4.conf.{name}.promote_secondaries=1")
    bed.pc.ip("addr", "add", f"{new}/24", "dev", name)
    bed.pc.ip("addr", "del", f"{old}/24", "dev", name)


def source_rules(bed):
    return bed.pc.ip("rule").stdout


def test_a_link_given_a_new_address_gets_its_source_rule(bed, ready):
    bed.web.add_file("renumbered.bin", size=64 * 1024)
    old, new = bed.link("eth0").pc_ip, "10.2.0.7"
    renumber(bed, "eth0", old, new)
    try:
        netbed.poll(
            lambda: source_rules(bed),
            lambda r: f"from {new} lookup" in r and f"from {old} " not in r,
            timeout=20,
            what=f"the source rule following eth0 to {new}",
        )
        local, _ = fetch(bed, "renumbered.bin", "--interface", f"host!{new}")
        assert local == new
        assert clients_of(bed, "/renumbered.bin")[-1] == new
    finally:
        renumber(bed, "eth0", new, old)
        netbed.poll(
            lambda: source_rules(bed),
            lambda r: f"from {old} lookup" in r and f"from {new} " not in r,
            timeout=20,
            what=f"the source rule back on {old}",
        )


def source_table(bed, ip):
    for line in source_rules(bed).splitlines():
        parts = line.split()
        if "from" in parts and parts[parts.index("from") + 1] == ip and "lookup" in parts:
            return bed.pc.ip("route", "show", "table", parts[parts.index("lookup") + 1]).stdout
    return None


def test_a_link_switched_off_and_on_gets_its_source_routes_back(bed, ready):
    ip = bed.link("eth0").pc_ip
    assert "default via" in source_table(bed, ip)
    bed.link_down("eth0", where="pc")  # the kernel takes its routes from every table
    netbed.poll(
        lambda: source_table(bed, ip),
        lambda t: t is not None and "default" not in t,
        timeout=10,
        what="eth0's source table emptied by the kernel",
    )
    # The adapter has seen it down once its capture leaves eth0 out.
    netbed.poll(
        lambda: bed.pc.exec("iptables", "-w", "-t", "mangle", "-S").stdout,
        lambda rules: "VELTRANO" in rules and "-i eth0" not in rules,
        timeout=30,
        what="the adapter's capture without eth0",
    )
    bed.link_up("eth0")
    netbed.poll(
        lambda: source_table(bed, ip),
        lambda t: t is not None and "default via" in t,
        timeout=40,
        what="eth0's source table filled again",
    )


def test_a_second_instance_cannot_remove_the_adapter_of_the_first(bed, ready):
    wait_routed(bed)
    second = netbed.Veltrano(bed, netbed.veltrano_binary(), bed.folder / "second", port=8766)
    bed.on_close(second.stop)
    second.start()
    try:
        answer = second.post("/api/adapter/remove")
        assert answer.status == 409, answer.text
        assert "another running Veltrano" in answer.text
        assert bed.pc.ip("link", "show", "dev", "Veltrano", check=False).returncode == 0
        assert "0.0.0.0/1" in routes(bed) and "128.0.0.0/1" in routes(bed)
        bed.web.add_file("still.bin", size=64 * 1024)
        assert fetch(bed, "still.bin")[0] == TUN_IP  # the first one's adapter still carries
    finally:
        second.stop()


def leftovers(bed):
    """What the adapter adds to pc's configuration, as text."""
    rules = [l for l in bed.pc.ip("rule").stdout.splitlines() if l.startswith("105")]
    route_lines = [l for l in routes(bed).splitlines() if "Veltrano" in l]
    saved = bed.pc.exec("iptables-save").stdout
    chains = [l for l in saved.splitlines() if "VELTRANO" in l or "veltrano" in l]
    return rules + route_lines + chains


def test_stop_removes_what_start_added_and_start_brings_it_back(bed, ready):
    assert leftovers(bed)
    assert ready.post("/api/adapter/stop").status == 200
    assert leftovers(bed) == []
    assert (ready.folder / "adapter.json").read_text() == '{\n  "enabled": false\n}'
    assert ready.post("/api/adapter/stop").json() == {"ok": True}  # stopping again is fine
    local, _ = fetch(bed, "tap.bin")
    assert local != TUN_IP  # the PC routes by itself again
    assert ready.post("/api/adapter/start").status == 200
    assert (ready.folder / "adapter.json").read_text() == '{\n  "enabled": true\n}'
    again = ready.post("/api/adapter/start")
    assert (again.status, again.text.strip()) == (409, "the adapter is already running")
    wait_routed(bed)
    assert fetch(bed, "tap.bin")[0] == TUN_IP


def test_cleanup_after_a_crash_restores_the_routing(bed, ready):
    wait_routed(bed)
    ready.child.stop(signal.SIGKILL)
    assert leftovers(bed)  # the device went with the process, its rules did not
    exe = ready.folder / "veltrano"
    r = bed.pc.exec(exe, "-adapter-cleanup", check=False)
    assert r.returncode == 0, r.stdout + r.stderr
    assert leftovers(bed) == []
    local, _ = fetch(bed, "tap.bin")
    assert local == bed.link("wlan0").pc_ip  # the default route again
