"""The bonded adapter under the faults of the field: a smaller MTU beyond the
first hop, datagrams in pieces, ICMP errors, force-stable mode on TCP. Each
check is one a PC without Veltrano passes."""

import errno
import hashlib
import os
import shutil
import socket
import threading
import time

import pytest

import netbed

MiB = 1 << 20
LINKS = ("wlan0", "eth0")
ECHO_PORT = 9100
WHO_PORT = 9102
SINK_PORT = 9101
CLOSED_PORT = 9199
IP_RECVERR = 11
IP_MTU_DISCOVER = 10
IP_PMTUDISC_DONT = 0
IP_PMTUDISC_DO = 2


def both_healthy(links):
    return set(LINKS) <= links.keys() and all(links[n]["healthy"] for n in LINKS)


@pytest.fixture(scope="module")
def servers(bed):
    """The echo and the sink, and a UDP server that answers with the
    address and port it saw."""
    servers = netbed.Servers(bed.inet, ECHO_PORT, SINK_PORT)
    who = bed.inet.call(netbed.bound_socket, socket.SOCK_DGRAM, netbed.SERVER_IP, WHO_PORT)

    def answer_who():
        while True:
            try:
                _, peer = who.recvfrom(100)
            except OSError:
                return
            if peer is None:  # shut down
                return
            who.sendto(f"{peer[0]}:{peer[1]}".encode(), peer)

    threading.Thread(target=answer_who, daemon=True).start()
    yield servers
    try:
        who.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    who.close()
    servers.close()


@pytest.fixture(scope="module")
def ready(bed, veltrano, servers):
    veltrano.wait_links(both_healthy, timeout=25, what="wlan0 and eth0 healthy")
    netbed.poll(
        lambda: bed.pc.ip("route").stdout,
        lambda r: "0.0.0.0/1" in r and "128.0.0.0/1" in r,
        timeout=20,
        what="the /1 routes into the adapter",
    )
    # Until the adapter has seen the links' health, everything takes one link.
    netbed.poll(
        lambda: echo(bed, 8),
        lambda got: got is not None,
        timeout=20,
        what="a datagram through the adapter",
    )
    return veltrano


def echo(bed, size, bind=None, timeout=3.0):
    """A datagram of `size` bytes to the echo from pc; its echo, or None."""

    def run():
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            if bind:
                s.bind((bind, 0))
            s.settimeout(timeout)
            s.connect((netbed.SERVER_IP, ECHO_PORT))
            payload = os.urandom(size)
            s.send(payload)
            try:
                got = s.recv(65536)
            except socket.timeout:
                return None
            return got == payload

    return bed.pc.call(run)


def upload(bed, data, bind=None, timeout=20.0):
    """`data` to the sink from pc: its answer (count, digest), or what failed."""

    def run():
        try:
            with socket.create_connection(
                (netbed.SERVER_IP, SINK_PORT),
                timeout=timeout,
                source_address=(bind, 0) if bind else None,
            ) as s:
                s.sendall(data)
                s.shutdown(socket.SHUT_WR)
                answer = b""
                while chunk := s.recv(4096):
                    answer += chunk
                _, n, digest = answer.decode().split()
                return int(n), digest
        except OSError as e:
            return repr(e)

    return bed.pc.call(run)


def udp_error(bed, port, ttl=None):
    """The errno a connected UDP socket in pc reports after one datagram, or None."""

    def run():
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.setsockopt(socket.SOL_IP, IP_RECVERR, 1)
            if ttl:
                s.setsockopt(socket.IPPROTO_IP, socket.IP_TTL, ttl)
            s.settimeout(3)
            s.connect((netbed.SERVER_IP, port))
            s.send(b"anyone?")
            try:
                s.recv(100)
            except socket.timeout:
                return None
            except OSError as e:
                return e.errno
            return 0

    return bed.pc.call(run)


def set_uplink_mtu(bed, mtu):
    """The MTU each ISP sends towards inet with: a smaller hop past the first
    that neither end's own interface shows (the server still offers a
    1460-byte MSS), so only "fragmentation needed" tells the sender."""
    for name in LINKS:
        bed.isp(name).ip("link", "set", "dev", "inet", "mtu", mtu)
    bed.pc.ip("route", "flush", "cache")


