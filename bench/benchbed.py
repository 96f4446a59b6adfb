"""What the benchmarks share on top of the test-bed (tests/e2e/netbed.py):
the two links they measure, why a run cannot take place here, a file's
digest and the wait for both links to be healthy."""

from __future__ import annotations

import hashlib
import shutil
import sys
from pathlib import Path
from typing import Callable

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))

import netbed  # noqa: E402

MiB = 1 << 20
LINKS = ("wlan0", "eth0")


def skip_reason(binary: Path, tool: str, *beds: Callable[[], str | None]) -> str | None:
    """Why the benchmark cannot run: no test-bed (nor any of `beds`), no
    binary, or no `tool` to measure against; None when it can."""
    for unavailable in (netbed.unavailable_reason, *beds):
        if reason := unavailable():
            return reason
    if not binary.is_file():
        return f"no Veltrano binary at {binary}"
    if shutil.which(tool, path=netbed._TOOL_PATH) is None:
        return f"needs {tool} (scripts/bootstrap installs it)"
    return None


def sha256_of(path: Path) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while block := f.read(4 * MiB):
            digest.update(block)
    return digest.hexdigest()


def wait_healthy(app: netbed.Veltrano, names=LINKS) -> None:
    app.wait_links(
        lambda links: all(n in links and links[n]["healthy"] for n in names),
        timeout=60,
        what=" and ".join(names) + " healthy",
    )


def routes(bed: netbed.NetBed) -> str:
    return bed.pc.ip("route", "show").stdout


def adapter_off(bed: netbed.NetBed, app: netbed.Veltrano) -> None:
    """Switches the adapter off and waits until no route leads into it, so
    that nothing bonds the clients measured beside Veltrano."""
    answer = app.post("/api/adapter/stop")
    if answer.status != 200:
        raise RuntimeError(f"POST /api/adapter/stop: {answer.status} {answer.text}")
    netbed.poll(
        lambda: routes(bed),
        lambda r: "Veltrano" not in r,
        timeout=10,
        what="no routes into the adapter",
    )
