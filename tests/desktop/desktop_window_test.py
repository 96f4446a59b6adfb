#!/usr/bin/env python3
"""The app window on a virtual screen.

The real program starts in desktop mode under xvfb-run, in a network
namespace of its own (the adapter it switches on stays there) and with its
state in a temporary folder. The test waits for the window, checks its
title, takes a screenshot once the page shows (saved as an artifact), checks
that the test page was only recorded, then closes the window the way a
window manager's close button does and expects the program to end cleanly.

    desktop_window_test.py VELTRANO_BINARY ARTIFACTS_DIR

Exit status 0: passed, 1: failed, 77: skipped (CTest's SKIP_RETURN_CODE).
Only the standard library; the X calls go through libX11 with ctypes.
"""

import ctypes
import ctypes.util
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib
from pathlib import Path

SKIP = 77
UNDER_XVFB = "VELTRANO_WINDOW_TEST_XVFB"
SCREEN = (1280, 900)
# The page draws text, cards and buttons: far more shades than a blank or
# half-drawn window ever has.
MIN_COLOURS = 16


class Failed(Exception):
    pass


def skip(why: str) -> None:
    print(f"SKIPPED: {why}")
    sys.exit(SKIP)


def expected_title() -> str:
    header = Path(__file__).resolve().parent.parent.parent / "src" / "app" / "version.h"
    version = re.search(r'kVersion = "([^"]+)"', header.read_text()).group(1)
    return f"Veltrano {version}"


# --- X11 through ctypes ------------------------------------------------------


class XImage(ctypes.Structure):
    _fields_ = [
        ("width", ctypes.c_int),
        ("height", ctypes.c_int),
        ("xoffset", ctypes.c_int),
        ("format", ctypes.c_int),
        ("data", ctypes.POINTER(ctypes.c_ubyte)),
        ("byte_order", ctypes.c_int),
        ("bitmap_unit", ctypes.c_int),
        ("bitmap_bit_order", ctypes.c_int),
        ("bitmap_pad", ctypes.c_int),
        ("depth", ctypes.c_int),
        ("bytes_per_line", ctypes.c_int),
        ("bits_per_pixel", ctypes.c_int),
        ("red_mask", ctypes.c_ulong),
        ("green_mask", ctypes.c_ulong),
        ("blue_mask", ctypes.c_ulong),
        ("obdata", ctypes.c_void_p),
        # create_image, destroy_image, get_pixel, put_pixel, sub_image, add_pixel
        ("funcs", ctypes.c_void_p * 6),
    ]


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int),
        ("serial", ctypes.c_ulong),
        ("send_event", ctypes.c_int),
        ("display", ctypes.c_void_p),
        ("window", ctypes.c_ulong),
        ("message_type", ctypes.c_ulong),
        ("format", ctypes.c_int),
        ("data", ctypes.c_long * 5),
    ]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


class X11:
    ZPIXMAP = 2
    CLIENT_MESSAGE = 33

    def __init__(self) -> None:
        lib = ctypes.util.find_library("X11") or "libX11.so.6"
        self.x = ctypes.CDLL(lib)
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XGetImage.restype = ctypes.POINTER(XImage)
        self.x.XGetImage.argtypes = [
            ctypes.c_void_p,
            ctypes.c_ulong,
            ctypes.c_int,
            ctypes.c_int,
            ctypes.c_uint,
            ctypes.c_uint,
            ctypes.c_ulong,
            ctypes.c_int,
        ]
        self.x.XInternAtom.restype = ctypes.c_ulong
        self.x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.x.XSendEvent.argtypes = [
            ctypes.c_void_p,
            ctypes.c_ulong,
            ctypes.c_int,
            ctypes.c_long,
            ctypes.POINTER(XEvent),
        ]
        self.x.XFlush.argtypes = [ctypes.c_void_p]
        self.dpy = self.x.XOpenDisplay(None)
        if not self.dpy:
            raise Failed(f"cannot open the display {os.environ.get('DISPLAY')}")
        self.root = self.x.XDefaultRootWindow(self.dpy)

    def grab(self, x: int, y: int, w: int, h: int) -> list[bytes]:
        """The screen's rows in the rectangle, as RGB bytes."""
        img = self.x.XGetImage(self.dpy, self.root, x, y, w, h, 0xFFFFFFFF, self.ZPIXMAP)
        if not img:
            raise Failed("XGetImage failed")
        im = img.contents
        if im.bits_per_pixel != 32 or im.red_mask != 0xFF0000 or im.blue_mask != 0xFF:
            raise Failed(
                f"unexpected screen format: {im.bits_per_pixel} bpp, " f"red mask {im.red_mask:#x}"
            )
        raw = ctypes.string_at(im.data, im.bytes_per_line * h)
        rows = []
        for r in range(h):
            line = raw[r * im.bytes_per_line : r * im.bytes_per_line + w * 4]
            rgb = bytearray(w * 3)
            rgb[0::3] = line[2::4]
            rgb[1::3] = line[1::4]
            rgb[2::3] = line[0::4]
            rows.append(bytes(rgb))
        destroy = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(XImage))(im.funcs[1])
        destroy(img)
        return rows

    def close_window(self, window: int) -> None:
        """WM_DELETE_WINDOW, what a window manager sends for its close button."""
        ev = XEvent()
        ev.xclient.type = self.CLIENT_MESSAGE
        ev.xclient.window = window
        ev.xclient.message_type = self.x.XInternAtom(self.dpy, b"WM_PROTOCOLS", 0)
        ev.xclient.format = 32
        ev.xclient.data[0] = self.x.XInternAtom(self.dpy, b"WM_DELETE_WINDOW", 0)
        ev.xclient.data[1] = 0  # CurrentTime
        self.x.XSendEvent(self.dpy, window, 0, 0, ctypes.byref(ev))
        self.x.XFlush(self.dpy)


