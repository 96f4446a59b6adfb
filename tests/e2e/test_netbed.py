"""The test-bed itself: the other end-to-end tests take its word for what
reached the server over which link, so its paths, its faults and its
tear-down are checked here, with curl in the PC and no Veltrano."""

import os
import subprocess

import pytest

import netbed


def fetch(bed, url, interface, *extra, timeout=10.0):
    """(curl exit status, HTTP status, seconds, bytes/s) of one transfer."""
    r = bed.curl(
        url,
        "-o",
        "/dev/null",
        "-w",
        "%{http_code} %{time_total} %{speed_download}",
        *extra,
        interface=interface,
        timeout=timeout,
    )
    code, total, speed = (r.stdout.split() + ["0", "0", "0"])[:3]
    return r.returncode, int(code), float(total), float(speed)


def test_each_link_reaches_the_https_server_from_its_own_address(bed):
    for link in bed.links:
        path = f"/hello-{link.name}.txt"
        bed.web.add_file(path.lstrip("/"), b"hello\n")
        rc, status, _, _ = fetch(bed, f"https://{netbed.SERVER_IP}{path}", link.name)
        assert (rc, status) == (0, 200), f"{link.name}: curl {rc}, HTTP {status}"
        seen = [r.client for r in bed.web.requests() if r.uri == path]
        assert seen == [link.pc_ip], f"{link.name}: server saw {seen}"


def test_the_certificate_is_trusted_only_through_the_beds_own_ca(bed):
    r = bed.pc.exec(
        netbed.tool("curl"),
        "-sS",
        "--noproxy",
        "*",
        "-m",
        "5",
        "--cacert",
        "/dev/null",
        bed.probe_url,
        check=False,
    )
    assert r.returncode != 0, "a server certificate passed without the bed's CA"


def test_a_link_address_sent_out_through_the_other_link_is_dropped(bed):
    # eth0's address on the preferred default route (wlan0): isp1 must not
    # carry it, or a program that binds only the address would look as if it
    # used eth0.
    rc, _, _, _ = fetch(
        bed, bed.probe_url, f"host!{bed.link('eth0').pc_ip}", "--connect-timeout", "2", timeout=3
    )
    assert rc != 0, "a packet with eth0's address got through wlan0's ISP"


FAULTS = [
    # (fault, apply, operstate in pc while it lasts)
    ("down at the ISP", lambda b: b.link_down("wlan0", where="isp"), {"down", "lowerlayerdown"}),
    ("down in the PC", lambda b: b.link_down("wlan0", where="pc"), {"down"}),
    ("blackholed beyond the ISP", lambda b: b.blackhole("wlan0"), {"up"}),
]


@pytest.mark.parametrize("apply,states", [f[1:] for f in FAULTS], ids=[f[0] for f in FAULTS])
def test_a_fault_stops_one_link_and_restore_brings_it_back(bed, apply, states):
    apply(bed)
    netbed.poll(
        lambda: bed.operstate("wlan0"),
        lambda s: s in states,
        timeout=5,
        what=f"wlan0 in state {states}",
    )
    rc, _, _, _ = fetch(bed, bed.probe_url, "wlan0", "--connect-timeout", "2", timeout=3)
    assert rc != 0, "traffic still passed over the broken link"
    assert fetch(bed, bed.probe_url, "eth0")[:2] == (0, 200), "the other link was hurt too"

    bed.restore()
    netbed.poll(lambda: bed.operstate("wlan0"), lambda s: s == "up", timeout=5, what="wlan0 up")
    result = fetch(bed, bed.probe_url, "wlan0")
    assert result[:2] == (0, 200), result


def test_a_rate_limit_holds_the_link_to_its_rate(bed):
    size = 512 * 1024
    bed.web.add_file("rate.bin", size=size)
    url = f"https://{netbed.SERVER_IP}/rate.bin"
    kbit = 2000
    limit = kbit * 1000 / 8

    bed.rate_limit("wlan0", kbit)
    rc, status, seconds, speed = fetch(bed, url, "wlan0", timeout=20)
    assert (rc, status) == (0, 200)
    # tbf's first burst lets a little through early, so allow some slack above.
    assert speed < 1.25 * limit, f"{speed:.0f} B/s through a {limit:.0f} B/s limit"
    assert seconds > 0.7 * size / limit

    rc, status, _, other = fetch(bed, url, "eth0")
    assert (rc, status) == (0, 200)
    assert other > 4 * limit, f"the unshaped link ran at {other:.0f} B/s only"

    bed.clear_rate_limit("wlan0")
    assert fetch(bed, url, "wlan0")[3] > 4 * limit


