"""Fixtures of the end-to-end tests: a test-bed per module, Veltrano in it.

A test module gets a bed with `bed` and a running Veltrano with `veltrano`;
both are module-scoped, since building them costs seconds. A module changes
what it gets by overriding the small fixtures below in its own file:

    @pytest.fixture(scope="module")
    def bed_links():            # the PC's links
        return (LinkSpec("wlan0", 1, 100), LinkSpec("eth0", 2, 200), LinkSpec("usb0", 3, 300))

    @pytest.fixture(scope="module")
    def veltrano_profiles():    # profiles.json written before the start
        return {...}

After every test the bed's links are restored (up, unshaped, routing), so a
test that fails half-way through a fault does not leave it to the next one.
When a test fails, its report carries Veltrano's output, the web server's logs
and the bed's addresses and routes.
"""

import signal
import sys

import pytest

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__

import netbed  # noqa: E402


def _interrupt(signum, frame):
    raise KeyboardInterrupt(f"signal {signum}")


# A SIGTERM (a CTest time-out, a stopped CI job) then ends the session the
# way Ctrl-C does: fixtures are finalised and the namespaces removed.
signal.signal(signal.SIGTERM, _interrupt)


@pytest.fixture(scope="session")
def bed_available():
    reason = netbed.unavailable_reason()
    if reason:
        pytest.skip(reason)


@pytest.fixture(scope="module")
def bed_links():
    return netbed.DEFAULT_LINKS


@pytest.fixture(scope="module")
def bed(bed_available, bed_links):
    """A started bed with its HTTPS server running."""
    with netbed.NetBed(links=bed_links) as b:
        b.start()
        b.start_web_server()
        yield b


@pytest.fixture(scope="module")
def veltrano_profiles():
    return None  # Veltrano writes its defaults on first start


@pytest.fixture(scope="module")
def veltrano(bed, veltrano_profiles):
    binary = netbed.veltrano_binary()
    if not binary.is_file():
        pytest.fail(f"no Veltrano binary at {binary}: build it first, or set VELTRANO_BINARY")
    return bed.start_veltrano(binary, profiles=veltrano_profiles)


@pytest.fixture(autouse=True)
def _links_restored(request):
    yield
    if "bed" in request.fixturenames:
        b = request.getfixturevalue("bed")
        if not b.closed:
            b.restore()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if not report.failed:
        return
    args = getattr(item, "funcargs", {})
    app = args.get("veltrano")
    if isinstance(app, netbed.Veltrano):
        report.sections.append(("Veltrano", app.output()))
    b = args.get("bed")
    if isinstance(b, netbed.NetBed) and not b.closed:
        if b.web is not None:
            report.sections.append(("web server", b.web.logs()))
        try:
            report.sections.append(("test-bed", b.describe()))
        except netbed.BedError as e:
            report.sections.append(("test-bed", f"could not be described: {e}"))