def colours(rows: list[bytes]) -> int:
    seen: set[bytes] = set()
    for row in rows:
        seen.update(row[i : i + 3] for i in range(0, len(row), 3))
    return len(seen)


def write_png(path: Path, rows: list[bytes], width: int) -> None:
    def chunk(kind: bytes, data: bytes) -> bytes:
        return (
            struct.pack(">I", len(data))
            + kind
            + data
            + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
        )

    ihdr = struct.pack(">IIBBBBB", width, len(rows), 8, 2, 0, 0, 0)
    idat = zlib.compress(b"".join(b"\x00" + row for row in rows), 6)
    path.write_bytes(
        b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", idat) + chunk(b"IEND", b"")
    )


# --- The test -----------------------------------------------------------------


def find_window(title: str) -> tuple[int, int, int, int, int] | None:
    """(id, width, height, x, y) of the top-level window with `title`."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    for line in tree.splitlines():
        m = re.match(r'\s*(0x[0-9a-f]+) "(.*?)":.*?(\d+)x(\d+)\+(-?\d+)\+(-?\d+)', line)
        if m and m.group(2) == title:
            return (int(m.group(1), 16), *(int(m.group(i)) for i in range(3, 7)))
    return None


def output_of(log: Path) -> str:
    return log.read_text(errors="replace") if log.exists() else ""


def run(binary: Path, artifacts: Path) -> None:
    title = expected_title()
    ns = f"veltrano-window-{os.getpid()}"
    folder = Path(tempfile.mkdtemp(prefix="veltrano-window-"))
    proc = None
    try:
        subprocess.run(["ip", "netns", "add", ns], check=True)
        subprocess.run(["ip", "-n", ns, "link", "set", "lo", "up"], check=True)
        exe = folder / "veltrano"
        shutil.copy2(binary, exe)
        opened = folder / "browser-opened.txt"
        env = {
            k: v
            for k, v in os.environ.items()
            if k.lower() not in {"http_proxy", "https_proxy", "all_proxy", "no_proxy"}
            and k not in {"INVOCATION_ID", "WAYLAND_DISPLAY", "VELTRANO_PROBE_URL"}
        }
        # The engine's data and caches land in the folder, not in a home.
        env.update(
            {
                "HOME": str(folder),
                "XDG_CONFIG_HOME": str(folder / "config"),
                "XDG_DATA_HOME": str(folder / "data"),
                "XDG_CACHE_HOME": str(folder / "cache"),
                "TMPDIR": str(folder),
                "VELTRANO_BROWSER_LOG": str(opened),
                "VELTRANO_PROBE_URL": "https://192.0.2.1/",
            }
        )
        # Under the sanitizers: the leak check's tracer crashes on the browser
        # engine's own threads at exit, so it is left out for this program.
        if "ASAN_OPTIONS" in env:
            env["ASAN_OPTIONS"] += ":detect_leaks=0"
        log = folder / "veltrano.log"
        with open(log, "wb") as out:
            proc = subprocess.Popen(
                ["ip", "netns", "exec", ns, str(exe), "-port", "8765"],
                cwd=folder,
                env=env,
                stdout=out,
                stderr=subprocess.STDOUT,
            )

        window = None
        deadline = time.monotonic() + 60
        while window is None:
            if proc.poll() is not None:
                raise Failed(
                    f"Veltrano ended (status {proc.returncode}) before its window "
                    f"showed\n{output_of(log)}"
                )
            if time.monotonic() > deadline:
                tree = subprocess.run(
                    ["xwininfo", "-root", "-tree"], capture_output=True, text=True
                ).stdout
                raise Failed(f"no window titled {title!r} within 60 s\n{tree}\n{output_of(log)}")
            window = find_window(title)
            if window is None:
                time.sleep(0.2)
        wid, w, h, x, y = window
        print(f"window {wid:#x} {title!r}: {w}x{h}+{x}+{y}")
        if (w, h) != (1120, 780):
            raise Failed(f"the window is {w}x{h}, not 1120x780")
        if (x, y) != ((SCREEN[0] - w) // 2, (SCREEN[1] - h) // 2):
            raise Failed(f"the window at +{x}+{y} is not centred on the {SCREEN} screen")

        x11 = X11()
        count = 0
        deadline = time.monotonic() + 60
        while count < MIN_COLOURS and time.monotonic() < deadline:
            time.sleep(0.5)
            count = colours(x11.grab(x, y, w, h))
        time.sleep(1)  # what is still loading settles
        screen = x11.grab(0, 0, *SCREEN)
        artifacts.mkdir(parents=True, exist_ok=True)
        shot = artifacts / "desktop-window.png"
        write_png(shot, screen, SCREEN[0])
        count = colours(x11.grab(x, y, w, h))
        print(f"screenshot {shot}: {count} colours in the window")
        if count < MIN_COLOURS:
            raise Failed(
                f"the window shows {count} colour(s) only: the page did not render "
                f"(see {shot})\n{output_of(log)}"
            )

        text = output_of(log)
        recorded = opened.read_text().splitlines() if opened.exists() else []
        if "adapter auto-on (v" in text:
            if len(recorded) != 1 or not recorded[0].startswith("https://"):
                raise Failed(f"the test page was not recorded once: {recorded}\n{text}")
        elif recorded:
            raise Failed(f"a test page was opened though the adapter did not start: {recorded}")

        x11.close_window(wid)
        try:
            status = proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            raise Failed(
                f"Veltrano still runs 30 s after its window was closed\n" f"{output_of(log)}"
            ) from None
        if status != 0:
            raise Failed(
                f"Veltrano ended with status {status} after the window closed\n" f"{output_of(log)}"
            )
        print("the window closed and Veltrano ended with status 0")
    finally:
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.wait()
        subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)
        shutil.rmtree(folder, ignore_errors=True)


def main() -> int:
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    binary, artifacts = Path(sys.argv[1]).resolve(), Path(sys.argv[2]).resolve()
    if not binary.is_file():
        print(f"no Veltrano binary at {binary}", file=sys.stderr)
        return 1
    if os.environ.get(UNDER_XVFB) != "1":
        if shutil.which("xvfb-run") is None:
            skip("xvfb-run is not installed (package xvfb; scripts/bootstrap test)")
        if shutil.which("xwininfo") is None:
            skip("xwininfo is not installed (package x11-utils; scripts/bootstrap test)")
        if b"libwebkit2gtk-4.1.so.0" not in binary.read_bytes():
            skip(
                "this Veltrano was built without WebKitGTK (scripts/bootstrap desktop, "
                "then configure again)"
            )
        libs = subprocess.run(["ldconfig", "-p"], capture_output=True, text=True).stdout
        if "libwebkit2gtk-4.1.so.0" not in libs:
            skip("the WebKitGTK 4.1 library is not installed")
        if os.geteuid() != 0:
            skip("needs root for a network namespace of its own")
        env = dict(os.environ, **{UNDER_XVFB: "1"})
        screen = f"-screen 0 {SCREEN[0]}x{SCREEN[1]}x24"
        return subprocess.run(
            ["xvfb-run", "-a", "-s", screen, sys.executable, __file__, str(binary), str(artifacts)],
            env=env,
        ).returncode
    try:
        run(binary, artifacts)
    except Failed as e:
        print(f"FAILED: {e}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