def test_ranges_are_served_from_generated_files(bed):
    data = netbed.pattern_bytes(100_000)
    bed.web.add_file("ranged.bin", size=len(data))
    out = bed.folder / "ranged.part"
    r = bed.curl(
        f"https://{netbed.SERVER_IP}/ranged.bin",
        "-r",
        "4096-8191",
        "-o",
        str(out),
        interface="eth0",
    )
    assert r.returncode == 0, r.stderr
    assert out.read_bytes() == data[4096:8192]
    req = [q for q in bed.web.requests() if q.uri == "/ranged.bin"][-1]
    assert (req.status, req.range) == (206, "bytes=4096-8191")


def test_close_removes_every_namespace_process_and_file(bed_available):
    # A second bed next to the module's: their names must not collide.
    other = netbed.NetBed()
    try:
        other.start()
        other.start_web_server()
        sleeper = other.spawn(other.pc, ["sleep", "300"], "sleeper")
        names = {ns.name for ns in other.namespaces()}
        assert names <= set(netbed.namespace_names())
        pids = [other.web.child.pid, sleeper.pid] + other.inet.pids()
        folder = other.folder
    finally:
        other.close()

    assert not names & set(netbed.namespace_names())
    for pid in pids:
        assert not alive(pid), f"process {pid} survived the tear-down"
    assert not folder.exists()


def test_leftovers_of_a_dead_run_are_swept(bed_available):
    # A pid that cannot be running: beyond the kernel's largest.
    dead = int(open("/proc/sys/kernel/pid_max").read()) + 1
    name = f"{netbed.NAME_PREFIX}{dead}-0-pc"
    netbed.run(["ip", "netns", "add", name])
    try:
        assert name in netbed.sweep_leftovers()
        assert name not in netbed.namespace_names()
    finally:
        netbed.run(["ip", "netns", "delete", name], check=False)


# Where each kind of step a bed takes fails, the check must say so (and not
# leave it to the first bed to error out), and remove its scratch namespaces.
AVAILABILITY_FAULTS = [
    # (what fails, how its command line is told, words of the reason)
    ("ip -n", lambda argv: "-n" in argv and "set" in argv, "`ip -n` cannot work"),
    ("veth", lambda argv: "veth" in argv, "veth pairs"),
    ("ip netns exec", lambda argv: "exec" in argv, "`ip netns exec`"),
    ("ip netns add", lambda argv: argv[1:3] == ["netns", "add"], "cannot be made here"),
]


@pytest.mark.parametrize(
    "failing,words", [f[1:] for f in AVAILABILITY_FAULTS], ids=[f[0] for f in AVAILABILITY_FAULTS]
)
def test_the_availability_check_tries_what_a_bed_uses(monkeypatch, failing, words):
    calls = []

    def fake_run(argv, *, check=True, timeout=30.0, input=None):
        argv = [str(a) for a in argv]
        calls.append(argv)
        if failing(argv):
            return subprocess.CompletedProcess(
                argv, 1, "", "mount of /sys failed: Operation not permitted"
            )
        return subprocess.CompletedProcess(argv, 0, "", "")

    monkeypatch.setattr(os, "geteuid", lambda: 0)
    monkeypatch.setattr(netbed.shutil, "which", lambda name, path=None: f"/usr/sbin/{name}")
    monkeypatch.setattr(netbed, "run", fake_run)
    monkeypatch.setattr(netbed.Namespace, "sysctl", lambda self, key, value: None)

    reason = netbed._find_unavailable_reason()
    assert reason is not None and words in reason, reason
    assert "Operation not permitted" in reason
    added = [argv[3] for argv in calls if argv[1:3] == ["netns", "add"]]
    deleted = {argv[3] for argv in calls if argv[1:3] == ["netns", "delete"]}
    assert added and set(added) <= deleted
    assert all(netbed._OWNED_NAME.match(name) for name in deleted)  # swept if killed


def test_the_availability_check_passes_where_every_step_works(monkeypatch):
    monkeypatch.setattr(os, "geteuid", lambda: 0)
    monkeypatch.setattr(netbed.shutil, "which", lambda name, path=None: f"/usr/sbin/{name}")
    monkeypatch.setattr(
        netbed, "run", lambda argv, **kw: subprocess.CompletedProcess(argv, 0, "", "")
    )
    entered = []
    monkeypatch.setattr(
        netbed.Namespace, "sysctl", lambda self, key, value: entered.append(self.name)
    )
    assert netbed._find_unavailable_reason() is None
    assert entered, "entering a namespace from a thread was not tried"

    def refuse(self, key, value):
        raise PermissionError(1, "Operation not permitted")

    monkeypatch.setattr(netbed.Namespace, "sysctl", refuse)
    assert "cannot enter a network namespace" in netbed._find_unavailable_reason()


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False
