"""The application view in the test-bed: a program in pc that sends through
the virtual adapter shows up under its own executable, with its bytes, and
the preferences given to applications outlive the process."""

import json
import signal
import threading

import pytest

import netbed

MiB = 1 << 20
LINKS = ("wlan0", "eth0")


@pytest.fixture(scope="module")
def ready(bed, veltrano):
    veltrano.wait_links(
        lambda links: set(LINKS) <= links.keys() and all(links[n]["healthy"] for n in LINKS),
        timeout=25,
        what="wlan0 and eth0 healthy",
    )
    netbed.poll(
        lambda: bed.pc.ip("route").stdout,
        lambda r: "0.0.0.0/1" in r and "128.0.0.0/1" in r,
        timeout=20,
        what="the /1 routes into the adapter",
    )
    return veltrano


def apps(app):
    return {a["name"]: a for a in app.get_json("/api/apps")["apps"]}


def test_curl_through_the_relay_is_shown_under_its_executable(bed, ready):
    size = 2 * MiB
    bed.web.add_file("apps.bin", size=size)
    # Slow enough that curl still holds its socket when the owner is looked up.
    r = bed.curl(
        f"http://{netbed.SERVER_IP}/apps.bin", "-o", "/dev/null", "--limit-rate", "1M", timeout=30
    )
    assert r.returncode == 0, r.stderr
    rows = netbed.poll(
        lambda: apps(ready),
        lambda a: a.get("curl", {}).get("bytesDown", 0) >= size,
        timeout=10,
        what="curl's row with its bytes",
    )
    curl = rows["curl"]
    assert curl["flows"] >= 1 and curl["bytesUp"] > 0
    assert set(curl["links"]) <= set(LINKS) and curl["links"], curl
    assert curl["canPrefer"] is True
    flows = [f for f in ready.get_json("/api/adapter")["flows"] if f.get("app") == "curl"]
    assert all(f["exePath"].endswith("/curl") for f in flows), flows


def test_a_preference_is_checked_and_survives_a_restart(bed, ready):
    refused = ready.post("/api/apps/pref", {"app": "curl", "preferredLink": 'lte "x"'})
    assert refused.status == 400
    assert refused.text == 'no link named "lte \\"x\\"" — pick one from the list\n'
    assert (
        ready.post("/api/apps/pref", {"app": "/usr/bin/curl", "preferredLink": "ETH0"}).status
        == 200
    )
    assert ready.post("/api/apps/pref", {"app": "Other", "preferredLink": "wlan0"}).status == 200

    ready.stop()
    ready.start()
    rows = apps(ready)
    assert rows["curl"]["preferredLink"] == "ETH0"
    assert rows["other"] == {
        "name": "other",
        "flows": 0,
        "bytesUp": 0,
        "bytesDown": 0,
        "rateUp": 0,
        "rateDown": 0,
        "links": None,
        "preferredLink": "wlan0",
        "canPrefer": True,
    }


def test_a_kill_during_saves_leaves_a_readable_file(bed, ready):
    stop = threading.Event()

    def burst():
        i = 0
        while not stop.is_set():
            try:
                ready.post(
                    "/api/apps/pref", {"app": f"app{i % 50}", "preferredLink": "eth0"}, timeout=2
                )
            except OSError:
                return  # the program is gone
            i += 1

    writers = [threading.Thread(target=burst) for _ in range(3)]
    for t in writers:
        t.start()
    netbed.poll(
        lambda: (ready.folder / "app_prefs.json").exists(), bool, timeout=10, what="the first save"
    )
    ready.child.stop(signal.SIGKILL)
    stop.set()
    for t in writers:
        t.join(timeout=10)
    prefs = json.loads((ready.folder / "app_prefs.json").read_text())
    assert prefs["curl"] == {"preferredLink": "ETH0"}
    assert all(v == {"preferredLink": "eth0"} for k, v in prefs.items() if k.startswith("app"))
