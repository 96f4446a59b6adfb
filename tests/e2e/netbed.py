"""A small internet inside network namespaces, for Veltrano's end-to-end tests.

    pc ── wlan0 (10.1.0.2/24) ── isp1 (10.1.0.1) ──┐
    pc ── eth0  (10.2.0.2/24) ── isp2 (10.2.0.1) ──┴── inet (servers on 203.0.113.0/24)

The ISPs route without NAT and inet has a return route for every customer
subnet, so a server sees the PC's own link address as the client. Each ISP
drops packets whose source does not belong behind the port they arrived on
(strict reverse-path filtering, as ISPs do against spoofing): traffic with a
link's address that leaves through another link never arrives, which is what
lets a test tell that a connection really used the link it was meant for.

Every namespace name starts with "vt<pid>-<n>-", so concurrent runs never
collide, and leftovers of runs that died are swept away when a bed starts.
Only the interfaces inside pc carry the links' names (wlan0, eth0): nothing is
created in the machine's own namespace.
"""

from __future__ import annotations

import ctypes
import dataclasses
import hashlib
import itertools
import json
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path
from typing import Any, Callable, Iterable, Sequence

SERVER_IP = "203.0.113.10"
NAME_PREFIX = "vt"
_OWNED_NAME = re.compile(rf"^{NAME_PREFIX}(\d+)-")
_FOLDER_PREFIX = "veltrano-e2e-"
_CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)
_bed_numbers = itertools.count()
# The tools live in sbin, which a non-login PATH may lack.
_TOOL_PATH = os.pathsep.join([os.environ.get("PATH", ""), "/usr/sbin", "/sbin", "/usr/bin", "/bin"])


class BedError(RuntimeError):
    """The test-bed itself could not be built or driven."""


def tool(name: str) -> str:
    """The absolute path of a command-line tool, or BedError when missing."""
    found = shutil.which(name, path=_TOOL_PATH)
    if found is None:
        raise BedError(f"{name} is not installed (scripts/bootstrap installs it)")
    return found


def run(
    argv: Sequence[str], *, check: bool = True, timeout: float = 30.0, input: str | None = None
) -> subprocess.CompletedProcess:
    """Runs a command to completion; its output is captured as text."""
    argv = [str(a) for a in argv]
    try:
        proc = subprocess.run(
            argv,
            input=input,
            capture_output=True,
            text=True,
            timeout=timeout,
            stdin=None if input is not None else subprocess.DEVNULL,
        )
    except subprocess.TimeoutExpired as e:
        raise BedError(f"{' '.join(argv)}: no end within {timeout:g} s") from e
    if check and proc.returncode != 0:
        raise BedError(
            f"{' '.join(argv)} failed with status {proc.returncode}: "
            f"{(proc.stderr or proc.stdout).strip()}"
        )
    return proc


def poll(
    fetch: Callable[[], Any],
    accept: Callable[[Any], bool],
    *,
    timeout: float,
    what: str,
    interval: float = 0.25,
) -> Any:
    """Fetches until accept() takes the value, and returns it.

    Raises AssertionError naming `what` and the last value at the deadline, so
    a timed-out wait reads as a failed expectation with the state it saw.
    """
    deadline = time.monotonic() + timeout
    while True:
        value = fetch()
        if accept(value):
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"{what}: not within {timeout:g} s; last seen: {value!r}")
        time.sleep(interval)


# --- namespaces -------------------------------------------------------------


class Namespace:
    """One named network namespace."""

    def __init__(self, name: str):
        self.name = name

    def __repr__(self) -> str:
        return f"Namespace({self.name!r})"

    def argv(self, *argv: Any) -> list[str]:
        """A command line that runs `argv` inside this namespace.

        `ip netns exec` also mounts a sysfs of the namespace's own, so a
        program reading /sys/class/net sees this namespace's interfaces; it
        execs the program, so the started process is the program itself.
        """
        return [tool("ip"), "netns", "exec", self.name, *map(str, argv)]

    def exec(
        self, *argv: Any, check: bool = True, timeout: float = 30.0
    ) -> subprocess.CompletedProcess:
        return run(self.argv(*argv), check=check, timeout=timeout)

    def ip(self, *args: Any, check: bool = True) -> subprocess.CompletedProcess:
        return run([tool("ip"), "-n", self.name, *args], check=check)

    def tc(self, *args: Any, check: bool = True) -> subprocess.CompletedProcess:
        return self.exec(tool("tc"), *args, check=check)

    def call(self, fn: Callable[..., Any], *args: Any, **kwargs: Any) -> Any:
        """Runs fn on a thread that has entered this namespace.

        Sockets the function opens belong to the namespace, and so does the
        /proc/sys/net it sees; the rest of the test process is untouched,
        since a thread's network namespace is its own.
        """
        box: dict[str, Any] = {}

        def inside() -> None:
            try:
                fd = os.open(f"/run/netns/{self.name}", os.O_RDONLY | os.O_CLOEXEC)
                try:
                    if _libc.setns(fd, _CLONE_NEWNET) != 0:
                        err = ctypes.get_errno()
                        raise OSError(
                            err, f"cannot enter namespace {self.name}: " f"{os.strerror(err)}"
                        )
                finally:
                    os.close(fd)
                box["value"] = fn(*args, **kwargs)
            except BaseException as e:  # handed to the caller's thread
                box["error"] = e

        worker = threading.Thread(target=inside, name=f"in-{self.name}", daemon=True)
        worker.start()
        worker.join()
        if "error" in box:
            raise box["error"]
        return box.get("value")

    def sysctl(self, key: str, value: Any) -> None:
        path = Path("/proc/sys", *key.split("."))
        self.call(path.write_text, f"{value}\n")

    def pids(self) -> list[int]:
        out = run([tool("ip"), "netns", "pids", self.name], check=False).stdout
        return [int(p) for p in out.split()]

    def can_connect(self, host: str, port: int, timeout: float = 1.0) -> bool:
        def attempt() -> bool:
            try:
                with socket.create_connection((host, port), timeout=timeout):
                    return True
            except OSError:
                return False

        return self.call(attempt)


