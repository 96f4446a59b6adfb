"""The bonded adapter as a user lives with it for a week: calls and games
behind it, a Wi-Fi link that blinks, the adapter switched off and on,
datagrams whose pieces come in any order, force-stable copies, sites that tie
a session to the client's address. Each check is one the kernel alone passes."""

import os
import socket
import struct
import time

import pytest

import netbed

LINKS = ("wlan0", "eth0")
SECOND_IP = "203.0.113.11"
WHO_PORTS = range(9300, 9310)
ECHO_PORT = 9320
TALK_PORT = 9321
TUN_IP = "192.168.200.1"


def both_healthy(links):
    return set(LINKS) <= links.keys() and all(links[n]["healthy"] for n in LINKS)


@pytest.fixture(scope="module")
def bed(bed_available, bed_links):
    """A bed whose internet has a server with two addresses."""
    with netbed.NetBed(links=bed_links, server_ips=(netbed.SERVER_IP, SECOND_IP)) as b:
        b.start()
        b.start_web_server()
        yield b


@pytest.fixture(scope="module")
def servers(bed):
    """On both server addresses, UDP servers that answer with the address and
    port they saw the datagram come from; a UDP echo; a TCP echo."""
    socks = []
    for ip in (netbed.SERVER_IP, SECOND_IP):
        for port in WHO_PORTS:
            s = bed.inet.call(netbed.bound_socket, socket.SOCK_DGRAM, ip, port)
            netbed.serve_datagrams(s, lambda data, peer: f"{peer[0]}:{peer[1]}".encode())
            socks.append(s)
    echo = bed.inet.call(netbed.bound_socket, socket.SOCK_DGRAM, netbed.SERVER_IP, ECHO_PORT)
    netbed.serve_datagrams(echo, lambda data, peer: data)
    socks.append(echo)
    talker = bed.inet.call(netbed.bound_socket, socket.SOCK_STREAM, netbed.SERVER_IP, TALK_PORT)
    talker.listen(64)
    netbed.echo_connections(talker)
    socks.append(talker)
    yield
    for s in socks:
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        s.close()


@pytest.fixture(scope="module")
def ready(bed, veltrano, servers):
    veltrano.wait_links(both_healthy, timeout=25, what="wlan0 and eth0 healthy")
    wait_routed(bed)
    return veltrano


def wait_routed(bed):
    netbed.poll(
        lambda: bed.pc.ip("route").stdout,
        lambda r: "0.0.0.0/1" in r and "128.0.0.0/1" in r,
        timeout=20,
        what="the /1 routes into the adapter",
    )


def set_modes(app, **modes):
    assert app.post("/api/mode", modes).status == 200


def wait_both_links_taken(bed, app):
    """Until the adapter has seen both links healthy, everything takes one."""
    link_ips = {bed.link(n).pc_ip for n in LINKS}
    seen = set()

    def sources():
        for port in WHO_PORTS:  # a new socket each time
            got = mapping_seen_by_peers(bed, [(netbed.SERVER_IP, port)])
            seen.update(a for answers in got.values() for a, _ in answers)
        return seen

    set_modes(app, balancePersistence=False)
    try:
        netbed.poll(sources, lambda s: s >= link_ips, timeout=30, what="new sockets on both links")
    finally:
        set_modes(app, balancePersistence=True)


def mapping_seen_by_peers(bed, peers):
    """One UDP socket in pc talks to every peer; what each said it saw:
    peer -> set of (address, port). Under force-stable a peer answers each
    copy, and each answer is a datagram of its own."""

    def run():
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(3)
            seen = {}

            def take(data, frm):
                address, port = data.decode().split(":")
                seen.setdefault(frm, set()).add((address, int(port)))

            for peer in peers:
                for _ in range(3):
                    s.sendto(b"who am I", peer)
                    try:
                        while True:
                            data, frm = s.recvfrom(100)
                            take(data, frm)
                            if frm == peer:
                                break
                    except socket.timeout:
                        continue
                    break
            s.settimeout(0.5)
            try:
                while True:
                    take(*s.recvfrom(100))
            except socket.timeout:
                pass
            return seen

    return bed.pc.call(run)