@pytest.mark.parametrize("bind", [None, "10.1.0.2"], ids=["through the adapter", "bound to wlan0"])
def test_uploads_learn_a_smaller_mtu_beyond_the_first_hop(bed, ready, bind):
    set_uplink_mtu(bed, 1400)
    try:
        data = os.urandom(2 * MiB)
        assert upload(bed, data, bind=bind) == (len(data), hashlib.sha256(data).hexdigest())
    finally:
        set_uplink_mtu(bed, 1500)


def set_link_mtu(bed, name, mtu):
    """A link's own MTU, at both ends of its wire, as a new lease or a
    tunnel set up under the PC would make it."""
    bed.pc.ip("link", "set", "dev", name, "mtu", mtu)
    bed.isp(name).ip("link", "set", "dev", "pc", "mtu", mtu)


def adapter_mtu(bed):
    out = bed.pc.ip("-o", "link", "show", "dev", "Veltrano").stdout
    return int(out.split(" mtu ")[1].split()[0])


def datagram_arrives(bed, size, dont_fragment):
    """A `size`-byte datagram to the who-server from pc: whether it answered;
    with Don't Fragment, the errno the send reports when it is too big."""

    def run():
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.setsockopt(
                socket.IPPROTO_IP,
                IP_MTU_DISCOVER,
                IP_PMTUDISC_DO if dont_fragment else IP_PMTUDISC_DONT,
            )
            s.settimeout(2)
            s.connect((netbed.SERVER_IP, WHO_PORT))
            try:
                s.send(os.urandom(size))
                s.recv(100)
                return True
            except socket.timeout:
                return False
            except OSError as e:
                return e.errno

    return bed.pc.call(run)


def paced_upload(bed, chunks, pause, chunk=256 * 1024):
    """An upload to the sink from pc that takes its time: True when the
    sink got every byte, else what failed."""

    def run():
        digest, sent = hashlib.sha256(), 0
        try:
            with socket.create_connection((netbed.SERVER_IP, SINK_PORT), timeout=30) as s:
                for _ in range(chunks):
                    part = os.urandom(chunk)
                    s.sendall(part)
                    digest.update(part)
                    sent += len(part)
                    time.sleep(pause)
                s.shutdown(socket.SHUT_WR)
                answer = b""
                while part := s.recv(4096):
                    answer += part
                _, n, got = answer.decode().split()
                return (int(n), got) == (sent, digest.hexdigest()) or answer.decode()
        except OSError as e:
            return repr(e)

    return bed.pc.call(run)


def test_a_link_whose_mtu_falls_while_running_loses_no_big_packet(bed, ready):
    assert adapter_mtu(bed) == 1500
    result = {}
    running = threading.Thread(
        target=lambda: result.update(up=paced_upload(bed, chunks=60, pause=0.05))
    )
    running.start()
    try:
        time.sleep(1)  # the upload is under way
        for name in LINKS:
            set_link_mtu(bed, name, 1400)
        running.join(120)
        # The upload goes on over the smaller links, and so does a new one.
        assert result.get("up") is True, result
        again = os.urandom(4 * MiB)
        assert upload(bed, again) == (len(again), hashlib.sha256(again).hexdigest())
        # A datagram bigger than the links arrives in pieces when it may be
        # cut; one that may not gives its sender EMSGSIZE, as without the
        # adapter, and a smaller one then goes.
        for _ in range(3):
            assert datagram_arrives(bed, 1450, dont_fragment=False) is True
        netbed.poll(
            lambda: datagram_arrives(bed, 1450, dont_fragment=True),
            lambda got: got == errno.EMSGSIZE,
            timeout=10,
            what="EMSGSIZE for a datagram with Don't Fragment",
        )
        assert datagram_arrives(bed, 1300, dont_fragment=True) is True
        # The adapter's device took the links' size.
        assert adapter_mtu(bed) == 1400
    finally:
        running.join(120)
        for name in LINKS:
            set_link_mtu(bed, name, 1500)
        bed.pc.ip("route", "flush", "cache")
        netbed.poll(
            lambda: adapter_mtu(bed),
            lambda m: m == 1500,
            timeout=10,
            what="the adapter's MTU back at 1500",
        )


@pytest.mark.parametrize(
    "port,ttl,want",
    [
        (CLOSED_PORT, None, errno.ECONNREFUSED),  # port unreachable from the server
        (ECHO_PORT, 1, errno.EHOSTUNREACH),  # time exceeded at the ISP: what traceroute reads
    ],
    ids=["port unreachable", "time exceeded"],
)
def test_icmp_errors_reach_the_client_through_the_relay(bed, ready, port, ttl, want):
    assert udp_error(bed, port, ttl) == want