def namespace_names() -> list[str]:
    out = run([tool("ip"), "netns", "list"], check=False).stdout
    return [line.split()[0] for line in out.splitlines() if line.strip()]


def _alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def remove_namespace(name: str) -> None:
    """Kills whatever still runs in a namespace, then deletes it.

    A namespace whose name is deleted lives on while a process holds it, so
    the processes go first.
    """
    ns = Namespace(name)
    pids = ns.pids()
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + 5
    while pids and time.monotonic() < deadline:
        pids = [p for p in pids if _alive(p) and not _is_zombie(p)]
        if pids:
            time.sleep(0.05)
    run([tool("ip"), "netns", "delete", name], check=False)


def _is_zombie(pid: int) -> bool:
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] == "Z"
    except (OSError, IndexError):
        return True


def sweep_leftovers() -> list[str]:
    """Deletes the namespaces and folders of earlier runs whose process is gone.

    A run killed outright (a CTest time-out sends SIGKILL) cannot clean up
    after itself; its namespaces carry its pid, so they are told from those of
    runs still going.
    """
    swept = []
    for name in namespace_names():
        m = _OWNED_NAME.match(name)
        if m is None:
            continue
        pid = int(m.group(1))
        if pid == os.getpid() or _alive(pid):
            continue
        remove_namespace(name)
        swept.append(name)
    for folder in Path(tempfile.gettempdir()).glob(f"{_FOLDER_PREFIX}{NAME_PREFIX}*"):
        m = _OWNED_NAME.match(folder.name[len(_FOLDER_PREFIX) :])
        if m is not None and int(m.group(1)) != os.getpid() and not _alive(int(m.group(1))):
            shutil.rmtree(folder, ignore_errors=True)
            swept.append(str(folder))
    return swept


_unavailable: list[str | None] = []


def unavailable_reason() -> str | None:
    """Why a bed cannot be built on this machine, or None when it can."""
    if _unavailable:
        return _unavailable[0]
    _unavailable.append(_find_unavailable_reason())
    return _unavailable[0]


def _find_unavailable_reason() -> str | None:
    if os.geteuid() != 0:
        return "needs root to build network namespaces"
    for name in ("ip", "tc", "openssl", "nginx", "curl"):
        if shutil.which(name, path=_TOOL_PATH) is None:
            return f"needs {name} (scripts/bootstrap installs it)"
    # Every kind of step a bed takes, tried once on two scratch namespaces:
    # where `ip netns add` works, `ip -n` or `ip netns exec` may still not
    # (they mount a sysfs of the namespace, which a container can forbid),
    # and veth pairs need their kernel module.
    ip = tool("ip")
    first = Namespace(f"{NAME_PREFIX}{os.getpid()}-probe")
    second = Namespace(f"{NAME_PREFIX}{os.getpid()}-probe-peer")
    steps = [
        ("network namespaces cannot be made here", [ip, "netns", "add", first.name]),
        ("network namespaces cannot be made here", [ip, "netns", "add", second.name]),
        (
            "`ip -n` cannot work in a network namespace here",
            [ip, "-n", first.name, "link", "set", "lo", "up"],
        ),
        (
            "veth pairs between network namespaces cannot be made here",
            [
                ip,
                "-n",
                first.name,
                "link",
                "add",
                "vtprobe0",
                "type",
                "veth",
                "peer",
                "name",
                "vtprobe1",
                "netns",
                second.name,
            ],
        ),
        (
            "programs cannot be run in a network namespace here (`ip netns exec`)",
            first.argv(ip, "link", "show", "dev", "vtprobe0"),
        ),
    ]
    try:
        for what, argv in steps:
            try:
                done = run(argv, check=False, timeout=10)
            except BedError as e:
                return f"{what}: {e}"
            if done.returncode != 0:
                return f"{what}: {' '.join(argv)}: {(done.stderr or done.stdout).strip()}"
        try:
            first.sysctl("net.ipv4.ip_forward", 1)
        except OSError as e:
            return f"a thread cannot enter a network namespace here: {e}"
        return None
    finally:
        for ns in (first, second):
            run([ip, "netns", "delete", ns.name], check=False)


# --- child processes --------------------------------------------------------