PEERS = [(ip, port) for ip in (netbed.SERVER_IP, SECOND_IP) for port in WHO_PORTS]


@pytest.mark.parametrize(
    "modes",
    [{"balancePersistence": False}, {"forceStable": True}, {"balance": False}],
    ids=["balance", "force-stable", "balance off"],
)
def test_one_socket_shows_every_peer_one_address_and_port(bed, ready, modes):
    wait_both_links_taken(bed, ready)
    set_modes(ready, **modes)
    try:
        for _ in range(3):
            seen = mapping_seen_by_peers(bed, PEERS)
            assert len(seen) == len(PEERS), seen
            answers = set().union(*seen.values())
            if modes.get("forceStable"):
                # A copy on each link: the port is the same on both.
                assert len({port for _, port in answers}) == 1, seen
            else:
                assert len(answers) == 1, seen
    finally:
        set_modes(ready, forceStable=False, balance=True, balancePersistence=True)


def open_talks(bed, n):
    def run():
        conns = []
        for _ in range(n):
            c = socket.create_connection((netbed.SERVER_IP, TALK_PORT), timeout=10)
            c.sendall(b"hello\n")
            assert c.recv(100) == b"hello\n"
            conns.append(c)
        return conns

    return bed.pc.call(run)


def exchange(conns, timeout):
    """One line on each connection: what became of each ("ok", "reset",
    "closed", "timeout")."""
    out = []
    for c in conns:
        c.settimeout(timeout)
        try:
            c.sendall(b"still there?\n")
            got = b""
            while not got.endswith(b"\n"):
                part = c.recv(100)
                if not part:
                    out.append("closed")
                    break
                got += part
            else:
                out.append("ok")
        except (ConnectionResetError, BrokenPipeError):
            out.append("reset")
        except socket.timeout:
            out.append("timeout")
        except OSError as e:
            out.append(repr(e))
    return out


def link_of_talks(bed, ready):
    """The link the talks' conversations leave from (one destination: one link)."""
    status = ready.get_json("/api/adapter")
    for f in status.get("flows") or []:
        if f["remoteAddr"] == f"{netbed.SERVER_IP}:{TALK_PORT}" and f.get("link"):
            return f["link"]
    raise AssertionError(f"no flow to the talk server in {status.get('flows')}")


def test_a_blinking_link_resets_nothing_and_a_gone_one_hangs_nothing(bed, ready):
    conns = open_talks(bed, 20)
    try:
        link = link_of_talks(bed, ready)
        isp = bed.isp(link)
        # Down and up every 2 s, for half a minute.
        for _ in range(15):
            isp.ip("link", "set", "pc", "down")
            time.sleep(1)
            isp.ip("link", "set", "pc", "up")
            time.sleep(1)
        bed.link_up(link)
        assert exchange(conns, timeout=30) == ["ok"] * len(conns)

        # Then gone for good: every connection hears of it, none waits on.
        bed.link_down(link)
        results = exchange(conns, timeout=60)
        assert all(r in ("reset", "closed") for r in results), results
    finally:
        for c in conns:
            c.close()


def test_switching_the_adapter_off_and_on_leaves_no_connection_hanging(bed, ready):
    conns = open_talks(bed, 4)
    try:
        assert ready.post("/api/adapter/stop").status == 200
        time.sleep(1)
        assert ready.post("/api/adapter/start").status == 200
        wait_routed(bed)
        results = exchange(conns, timeout=60)
        assert all(r in ("reset", "closed") for r in results), results
    finally:
        for c in conns:
            c.close()

    def reconnects():
        try:
            for c in open_talks(bed, 1):
                c.close()
            return True
        except OSError:
            return False

    netbed.poll(reconnects, bool, timeout=20, what="a new connection after the restart")


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def udp_pieces(src, sport, dst, dport, payload, ident, piece=1480):
    """The IPv4 fragments of a UDP datagram, checksums right, in order."""
    length = 8 + len(payload)
    pseudo = socket.inet_aton(src) + socket.inet_aton(dst) + struct.pack("!BBH", 0, 17, length)
    header = struct.pack("!HHHH", sport, dport, length, 0)
    sum_ = checksum(pseudo + header + payload) or 0xFFFF
    body = struct.pack("!HHHH", sport, dport, length, sum_) + payload
    out = []
    for at in range(0, len(body), piece):
        chunk = body[at : at + piece]
        more = 0x2000 if at + piece < len(body) else 0
        ip = struct.pack(
            "!BBHHHBBH4s4s",
            0x45,
            0,
            20 + len(chunk),
            ident,
            more | at // 8,
            64,
            17,
            0,
            socket.inet_aton(src),
            socket.inet_aton(dst),
        )
        ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
        out.append(ip + chunk)
    return out


