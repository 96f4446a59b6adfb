"""Veltrano's links in the test-bed: discovery, health probes through each
link, faults and recovery, the refresh and the saving of link settings."""

import json

import pytest

import netbed

USED_MB = 12.5  # eth0's usage, kept across every save


@pytest.fixture(scope="module")
def veltrano_profiles():
    # eth0 starts with settings of its own (its kind's defaults plus some
    # usage); wlan0 has none, so both ways of filling a link are seen.
    links = {"eth0": {"enabled": True, "priority": 2, "capMB": 0, "usedMB": USED_MB, "weight": 0}}
    return {
        "current": "Download",
        "profiles": {
            "Download": {"name": "Download", "windowFrom": "", "windowTo": "", "links": links},
            "Roaming": {"name": "Roaming", "windowFrom": "", "windowTo": "", "links": {}},
        },
        "hotspot": {},
    }


# A probe that cannot connect gives up after 5 s, and passes come 2 s apart:
# a fault shows within the pass running when it came, plus one more.
FAULT_SHOWS_WITHIN = 20
RECOVERY_SHOWS_WITHIN = 25


def healthy(link):
    return link["healthy"] and link["latencyMs"] >= 0


def both_healthy(links):
    return {"wlan0", "eth0"} <= links.keys() and all(healthy(links[n]) for n in ("wlan0", "eth0"))


def test_both_links_are_listed_healthy_with_their_kinds(veltrano):
    links = veltrano.wait_links(
        both_healthy,
        timeout=RECOVERY_SHOWS_WITHIN,
        what="first health pass: wlan0 and eth0 healthy",
    )
    answer = veltrano.get_json("/api/links")
    assert set(answer) == {"links", "profile", "inWindow", "windowFrom", "windowTo", "tether"}
    assert answer["profile"] == "Download" and answer["inWindow"] is True
    physical = [l["name"] for l in answer["links"] if not l.get("virtual")]
    assert physical == ["wlan0", "eth0"]  # by priority
    # The bonded adapter, once it runs, is listed as the virtual link it is.
    assert all(l.get("virtual") for l in answer["links"] if l["name"] == "Veltrano"), answer[
        "links"
    ]
    assert answer["tether"] in (
        "Tether: none found (interfaces seen: wlan0, eth0)",
        "Tether: none found (interfaces seen: wlan0, eth0, Veltrano)",
    )

    expected = {
        "wlan0": {"kind": "Wi-Fi", "ip": "10.1.0.2", "priority": 1, "usedMB": 0},
        "eth0": {"kind": "Ethernet", "ip": "10.2.0.2", "priority": 2, "usedMB": USED_MB},
    }
    for name, want in expected.items():
        link = links[name]
        assert {k: link[k] for k in want} == want, link
        assert link["up"] is True and link["enabled"] is True, link
        assert link["capMB"] == 0 and link["weight"] == 0 and "virtual" not in link, link
        # The whole probe stays inside the machine: far below its time-out.
        assert 0 <= link["latencyMs"] < 5000, link


def test_each_probe_reaches_the_server_from_its_own_links_address(bed, veltrano):
    wanted = {l.pc_ip for l in bed.links}

    def probe_clients():
        return {r.client for r in bed.web.requests() if r.method == "HEAD" and r.uri == "/"}

    seen = netbed.poll(
        probe_clients,
        lambda s: wanted <= s,
        timeout=RECOVERY_SHOWS_WITHIN,
        what=f"HEAD / from {sorted(wanted)}",
    )
    assert seen == wanted, f"probes came from addresses that are no link's: {seen - wanted}"
    assert all(
        r.status == 200 and r.scheme == "https" for r in bed.web.requests() if r.method == "HEAD"
    )


FAULTS = [
    # (name, break it, wlan0's "up" while broken)
    ("down at the ISP", lambda b: b.link_down("wlan0", where="isp"), False),
    ("down in the PC", lambda b: b.link_down("wlan0", where="pc"), False),
    ("blackholed beyond the first hop", lambda b: b.blackhole("wlan0"), True),
]