class Child:
    """A long-running process of the bed, its output kept in two files."""

    def __init__(
        self,
        argv: Sequence[str],
        folder: Path,
        label: str,
        *,
        cwd: Path | None = None,
        env: dict[str, str] | None = None,
    ):
        self.label = label
        self.stdout_path = folder / f"{label}.stdout"
        self.stderr_path = folder / f"{label}.stderr"
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            # A session of its own: a Ctrl-C meant for pytest does not reach
            # it, so it is stopped by the bed, in order.
            self.proc = subprocess.Popen(
                [str(a) for a in argv],
                cwd=cwd,
                env=env,
                stdin=subprocess.DEVNULL,
                stdout=out,
                stderr=err,
                start_new_session=True,
            )

    @property
    def pid(self) -> int:
        return self.proc.pid

    def running(self) -> bool:
        return self.proc.poll() is None

    def stdout(self) -> str:
        return _read_text(self.stdout_path)

    def stderr(self) -> str:
        return _read_text(self.stderr_path)

    def output(self, tail: int = 8000) -> str:
        status = "running" if self.running() else f"exited with status {self.proc.returncode}"
        return (
            f"{self.label} (pid {self.pid}, {status})\n"
            f"--- stdout ---\n{self.stdout()[-tail:]}\n--- stderr ---\n{self.stderr()[-tail:]}"
        )

    def stop(self, sig: int = signal.SIGTERM, timeout: float = 10.0) -> int:
        """Asks it to end, kills it if it will not; returns its exit status."""
        if self.running():
            try:
                self.proc.send_signal(sig)
                return self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        return self.proc.wait()


def _read_text(path: Path) -> str:
    try:
        return path.read_text(errors="replace")
    except OSError:
        return ""


# --- certificates -----------------------------------------------------------


class TestCA:
    """A certificate authority of the run's own, and certificates it signs.

    Own configuration files keep the result independent of the machine's
    openssl.cnf.
    """

    __test__ = False  # not a pytest test class

    def __init__(self, folder: Path):
        self.folder = folder
        folder.mkdir(parents=True, exist_ok=True)
        self.cert = folder / "ca.pem"
        self.key = folder / "ca.key"
        conf = folder / "ca.cnf"
        conf.write_text(
            "[req]\nprompt = no\ndistinguished_name = dn\nx509_extensions = ext\n"
            "[dn]\nCN = Veltrano end-to-end test CA\n"
            "[ext]\nbasicConstraints = critical, CA:TRUE\n"
            "keyUsage = critical, keyCertSign, cRLSign\nsubjectKeyIdentifier = hash\n"
        )
        run(
            [
                tool("openssl"),
                "req",
                "-x509",
                "-config",
                conf,
                "-newkey",
                "ec",
                "-pkeyopt",
                "ec_paramgen_curve:prime256v1",
                "-nodes",
                "-days",
                "2",
                "-keyout",
                self.key,
                "-out",
                self.cert,
            ]
        )

    def issue(
        self, name: str, ips: Iterable[str] = (), dns: Iterable[str] = ()
    ) -> tuple[Path, Path]:
        """A server certificate for the given addresses and names: (cert, key)."""
        alt = [f"IP:{ip}" for ip in ips] + [f"DNS:{d}" for d in dns]
        if not alt:
            raise ValueError("a server certificate needs an address or a name")
        conf = self.folder / f"{name}.cnf"
        csr = self.folder / f"{name}.csr"
        cert = self.folder / f"{name}.pem"
        key = self.folder / f"{name}.key"
        conf.write_text(
            f"[req]\nprompt = no\ndistinguished_name = dn\n[dn]\nCN = {name}\n"
            "[ext]\nbasicConstraints = critical, CA:FALSE\n"
            "keyUsage = critical, digitalSignature, keyEncipherment\n"
            "extendedKeyUsage = serverAuth\nauthorityKeyIdentifier = keyid\n"
            f"subjectAltName = {', '.join(alt)}\n"
        )
        run(
            [
                tool("openssl"),
                "req",
                "-new",
                "-config",
                conf,
                "-newkey",
                "ec",
                "-pkeyopt",
                "ec_paramgen_curve:prime256v1",
                "-nodes",
                "-keyout",
                key,
                "-out",
                csr,
            ]
        )
        run(
            [
                tool("openssl"),
                "x509",
                "-req",
                "-in",
                csr,
                "-CA",
                self.cert,
                "-CAkey",
                self.key,
                "-set_serial",
                f"0x{os.urandom(8).hex()}",
                "-days",
                "2",
                "-extfile",
                conf,
                "-extensions",
                "ext",
                "-out",
                cert,
            ]
        )
        return cert, key


# --- the web server ---------------------------------------------------------


@dataclasses.dataclass(frozen=True)
class Request:
    """One line of the web server's access log."""

    client: str
    method: str
    uri: str
    status: int
    bytes_sent: int
    range: str  # the Range header, "" when there was none
    scheme: str