def send_raw(packets, dst):
    with socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW) as r:
        for p in packets:
            r.sendto(p, (dst, 0))


ORDERS = {"in order": [0, 1, 2], "last first": [2, 0, 1], "reversed": [2, 1, 0]}


@pytest.mark.parametrize("order", ORDERS.values(), ids=ORDERS.keys())
def test_pieces_in_any_order_go_out_through_the_relay(bed, ready, order):
    payload = os.urandom(3000)

    def run():
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind((TUN_IP, 0))
            s.settimeout(3)
            port = s.getsockname()[1]
            for attempt in range(3):
                pieces = udp_pieces(
                    TUN_IP, port, netbed.SERVER_IP, ECHO_PORT, payload, 0x4000 + attempt
                )
                send_raw([pieces[i] for i in order], netbed.SERVER_IP)
                try:
                    return s.recv(65536) == payload
                except socket.timeout:
                    continue
            return False

    assert bed.pc.call(run)


@pytest.mark.parametrize("order", ORDERS.values(), ids=ORDERS.keys())
def test_pieces_in_any_order_come_in_through_the_relay(bed, ready, order):
    payload = os.urandom(3000)
    sock = bed.pc.call(lambda: socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
    try:
        sock.settimeout(3)
        who = (netbed.SERVER_IP, WHO_PORTS[0])
        sock.sendto(b"who am I", who)
        address, port = sock.recv(100).decode().split(":")
        got = None
        for attempt in range(3):
            pieces = udp_pieces(who[0], who[1], address, int(port), payload, 0x5000 + attempt)
            bed.inet.call(send_raw, [pieces[i] for i in order], address)
            try:
                got = sock.recv(65536)
                break
            except socket.timeout:
                continue
        assert got == payload
    finally:
        sock.close()


def test_force_stable_delivers_each_reply_once_when_a_link_trails(bed, ready):
    slow = "eth0"
    r = bed.isp(slow).exec(
        "tc", "qdisc", "replace", "dev", "pc", "root", "netem", "delay", "80ms", check=False
    )
    if r.returncode != 0:
        pytest.skip(f"no netem here: {r.stderr.strip()}")
    set_modes(ready, forceStable=True)
    try:

        def run():
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.settimeout(2)
                s.connect((netbed.SERVER_IP, ECHO_PORT))
                for i in range(300):
                    s.send(struct.pack("!I", i) + b"x" * 100)
                    time.sleep(0.001)
                got = []
                try:
                    while True:
                        got.append(struct.unpack("!I", s.recv(200)[:4])[0])
                except socket.timeout:
                    pass
                return got

        got = bed.pc.call(run)
        assert len(got) == len(set(got)), f"{len(got) - len(set(got))} duplicates"
        assert len(got) >= 290, len(got)
    finally:
        set_modes(ready, forceStable=False)
        bed.isp(slow).exec("tc", "qdisc", "del", "dev", "pc", "root", check=False)


def test_connections_to_one_destination_leave_from_one_address(bed, ready):
    wait_both_links_taken(bed, ready)
    bed.web.add_file("session.bin", size=1024)

    def sources():
        before = len([r for r in bed.web.requests() if r.uri == "/session.bin"])
        for _ in range(20):
            out = bed.curl(f"http://{SECOND_IP}/session.bin", "-o", "/dev/null", timeout=10)
            assert out.returncode == 0, out.stderr
        return set([r.client for r in bed.web.requests() if r.uri == "/session.bin"][before:])

    try:
        assert len(sources()) == 1
        # Switched off, the same connections spread again.
        set_modes(ready, balancePersistence=False)
        assert len(sources()) == 2
    finally:
        set_modes(ready, balancePersistence=True)