@pytest.mark.parametrize("fault,up", [f[1:] for f in FAULTS], ids=[f[0] for f in FAULTS])
def test_a_broken_link_turns_unhealthy_and_recovers(bed, veltrano, fault, up):
    veltrano.wait_links(both_healthy, timeout=RECOVERY_SHOWS_WITHIN, what="both links healthy")

    fault(bed)
    links = veltrano.wait_links(
        lambda ls: not ls["wlan0"]["healthy"],
        timeout=FAULT_SHOWS_WITHIN,
        what="wlan0 unhealthy after the fault",
    )
    assert links["wlan0"]["latencyMs"] == -1, links["wlan0"]
    assert links["wlan0"]["up"] is up, links["wlan0"]
    assert links["wlan0"]["ip"] == "10.1.0.2", "a link that is down keeps its address"
    assert healthy(links["eth0"]), f"the other link suffered too: {links['eth0']}"

    bed.restore()
    veltrano.wait_links(
        both_healthy,
        timeout=RECOVERY_SHOWS_WITHIN,
        what="wlan0 healthy again after the fault ended",
    )


def test_refresh_answers_with_the_health_of_that_moment(bed, veltrano):
    veltrano.wait_links(both_healthy, timeout=RECOVERY_SHOWS_WITHIN, what="both links healthy")

    # The refresh waits for a pass under way and then runs its own, so its
    # answer already knows of a fault that began just before it.
    bed.blackhole("wlan0")
    answer = veltrano.post("/api/links/refresh")
    assert answer.status == 200, answer.text
    body = answer.json()
    assert set(body) == {"links", "profile", "inWindow", "windowFrom", "windowTo"}
    links = {l["name"]: l for l in body["links"]}
    assert (links["wlan0"]["healthy"], links["wlan0"]["latencyMs"]) == (False, -1)
    assert links["wlan0"]["up"] is True
    assert healthy(links["eth0"]), links["eth0"]
    # The refresh's pass is the cache that /api/links answers from.
    assert not veltrano.links()["wlan0"]["healthy"]

    bed.unblackhole("wlan0")
    links = {l["name"]: l for l in veltrano.post("/api/links/refresh").json()["links"]}
    assert healthy(links["wlan0"]) and healthy(links["eth0"]), links


SAVES = [
    # (link, sent, stored: enabled, priority, capMB, weight)
    ("eth0", {"enabled": True, "priority": 0, "capMB": -5, "weight": 250}, (True, 1, 0, 100)),
    ("eth0", {"enabled": False, "priority": -7, "capMB": 3000, "weight": -1}, (False, 1, 3000, 0)),
    ("eth0", {"enabled": True, "priority": 4, "capMB": 0, "weight": 100}, (True, 4, 0, 100)),
    # Missing keys read as false and 0, then clamp.
    ("eth0", {}, (False, 1, 0, 0)),
    ("wlan0", {"enabled": True, "priority": 3, "capMB": 50, "weight": 40}, (True, 3, 50, 40)),
]


@pytest.fixture
def settings_restored(veltrano):
    yield
    for name, priority in (("wlan0", 1), ("eth0", 2)):
        veltrano.post(
            "/api/links/save",
            {"name": name, "enabled": True, "priority": priority, "capMB": 0, "weight": 0},
        )


@pytest.mark.parametrize("name,sent,stored", SAVES)
def test_save_clamps_the_settings_and_keeps_the_usage(
    veltrano, settings_restored, name, sent, stored
):
    answer = veltrano.post("/api/links/save", {"name": name, **sent})
    assert (answer.status, answer.json()) == (200, {"ok": True}), answer.text

    used = USED_MB if name == "eth0" else 0
    link = veltrano.links()[name]
    assert (link["enabled"], link["priority"], link["capMB"], link["weight"]) == stored, link
    assert link["usedMB"] == used, link

    on_disk = json.loads(veltrano.profiles_path.read_text())["profiles"]["Download"]["links"][name]
    enabled, priority, cap, weight = stored
    assert on_disk == {
        "enabled": enabled,
        "priority": priority,
        "capMB": cap,
        "usedMB": used,
        "weight": weight,
    }

    # The list follows the new priorities; equal ones go by name.
    listed = veltrano.get_json("/api/links")["links"]
    assert listed == sorted(listed, key=lambda l: (l["priority"], l["name"]))