class WebServer:
    """nginx in a namespace: HTTP on port 80 and HTTPS on 443 of every address
    there, static files from `docroot` (with byte ranges), and an access log
    of every request with its client address."""

    def __init__(self, ns: Namespace, folder: Path, cert: Path, key: Path):
        self.ns = ns
        self.folder = folder
        self.docroot = folder / "www"
        self.access_log = folder / "access.log"
        self.error_log = folder / "error.log"
        self.child: Child | None = None
        self._cert, self._key = cert, key

    def start(self, wait_on: str, timeout: float = 10.0) -> None:
        """Starts nginx and waits until it accepts connections on `wait_on`."""
        self.docroot.mkdir(parents=True, exist_ok=True)
        _world_readable(self.folder)
        _world_readable(self.docroot)
        (self.docroot / "index.html").write_text("<!doctype html><title>test-bed</title>\n")
        temp = self.folder / "nginx-temp"
        temp.mkdir(exist_ok=True)
        conf = self.folder / "nginx.conf"
        # The workers run as an unprivileged user: the document root must be
        # readable by anyone, the logs are opened by the master.
        conf.write_text(
            f"""
worker_processes 1;
pid {self.folder / 'nginx.pid'};
error_log {self.error_log} info;
events {{ worker_connections 512; }}
http {{
    types {{ text/html html; text/plain txt; application/octet-stream bin; }}
    default_type application/octet-stream;
    log_format bed '$remote_addr\\t$request_method\\t$request_uri\\t$status\\t'
                   '$body_bytes_sent\\t$http_range\\t$scheme';
    access_log {self.access_log} bed;
    client_body_temp_path {temp / 'body'};
    proxy_temp_path {temp / 'proxy'};
    fastcgi_temp_path {temp / 'fastcgi'};
    uwsgi_temp_path {temp / 'uwsgi'};
    scgi_temp_path {temp / 'scgi'};
    sendfile on;
    keepalive_timeout 10s;
    server {{
        listen 80;
        listen 443 ssl;
        server_name _;
        ssl_certificate {self._cert};
        ssl_certificate_key {self._key};
        root {self.docroot};
    }}
}}
"""
        )
        self.child = Child(
            self.ns.argv(
                tool("nginx"),
                "-p",
                self.folder,
                "-c",
                conf,
                "-e",
                self.error_log,
                "-g",
                "daemon off;",
            ),
            self.folder,
            "nginx",
        )
        deadline = time.monotonic() + timeout
        while not self.ns.can_connect(wait_on, 443):
            if not self.child.running() or time.monotonic() >= deadline:
                raise BedError(
                    f"nginx did not start serving on {wait_on}\n{self.child.output()}\n"
                    f"--- error log ---\n{_read_text(self.error_log)[-4000:]}"
                )
            time.sleep(0.05)

    def stop(self) -> None:
        if self.child is not None:
            # SIGTERM is nginx's fast shutdown: the master takes its workers along.
            self.child.stop(signal.SIGTERM, timeout=10)

    def add_file(self, name: str, data: bytes | None = None, *, size: int | None = None) -> Path:
        """Places a file in the document root: the given bytes, or `size`
        bytes of a pattern that differs at every offset a range could start."""
        if (data is None) == (size is None):
            raise ValueError("give either data or size")
        path = self.docroot / name
        path.parent.mkdir(parents=True, exist_ok=True)
        if data is None:
            data = pattern_bytes(size)
        path.write_bytes(data)
        path.chmod(0o644)
        return path

    def requests(self) -> list[Request]:
        out = []
        for line in _read_text(self.access_log).splitlines():
            parts = line.split("\t")
            if len(parts) != 7:
                continue
            client, method, uri, status, sent, rng, scheme = parts
            out.append(
                Request(
                    client, method, uri, int(status), int(sent), "" if rng == "-" else rng, scheme
                )
            )
        return out

    def logs(self, tail: int = 4000) -> str:
        return (
            f"--- access log (tail) ---\n{_read_text(self.access_log)[-tail:]}\n"
            f"--- error log (tail) ---\n{_read_text(self.error_log)[-tail:]}"
        )


def bound_socket(kind: int, ip: str, port: int) -> socket.socket:
    """A socket of `kind` bound to ip:port (call it inside a namespace)."""
    s = socket.socket(socket.AF_INET, kind)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((ip, port))
    return s


class Servers:
    """A UDP echo and a TCP sink on a server address, in a namespace, each
    on a thread of its own. The echo sends every datagram back; the sink
    reads each connection to its end and answers "<client> <count> <sha256>".
    Both note (protocol, client address, byte count) for seen()."""

    def __init__(self, ns: Namespace, udp_port: int, tcp_port: int, ip: str = SERVER_IP):
        self._seen: list[tuple[str, str, int]] = []
        self._lock = threading.Lock()
        self.udp = ns.call(bound_socket, socket.SOCK_DGRAM, ip, udp_port)
        self.sink = ns.call(bound_socket, socket.SOCK_STREAM, ip, tcp_port)
        self.sink.listen(8)
        for fn in (self._echo, self._drain):
            threading.Thread(target=fn, daemon=True).start()

    def _note(self, proto: str, client: str, n: int) -> None:
        with self._lock:
            self._seen.append((proto, client, n))

    def _echo(self) -> None:
        while True:
            try:
                data, peer = self.udp.recvfrom(65536)
            except OSError:
                return
            if peer is None:  # shut down
                return
            self._note("udp", peer[0], len(data))
            self.udp.sendto(data, peer)

    def _drain(self) -> None:
        while True:
            try:
                conn, peer = self.sink.accept()
            except OSError:
                return
            with conn:
                h, n = hashlib.sha256(), 0
                try:
                    while chunk := conn.recv(65536):
                        h.update(chunk)
                        n += len(chunk)
                except OSError:  # a reset connection; the next one is served
                    continue
                self._note("tcp", peer[0], n)
                conn.sendall(f"{peer[0]} {n} {h.hexdigest()}\n".encode())

    def seen(self) -> list[tuple[str, str, int]]:
        with self._lock:
            return list(self._seen)

    def close(self) -> None:
        for s in (self.udp, self.sink):
            try:
                s.shutdown(socket.SHUT_RDWR)  # ends a blocked accept or recvfrom
            except OSError:
                pass
            s.close()


