"""The hotspot through a stand-in nmcli on Veltrano's PATH: the saved Wi-Fi
network is read, the hotspot starts and stops, and the passphrase shows up
in no command line, answer or console line."""

import os

import pytest

import netbed

PASS = "s3cret: pass\\word"

FAKE_NMCLI = r"""#!/bin/sh
printf '%s\n' "$*" >> "$NMCLI_LOG"
case "$*" in
  "-t -f DEVICE,TYPE device status") printf 'eth0:ethernet\nwlan9:wifi\n' ;;
  "-t -f WIFI-PROPERTIES.AP device show wlan9") printf 'WIFI-PROPERTIES.AP:yes\n' ;;
  "-t -f NAME,TYPE connection show --active") printf 'Caf\303\251 \\: Home:802-11-wireless\n' ;;
  *"-g 802-11-wireless.ssid "*) printf 'Caf\303\251 : Home\n' ;;
  *"-g 802-11-wireless-security.psk "*) printf '%s\n' "$FAKE_PSK" ;;
  *" connection up id Veltrano hotspot passwd-file "*)
    file="${*##* passwd-file }"
    cat "$file" >> "$NMCLI_SECRETS"
    stat -c '%a' "$file" >> "$NMCLI_SECRETS" ;;
esac
exit 0
"""


@pytest.fixture(scope="module")
def veltrano(bed):
    fake = bed.folder / "fakebin"
    fake.mkdir()
    script = fake / "nmcli"
    script.write_text(FAKE_NMCLI)
    script.chmod(0o755)
    env = {
        "PATH": f"{fake}:{os.environ.get('PATH', '/usr/bin:/bin')}",
        "NMCLI_LOG": str(bed.folder / "nmcli.log"),
        "NMCLI_SECRETS": str(bed.folder / "nmcli.secrets"),
        "FAKE_PSK": PASS,
    }
    return bed.start_veltrano(netbed.veltrano_binary(), env=env)


def test_the_hotspot_starts_and_stops_without_showing_its_passphrase(bed, veltrano):
    status = veltrano.get_json("/api/hotspot")
    assert status["supported"] is True, status
    assert status["ssid"] == "Café : Home" and status["profileSsid"] == "Café : Home"
    assert status["key"] == ""

    assert veltrano.post("/api/hotspot/start").json() == {"ok": True}
    assert veltrano.get_json("/api/hotspot")["running"] is True
    assert veltrano.post("/api/hotspot/stop").json() == {"ok": True}
    assert veltrano.get_json("/api/hotspot")["running"] is False

    calls = (bed.folder / "nmcli.log").read_text()
    assert "connection add type wifi ifname wlan9 con-name Veltrano hotspot" in calls
    assert "connection down id Veltrano hotspot" in calls
    assert PASS not in calls
    # The passphrase reached nmcli in a file only root could read, gone after.
    secrets = (bed.folder / "nmcli.secrets").read_text().splitlines()
    assert secrets == [f"802-11-wireless-security.psk:{PASS}", "600"]
    assert not list(veltrano.folder.glob("hotspot-*"))
    assert PASS not in veltrano.get("/api/hotspot").text
    assert PASS not in veltrano.output()