@pytest.mark.parametrize("size", [4000, 20000])
def test_datagrams_in_pieces_go_through_the_relay_both_ways(bed, ready, size):
    assert echo(bed, size) is True


@pytest.mark.skipif(shutil.which("ping") is None, reason="ping is not installed")
def test_a_ping_in_pieces_goes_through_the_relay(bed, ready):
    r = bed.pc.exec("ping", "-n", "-c", "2", "-W", "3", "-s", 4000, netbed.SERVER_IP, check=False)
    assert r.returncode == 0, r.stdout + r.stderr


def forwarded_tcp(bed, name):
    """Packets to port 80 that the link's ISP forwarded from pc."""
    out = bed.isp(name).exec("iptables", "-w", "-L", "FORWARD", "-v", "-x", "-n").stdout
    for line in out.splitlines():
        if "dpt:80" in line:
            return int(line.split()[0])
    raise AssertionError(f"no counting rule in\n{out}")


def test_force_stable_copies_tcp_only_until_its_link_is_known(bed, ready):
    assert ready.post("/api/mode", {"forceStable": True}).status == 200
    rule = ["FORWARD", "-i", "pc", "-p", "tcp", "--dport", "80"]
    for name in LINKS:
        bed.isp(name).exec("iptables", "-w", "-I", *rule)
    try:
        data = bed.web.add_file("stable-tcp.bin", size=4 * MiB).read_bytes()
        out = bed.folder / "stable-tcp"
        r = bed.curl(f"http://{netbed.SERVER_IP}/stable-tcp.bin", "-o", out, timeout=30)
        assert r.returncode == 0, r.stderr
        assert out.read_bytes() == data
        counts = sorted(forwarded_tcp(bed, n) for n in LINKS)
        # The link that answered carried the download's acknowledgements;
        # the other saw the copies of the handshake and little more.
        assert counts[0] <= 5 < counts[1], counts
    finally:
        assert ready.post("/api/mode", {"forceStable": False}).status == 200
        for name in LINKS:
            bed.isp(name).exec("iptables", "-w", "-D", *rule)


@pytest.mark.skipif(shutil.which("ping") is None, reason="ping is not installed")
def test_a_private_network_beyond_the_first_hop_stays_reachable(bed, ready):
    # A company network or a router's far side: private addresses the
    # links' gateways route to, as they do the internet.
    far = "10.11.0.2"
    bed.inet.ip("addr", "add", f"{far}/32", "dev", "lo")
    try:
        r = bed.pc.exec("ping", "-n", "-c", "3", "-i", "0.2", "-W", "3", far, check=False)
        assert r.returncode == 0, r.stdout + r.stderr
        assert " 0% packet loss" in r.stdout, r.stdout
    finally:
        bed.inet.ip("addr", "del", f"{far}/32", "dev", "lo")


def open_descriptors(app):
    return len(os.listdir(f"/proc/{app.child.pid}/fd"))


def test_a_burst_of_100000_conversations_leaves_everything_else_working(bed, ready):
    """Each new conversation takes a mapping (and, within a budget, a socket
    guarding its port): the burst must not take the descriptors the links'
    discovery, the probes and the API live on."""
    tun_ip = "192.168.200.1"

    def burst():
        for i in range(100_000):
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.bind((tun_ip, 0))
                s.sendto(b"x", (netbed.SERVER_IP, 20000 + i % 20000))

    bed.pc.call(burst)
    limit = int(
        open(f"/proc/{ready.child.pid}/limits").read().split("Max open files")[1].split()[0]
    )
    assert open_descriptors(ready) < limit * 0.5
    # Past a round of the links' discovery and health (every 5 s), both links
    # are still there and healthy, and new connections work.
    time.sleep(7)
    assert both_healthy(ready.links()), ready.links()
    data = os.urandom(256 * 1024)
    assert upload(bed, data) == (len(data), hashlib.sha256(data).hexdigest())


def test_a_datagram_clients_own_port_is_kept_when_the_link_has_it_free(bed, ready):
    def run():
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:  # bound to 0.0.0.0
            s.settimeout(3)
            s.sendto(b"who am I", (netbed.SERVER_IP, WHO_PORT))
            seen = s.recv(100).decode()
            return s.getsockname()[1], seen

    port, seen = bed.pc.call(run)
    address, seen_port = seen.split(":")
    assert address in {bed.link(n).pc_ip for n in LINKS}
    assert int(seen_port) == port