def pattern_bytes(size: int) -> bytes:
    """Deterministic content in which every 8-byte block holds its own offset,
    so a misplaced range shows up in a comparison."""
    whole = b"".join((i * 8).to_bytes(8, "big") for i in range((size + 7) // 8))
    return whole[:size]


def _world_readable(path: Path) -> None:
    path.chmod(
        path.stat().st_mode
        | stat.S_IRUSR
        | stat.S_IRGRP
        | stat.S_IROTH
        | stat.S_IXUSR
        | stat.S_IXGRP
        | stat.S_IXOTH
    )


# --- the bed ----------------------------------------------------------------


@dataclasses.dataclass(frozen=True)
class LinkSpec:
    """One of the PC's links: its interface name in pc and its ISP.

    Link n uses 10.n.0.0/24 towards its ISP (the PC is .2, the ISP's gateway
    .1) and 172.16.n.0/30 from the ISP to inet.
    """

    name: str
    number: int
    metric: int

    @property
    def pc_ip(self) -> str:
        return f"10.{self.number}.0.2"

    @property
    def gateway(self) -> str:
        return f"10.{self.number}.0.1"

    @property
    def subnet(self) -> str:
        return f"10.{self.number}.0.0/24"

    @property
    def isp_uplink_ip(self) -> str:
        return f"172.16.{self.number}.1"

    @property
    def inet_ip(self) -> str:
        return f"172.16.{self.number}.2"

    @property
    def isp(self) -> str:
        return f"isp{self.number}"


DEFAULT_LINKS = (LinkSpec("wlan0", 1, 100), LinkSpec("eth0", 2, 200))

# Interface names in the ISP namespaces: towards the PC and towards inet.
_ISP_CUSTOMER_SIDE = "pc"
_ISP_UPLINK_SIDE = "inet"


class NetBed:
    """The namespaces, links and servers of one test-bed.

    Use as a context manager, or call close(): it removes every namespace,
    link and process the bed made, also after a failure half-way through
    start(). Not thread-safe.
    """

    def __init__(
        self,
        links: Sequence[LinkSpec] = DEFAULT_LINKS,
        server_ips: Sequence[str] = (SERVER_IP,),
        folder: Path | None = None,
    ):
        if len({l.name for l in links}) != len(links) or len({l.number for l in links}) != len(
            links
        ):
            raise ValueError("link names and numbers must be unique")
        self.links = tuple(links)
        self.server_ips = tuple(server_ips)
        self.id = f"{NAME_PREFIX}{os.getpid()}-{next(_bed_numbers)}"
        self._own_folder = folder is None
        if folder is None:
            folder = Path(tempfile.mkdtemp(prefix=f"{_FOLDER_PREFIX}{self.id}-"))
        self.folder = folder
        self.folder.mkdir(parents=True, exist_ok=True)
        _world_readable(self.folder)
        self.pc = Namespace(f"{self.id}-pc")
        self.inet = Namespace(f"{self.id}-inet")
        self._isps = {l.name: Namespace(f"{self.id}-{l.isp}") for l in self.links}
        self._made: list[Namespace] = []
        self._cleanups: list[Callable[[], None]] = []
        self._children: list[Child] = []
        self.ca: TestCA | None = None
        self.web: WebServer | None = None
        self.closed = False

    # Building and removing

    def __enter__(self) -> "NetBed":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def namespaces(self) -> list[Namespace]:
        return [self.pc, *self._isps.values(), self.inet]

    def start(self) -> "NetBed":
        sweep_leftovers()
        for ns in self.namespaces():
            run([tool("ip"), "netns", "add", ns.name])
            self._made.append(ns)
            ns.ip("link", "set", "lo", "up")
        for ip in self.server_ips:
            self.inet.ip("addr", "add", f"{ip}/32", "dev", "lo")
        for link in self.links:
            self._wire(link)
        return self

    def _wire(self, link: LinkSpec) -> None:
        isp = self._isps[link.name]
        # Made inside pc directly: a "wlan0" or "eth0" may well exist on the
        # machine itself.
        self.pc.ip(
            "link",
            "add",
            link.name,
            "type",
            "veth",
            "peer",
            "name",
            _ISP_CUSTOMER_SIDE,
            "netns",
            isp.name,
        )
        isp.ip(
            "link",
            "add",
            _ISP_UPLINK_SIDE,
            "type",
            "veth",
            "peer",
            "name",
            link.isp,
            "netns",
            self.inet.name,
        )
        self.pc.ip("addr", "add", f"{link.pc_ip}/24", "dev", link.name)
        isp.ip("addr", "add", f"{link.gateway}/24", "dev", _ISP_CUSTOMER_SIDE)
        isp.ip("addr", "add", f"{link.isp_uplink_ip}/30", "dev", _ISP_UPLINK_SIDE)
        self.inet.ip("addr", "add", f"{link.inet_ip}/30", "dev", link.isp)
        for ns, dev in (
            (self.pc, link.name),
            (isp, _ISP_CUSTOMER_SIDE),
            (isp, _ISP_UPLINK_SIDE),
            (self.inet, link.isp),
        ):
            ns.ip("link", "set", dev, "up")
        isp.sysctl("net.ipv4.ip_forward", 1)
        isp.sysctl("net.ipv4.conf.all.rp_filter", 1)
        isp.sysctl(f"net.ipv4.conf.{_ISP_CUSTOMER_SIDE}.rp_filter", 1)
        isp.ip("route", "add", "default", "via", link.inet_ip)
        self.inet.ip("route", "add", link.subnet, "via", link.isp_uplink_ip)
        self.pc.ip(
            "route", "add", "default", "via", link.gateway, "dev", link.name, "metric", link.metric
        )

    def add_namespace(self, suffix: str) -> Namespace:
        """A further namespace of the bed's (a seeder's, say), its loopback
        up; the bed removes it on close."""
        ns = Namespace(f"{self.id}-{suffix}")
        run([tool("ip"), "netns", "add", ns.name])
        self._made.append(ns)
        ns.ip("link", "set", "lo", "up")
        return ns

    def on_close(self, fn: Callable[[], None]) -> None:
        """Registers a clean-up step; steps run last-registered first."""
        self._cleanups.append(fn)

    def close(self) -> None:
        if self.closed:
            return
        self.closed = True
        problems = []
        for fn in reversed(self._cleanups):
            try:
                fn()
            except Exception as e:  # the rest must still go
                problems.append(e)
        for ns in reversed(self._made):
            remove_namespace(ns.name)
        for child in self._children:
            if child.running():
                child.proc.kill()
                child.proc.wait()
        if self._own_folder and not os.environ.get("VELTRANO_E2E_KEEP"):
            shutil.rmtree(self.folder, ignore_errors=True)
        if problems:
            raise BedError(f"tear-down of {self.id}: {problems}")

    # Servers and processes

    def start_web_server(self) -> WebServer:
        """The HTTPS server on every server address, with a certificate from
        the bed's own CA (made here, once)."""
        if self.ca is None:
            self.ca = TestCA(self.folder / "ca")
        cert, key = self.ca.issue("server", ips=self.server_ips)
        self.web = WebServer(self.inet, self.folder / "web", cert, key)
        self.on_close(self.web.stop)
        try:
            self.web.start(wait_on=self.server_ips[0])
        finally:
            if self.web.child is not None:
                self._children.append(self.web.child)
        return self.web

    @property
    def probe_url(self) -> str:
        return f"https://{self.server_ips[0]}/"

    def spawn(
        self,
        ns: Namespace,
        argv: Sequence[Any],
        label: str,
        *,
        cwd: Path | None = None,
        env: dict[str, str] | None = None,
    ) -> Child:
        """Starts a process in a namespace; the bed stops it on close."""
        child = Child(ns.argv(*argv), self.folder, label, cwd=cwd, env=env)
        self._children.append(child)
        self.on_close(child.stop)
        return child

    def start_veltrano(
        self,
        binary: Path,
        *,
        port: int = 8765,
        profiles: Any = None,
        env: dict[str, str] | None = None,
        timeout: float = 30.0,
    ) -> "Veltrano":
        """Veltrano in pc, probing the bed's HTTPS server, serving its API on
        127.0.0.1:`port` there; returns once the API answers."""
        if self.web is None or self.ca is None:
            raise BedError("start the web server first: Veltrano probes it")
        app = Veltrano(
            self, binary, self.folder / "veltrano", port=port, profiles=profiles, env=env
        )
        self.on_close(app.stop)
        app.start(timeout)
        return app

    # Links and their faults

    def link(self, name: str) -> LinkSpec:
        for l in self.links:
            if l.name == name:
                return l
        raise KeyError(f"no link {name!r} in the bed (links: {[l.name for l in self.links]})")

    def isp(self, link: str) -> Namespace:
        self.link(link)
        return self._isps[link]

    def link_down(self, name: str, *, where: str = "isp") -> None:
        """Takes a link down: at the ISP's end (the PC's interface loses its
        carrier, like an unplugged cable or a lost access point) or in the PC
        (the interface is switched off, and its routes go with it)."""
        if where == "isp":
            self.isp(name).ip("link", "set", _ISP_CUSTOMER_SIDE, "down")
        elif where == "pc":
            self.pc.ip("link", "set", self.link(name).name, "down")
        else:
            raise ValueError(f"where must be 'isp' or 'pc', not {where!r}")

    def link_up(self, name: str, timeout: float = 5.0) -> None:
        """Brings both ends of a link up, puts its default route back and
        returns once both ends carry traffic."""
        link = self.link(name)
        isp = self.isp(name)
        isp.ip("link", "set", _ISP_CUSTOMER_SIDE, "up")
        self.pc.ip("link", "set", link.name, "up")
        self.pc.ip(
            "route",
            "replace",
            "default",
            "via",
            link.gateway,
            "dev",
            link.name,
            "metric",
            link.metric,
        )
        # An address resolution begun while the link was down would still
        # fail the first connection after it: start from a clean cache.
        self.pc.ip("neigh", "flush", "dev", link.name)
        isp.ip("neigh", "flush", "dev", _ISP_CUSTOMER_SIDE)
        # The kernel switches a device with a fresh carrier on with a delay
        # of its own, and drops what is sent before.
        poll(
            lambda: (_operstate(self.pc, link.name), _operstate(isp, _ISP_CUSTOMER_SIDE)),
            lambda states: states == ("up", "up"),
            timeout=timeout,
            interval=0.05,
            what=f"both ends of {name} up",
        )

    def blackhole(self, name: str) -> None:
        """Makes the ISP drop everything it would forward: the link stays up
        and its gateway answers, but nothing gets beyond it."""
        self.isp(name).ip("route", "replace", "blackhole", "default")

    def unblackhole(self, name: str) -> None:
        self.isp(name).ip("route", "replace", "default", "via", self.link(name).inet_ip)

    def rate_limit(self, name: str, kbit: int, *, upload: bool = False) -> None:
        """Shapes a link at its ISP to `kbit` kbit/s towards the PC, and the
        same from the PC when `upload` is set."""
        rate_bytes = kbit * 1000 // 8
        # About 20 ms of data: enough for tbf to keep up, small enough that
        # the first burst does not hide the rate on a short transfer.
        burst = max(rate_bytes // 50, 4 * 1514)
        isp = self.isp(name)
        devices = [_ISP_CUSTOMER_SIDE] + ([_ISP_UPLINK_SIDE] if upload else [])
        for dev in devices:
            isp.tc(
                "qdisc",
                "replace",
                "dev",
                dev,
                "root",
                "tbf",
                "rate",
                f"{kbit}kbit",
                "burst",
                burst,
                "latency",
                "200ms",
            )

    def clear_rate_limit(self, name: str) -> None:
        isp = self.isp(name)
        for dev in (_ISP_CUSTOMER_SIDE, _ISP_UPLINK_SIDE):
            isp.tc("qdisc", "del", "dev", dev, "root", check=False)  # fails when there is none

    def restore(self) -> None:
        """Every link back to normal: up, unshaped, routing onwards."""
        for link in self.links:
            self.clear_rate_limit(link.name)
            self.unblackhole(link.name)
            self.link_up(link.name)

    def operstate(self, name: str) -> str:
        """The kernel's operational state of a PC interface ("up", "down",
        "lowerlayerdown", ...)."""
        return _operstate(self.pc, self.link(name).name)

    def curl(
        self, url: str, *args: str, interface: str | None = None, timeout: float = 10.0
    ) -> subprocess.CompletedProcess:
        """curl inside pc, trusting the bed's CA. `interface` is passed to
        --interface as it stands: a device name, or "host!ADDRESS" to bind
        the address alone."""
        argv = [tool("curl"), "-sS", "--noproxy", "*", "-m", f"{timeout:g}"]
        if self.ca is not None:
            argv += ["--cacert", str(self.ca.cert)]
        if interface is not None:
            argv += ["--interface", interface]
        return self.pc.exec(*argv, *args, url, check=False, timeout=timeout + 10)

    def describe(self) -> str:
        """Addresses, routes and queueing of every namespace, for a failure
        report."""
        parts = []
        for ns in self._made:
            addrs = ns.ip("-br", "addr", check=False).stdout
            routes = ns.ip("route", check=False).stdout
            qdiscs = ns.tc("qdisc", "show", check=False).stdout
            parts.append(f"[{ns.name}]\n{addrs}{routes}{qdiscs}")
        return "\n".join(parts)


def _operstate(ns: Namespace, dev: str) -> str:
    out = ns.ip("-json", "link", "show", "dev", dev).stdout
    return json.loads(out)[0].get("operstate", "UNKNOWN").lower()


# --- Veltrano ---------------------------------------------------------------


@dataclasses.dataclass
class Answer:
    status: int
    body: bytes
    headers: dict[str, str]

    @property
    def text(self) -> str:
        return self.body.decode(errors="replace")

    def json(self) -> Any:
        return json.loads(self.body)


def veltrano_binary() -> Path:
    """The program under test: VELTRANO_BINARY (CTest sets it), else the
    default build folder of the repository."""
    if env := os.environ.get("VELTRANO_BINARY"):
        return Path(env)
    return Path(__file__).resolve().parent.parent.parent / "build" / "veltrano"


# Variables that would steer Veltrano away from the bed: proxies, another CA
# bundle, a desktop to open a window on, a service manager.
_FOREIGN_ENV = {
    "http_proxy",
    "https_proxy",
    "all_proxy",
    "no_proxy",
    "CURL_CA_BUNDLE",
    "DISPLAY",
    "WAYLAND_DISPLAY",
    "INVOCATION_ID",
    "VELTRANO_PROBE_URL",
    "SSL_CERT_FILE",
}


class Veltrano:
    """The program running in the bed's pc namespace.

    It runs from a copy in a folder of its own, which is also its working
    folder, so profiles.json and downloads/ land there and a profiles.json
    beside the build's binary is never read.
    """

    def __init__(
        self,
        bed: NetBed,
        binary: Path,
        folder: Path,
        *,
        port: int = 8765,
        profiles: Any = None,
        env: dict[str, str] | None = None,
    ):
        self.bed = bed
        self.binary = binary
        self.folder = folder
        self.port = port
        self.profiles = profiles
        self.extra_env = env or {}
        self.child: Child | None = None

    @property
    def profiles_path(self) -> Path:
        return self.folder / "profiles.json"

    def start(self, timeout: float = 30.0) -> None:
        if not self.binary.is_file():
            raise BedError(
                f"no Veltrano binary at {self.binary} " "(build it, or set VELTRANO_BINARY)"
            )
        self.folder.mkdir(parents=True, exist_ok=True)
        exe = self.folder / "veltrano"
        shutil.copy2(self.binary, exe)
        if self.profiles is not None:
            text = (
                self.profiles
                if isinstance(self.profiles, str)
                else json.dumps(self.profiles, indent=2)
            )
            self.profiles_path.write_text(text)
        env = {
            k: v
            for k, v in os.environ.items()
            if k not in _FOREIGN_ENV and k.lower() not in _FOREIGN_ENV
        }
        # The test page a desktop start opens is only recorded, never shown;
        # the record lies beside Veltrano's folder, which holds only its own files.
        env.update(
            {
                "VELTRANO_PROBE_URL": self.bed.probe_url,
                "SSL_CERT_FILE": str(self.bed.ca.cert),
                "TMPDIR": str(self.folder),
                "VELTRANO_BROWSER_LOG": str(self.bed.folder / "browser-opened.txt"),
            }
        )
        env.update(self.extra_env)
        self.child = Child(
            self.bed.pc.argv(exe, "-addr", "127.0.0.1", "-port", self.port),
            self.folder,
            "veltrano",
            cwd=self.folder,
            env=env,
        )
        self.bed._children.append(self.child)
        deadline = time.monotonic() + timeout
        while True:
            if not self.child.running():
                raise BedError(f"Veltrano ended before it served\n{self.child.output()}")
            try:
                answer = self.get("/api/links", timeout=5)
                if answer.status == 200 and "links" in answer.json():
                    return
            except (OSError, ValueError):
                pass
            if time.monotonic() >= deadline:
                raise BedError(
                    f"Veltrano did not answer /api/links within {timeout:g} s\n"
                    f"{self.child.output()}"
                )
            time.sleep(0.1)

    def stop(self) -> int | None:
        if self.child is None:
            return None
        return self.child.stop(signal.SIGTERM, timeout=10)

    def output(self) -> str:
        return self.child.output() if self.child is not None else "Veltrano was not started"

    # The API, called from inside pc

    def request(
        self, path: str, *, method: str = "GET", body: Any = None, timeout: float = 30.0
    ) -> Answer:
        """One HTTP request to the API. A dict or list body is sent as JSON,
        text or bytes as they are. Error statuses are answers, not exceptions."""
        if body is None:
            data = None
        elif isinstance(body, (dict, list)):
            data = json.dumps(body).encode()
        elif isinstance(body, str):
            data = body.encode()
        else:
            data = bytes(body)
        url = f"http://127.0.0.1:{self.port}{path}"

        def send() -> Answer:
            req = urllib.request.Request(url, data=data, method=method)
            opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
            try:
                with opener.open(req, timeout=timeout) as r:
                    return Answer(r.status, r.read(), dict(r.headers))
            except urllib.error.HTTPError as e:
                return Answer(e.code, e.read(), dict(e.headers))

        return self.bed.pc.call(send)

    def get(self, path: str, **kw: Any) -> Answer:
        return self.request(path, **kw)

    def post(self, path: str, body: Any = None, **kw: Any) -> Answer:
        return self.request(path, method="POST", body=body, **kw)

    def get_json(self, path: str, **kw: Any) -> Any:
        answer = self.get(path, **kw)
        if answer.status != 200:
            raise AssertionError(f"GET {path}: {answer.status} {answer.text!r}")
        return answer.json()

    def links(self) -> dict[str, dict]:
        """GET /api/links as a table by link name."""
        return {l["name"]: l for l in self.get_json("/api/links")["links"] or []}

    def wait_links(
        self, accept: Callable[[dict[str, dict]], bool], *, timeout: float, what: str
    ) -> dict[str, dict]:
        """Polls /api/links until accept() takes the table, and returns it."""
        return poll(self.links, accept, timeout=timeout, what=what)


def serve_datagrams(sock, answer):
    """Answers each datagram on `sock` with answer(data, peer) (None: no
    reply), on a thread of its own, until the socket is closed."""

    def run():
        while True:
            try:
                data, peer = sock.recvfrom(65536)
            except OSError:
                return
            if peer is None:
                return
            reply = answer(data, peer)
            if reply is not None:
                sock.sendto(reply, peer)

    threading.Thread(target=run, daemon=True).start()


def echo_connections(listener):
    """Accepts on `listener` until it is closed; every byte a connection
    sends comes back to it."""

    def talk(conn):
        with conn:
            try:
                while data := conn.recv(65536):
                    conn.sendall(data)
            except OSError:
                pass

    def accept():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=talk, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
