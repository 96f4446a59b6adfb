// The browser extension, unpacked into Chromium (headless, --load-extension)
// inside the test-bed's pc namespace, where the program answers at the
// extension's own fixed address, 127.0.0.1:8765: so the files are loaded as
// they ship. Downloads come from a small server next to the browser.
import { describe, test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { cpSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import {
  launchBrowser,
  repoRoot,
  startBed,
  unavailableReason,
  uiAddress,
  until,
} from "./harness.mjs";

const skip = await unavailableReason();
const here = path.dirname(new URL(import.meta.url).pathname);

// download_server.mjs inside the pc namespace; resolves once it listens.
async function startDownloadServer(ns) {
  const child = spawn(
    "ip",
    ["netns", "exec", ns, process.execPath, path.join(here, "download_server.mjs")],
    {
      stdio: ["pipe", "pipe", "inherit"],
      env: { ...process.env, PATH: `${process.env.PATH}:/usr/sbin:/sbin` },
    },
  );
  const events = [];
  const lines = createInterface({ input: child.stdout });
  const hello = await new Promise((resolve, reject) => {
    lines.on("line", (line) => {
      const msg = JSON.parse(line);
      if (msg.port) resolve(msg);
      else events.push(msg);
    });
    child.on("exit", (code) => reject(new Error(`the download server ended (status ${code})`)));
  });
  return {
    base: `http://127.0.0.1:${hello.port}`,
    infoHash: hello.infoHash,
    magnetHash: hello.magnetHash,
    events,
    stop: () => child.stdin.end(),
  };
}

describe("the browser extension", { skip: skip || false }, () => {
  let bed, browser, worker, web, folder;

  before(async () => {
    bed = await startBed();
    if (bed.skip) throw new Error(`the test-bed cannot run here: ${bed.skip}`);
    web = await startDownloadServer(bed.ns);
    // A copy, so that nothing the browser writes lands in the source tree.
    folder = mkdtempSync(path.join(tmpdir(), "veltrano-extension-"));
    cpSync(path.join(repoRoot, "assets", "extension"), folder, { recursive: true });
    browser = await launchBrowser(bed, { extension: folder });
    worker =
      browser.context.serviceWorkers().find((w) => w.url().endsWith("/background.js")) ||
      (await browser.context.waitForEvent("serviceworker", {
        predicate: (w) => w.url().endsWith("/background.js"),
      }));
    // The program's links must be usable before it takes a download.
    await until(async () => (await bed.api("/api/links")).json?.links?.some((l) => l.healthy), {
      timeout: 30000,
      what: "a healthy link",
    });
  });

  after(async () => {
    await browser?.close();
    web?.stop();
    await bed?.stop();
    if (folder) rmSync(folder, { recursive: true, force: true });
  });

  const jobURL = async () => (await bed.api("/api/download/status")).json.url;
  // Ends the program's download job, so that the next hand-off may start one.
  const cancelJob = () => bed.api("/api/download/cancel", {});
  const browserDownloads = (query) => worker.evaluate((q) => chrome.downloads.search(q), query);
  const openDownloadsPage = async () => {
    const page = await browser.context.newPage();
    await page.goto(web.base + "/page.html");
    return page;
  };

  test("its service worker loads under the id its key fixes and turns the automatic hand-off on at install", async () => {
    // The id the app accepts the extension's requests by.
    const manifest = JSON.parse(
      readFileSync(path.join(repoRoot, "assets", "extension", "manifest.json"), "utf8"),
    );
    const digest = createHash("sha256")
      .update(Buffer.from(manifest.key, "base64"))
      .digest("hex")
      .slice(0, 32);
    const id = [...digest].map((c) => String.fromCharCode(97 + parseInt(c, 16))).join("");
    assert.equal(worker.url(), `chrome-extension://${id}/background.js`);
    const stored = await until(
      async () => {
        const got = await worker.evaluate(() => chrome.storage.local.get("intercept"));
        return "intercept" in got && got;
      },
      { what: "the install's settings" },
    );
    assert.deepEqual(stored, { intercept: true });
  });

  test("a link goes to the torrent client only for magnet: and .torrent, query and fragment allowed", async () => {
    const cases = [
      ["magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567", true],
      ["MAGNET:?xt=urn:btih:0123", true],
      ["https://example.org/files/ubuntu.torrent", true],
      ["https://example.org/files/UBUNTU.TORRENT", true],
      ["https://example.org/get/a.torrent?passkey=1&x=2", true],
      ["https://example.org/get/a.torrent#top", true],
      ["https://example.org/get/a.torrents", false],
      ["https://example.org/get/a.torrent.zip", false],
      ["https://example.org/torrent", false],
    ];
    const got = await worker.evaluate(
      (urls) => urls.map((u) => isTorrentURL(u)),
      cases.map(([u]) => u),
    );
    assert.deepEqual(
      got,
      cases.map(([, want]) => want),
    );
  });

  test("a page download is cancelled, erased and handed to the program", async () => {
    const page = await openDownloadsPage();
    const url = web.base + "/slow/handoff.bin";
    const started = page.waitForEvent("download");
    await page.click("#slow");
    const download = await started;
    assert.equal(download.url(), url);
    await until(async () => (await jobURL()) === url, {
      what: "the program's job for the download",
    });
    // The browser let go of the transfer and has nothing left in its list.
    assert.equal(await download.failure(), "canceled");
    await until(() => web.events.some((e) => e.path === "/slow/handoff.bin" && !e.finished), {
      what: "the browser's request ended",
    });
    await until(async () => (await browserDownloads({ url })).length === 0, {
      what: "the download erased",
    });
    const stored = await worker.evaluate(() =>
      chrome.storage.local.get(["lastHandoff", "lastHandoffAt"]),
    );
    assert.equal(stored.lastHandoff, "Download handed to Veltrano: " + url);
    assert.ok(stored.lastHandoffAt > 0);
    // The person is told: Chromium refuses a basic notification that has no icon.
    await until(
      async () =>
        Object.keys(await worker.evaluate(() => chrome.notifications.getAll())).length > 0,
      {
        what: "a notification shown",
      },
    );
    await cancelJob();
    await page.close();
  });

  test("a link from the context menu is handed to the downloader", async () => {
    const url = web.base + "/small/from-menu.bin";
    await cancelJob();
    await worker.evaluate(
      (u) => handleMenuClick({ menuItemId: "veltrano-download", linkUrl: u }),
      url,
    );
    assert.equal(await jobURL(), url);
    await cancelJob();
  });

  // Left to the browser: the download completes there and the program's job
  // stays what it was.
  async function assertLeftToBrowser(page, click, urlPattern) {
    const before = await jobURL();
    const started = page.waitForEvent("download");
    await click();
    const download = await started;
    assert.match(download.url(), urlPattern);
    assert.equal(await download.failure(), null, "completed in the browser");
    const items = await browserDownloads({ url: download.url() });
    assert.equal(items.length, 1);
    assert.equal(items[0].state, "complete");
    assert.equal(await jobURL(), before);
  }

  test("a blob: download is left to the browser", async () => {
    const page = await openDownloadsPage();
    await assertLeftToBrowser(page, () => page.click("#blob"), /^blob:/);
    await page.close();
  });

  test("the program's own ZIP is left to the browser", async () => {
    const page = await browser.context.newPage();
    await page.goto(uiAddress + "/extension");
    await assertLeftToBrowser(
      page,
      () => page.click("a[href='/extension/download']"),
      /^http:\/\/127\.0\.0\.1:8765\/extension\/download$/,
    );
    await page.close();
  });

  test("the popup shows the running program and its job, and its switch turns the hand-off off", async () => {
    const popup = await browser.context.newPage();
    await popup.goto(new URL("popup.html", worker.url()).href);
    await until(async () => (await popup.textContent("#status")) === "Veltrano v39 is running.", {
      what: "the popup's status line",
    });
    const lines = await popup.evaluate(() =>
      [
        { status: "idle", size: -1, totalBytes: 0 },
        { status: "running", size: 2000, totalBytes: 999, destPath: "/home/ann/Downloads/a.iso" },
        { status: "running", size: 1000, totalBytes: 997 },
        { status: "running", size: -1, totalBytes: 10 },
        { status: "done", size: -1, totalBytes: 10 },
      ].map(jobLine),
    );
    assert.deepEqual(lines, [
      "No download running.",
      "Download: running — 49% (999 / 2000 bytes)\nSaving to: /home/ann/Downloads/a.iso",
      "Download: running — 99% (997 / 1000 bytes)",
      "Download: running — 0% (10 / ? bytes)",
      "Download: done — 100% (10 / ? bytes)",
    ]);
    assert.match(await popup.textContent("#last"), /^Download handed to Veltrano: /);
    // Dark, as the app is.
    const [r, g, b] = (await popup.evaluate(() => getComputedStyle(document.body).backgroundColor))
      .match(/\d+/g)
      .map(Number);
    assert.ok(
      0.2126 * r + 0.7152 * g + 0.0722 * b < 60,
      `a dark background, not rgb(${r}, ${g}, ${b})`,
    );
    assert.equal(await popup.isChecked("#intercept"), true);

    await popup.uncheck("#intercept");
    await until(
      async () =>
        (await worker.evaluate(() => chrome.storage.local.get("intercept"))).intercept === false,
      {
        what: "the switch stored",
      },
    );
    let page;
    try {
      page = await openDownloadsPage();
      const kept = page.waitForEvent("download");
      await page.click("#slow");
      const download = await kept;
      await until(
        async () => (await browserDownloads({ url: download.url() }))[0]?.bytesReceived > 0,
        {
          what: "the browser receiving the download",
        },
      );
      // Switched on again, the next download is handed off; the extension
      // read the switch for the first one before that, so by the time the
      // second reaches the program the first one was decided.
      await popup.check("#intercept");
      await cancelJob();
      const second = web.base + "/slow/second.bin";
      await page.evaluate((u) => {
        location.href = u;
      }, second);
      await until(async () => (await jobURL()) === second, {
        what: "the second download handed off",
      });
      const [item] = await browserDownloads({ url: download.url() });
      assert.equal(item.state, "in_progress", "the first download is still the browser's");
      await download.cancel();
      await cancelJob();
    } finally {
      await popup.check("#intercept");
      await popup.close();
      await page?.close();
    }
  });

  test("a magnet link from the context menu is handed to the torrent client", async () => {
    const magnet = "magnet:?xt=urn:btih:" + "ab".repeat(20) + "&dn=handed";
    await worker.evaluate(
      (u) => handleMenuClick({ menuItemId: "veltrano-download", linkUrl: u }),
      magnet,
    );
    const listed = (await bed.api("/api/torrents")).json.torrents;
    const job = listed.find((t) => t.infoHash === "ab".repeat(20));
    assert.ok(job, `the torrent client has it: ${JSON.stringify(listed)}`);
    const stored = await worker.evaluate(() => chrome.storage.local.get("lastHandoff"));
    assert.equal(stored.lastHandoff, "Torrent handed to Veltrano: " + magnet);
    assert.equal(
      (await bed.api("/api/torrents/remove", { id: job.id, deleteFiles: false })).status,
      200,
    );
  });

  test("a second download while the program's own is running stays in the browser", async () => {
    // The program's own download, kept slow so that it still runs when the
    // browser's comes.
    const big = await bed.command("file", { name: "running.bin", size: 8 << 20 });
    for (const link of bed.links) await bed.command("rate", { link, kbit: 2000 });
    const page = await openDownloadsPage();
    try {
      await cancelJob();
      assert.equal((await bed.api("/api/download", { url: big.url, chunks: 2 })).status, 200);
      const first = big.url;
      await until(async () => (await bed.api("/api/download/status")).json.status === "running", {
        what: "the program's download running",
      });
      await worker.evaluate(async () => {
        for (const id of Object.keys(await chrome.notifications.getAll()))
          await chrome.notifications.clear(id);
      });

      const second = web.base + "/slow/second-click.bin";
      const again = page.waitForEvent("download");
      await page.click("#slow2");
      const download = await again;
      // Either the program took it as well (it may keep a queue) and the
      // browser let go, or the browser still has it: never neither.
      const where = await until(
        async () => {
          const [item] = await browserDownloads({ url: second });
          const notes = Object.keys(await worker.evaluate(() => chrome.notifications.getAll()));
          if (!item) return "program";
          if (
            item.state === "in_progress" &&
            item.bytesReceived > 0 &&
            notes.length > 0 &&
            !item.paused
          )
            return "browser";
          return null;
        },
        { what: "the second download decided" },
      );
      if (where === "browser") {
        assert.equal(await jobURL(), first, "the program's own download goes on");
        const [item] = await browserDownloads({ url: second });
        assert.equal(item.state, "in_progress", "the browser's download was not cancelled");
        await download.cancel();
      } else {
        const status = JSON.stringify((await bed.api("/api/download/status")).json);
        assert.ok(status.includes(second), `the program holds the second download: ${status}`);
      }
    } finally {
      await cancelJob();
      await bed.command("unrate");
      await page.close();
    }
  });

  test("a clicked magnet: link and a clicked .torrent link go to the torrent client", async () => {
    const page = await openDownloadsPage();
    const torrents = async () => (await bed.api("/api/torrents")).json.torrents || [];
    const jobBefore = await jobURL();
    await page.click("#magnet");
    const magnet = await until(
      async () => (await torrents()).find((t) => t.infoHash === web.magnetHash),
      { what: "the magnet in the torrent client" },
    );
    const stored = await worker.evaluate(() => chrome.storage.local.get("lastHandoff"));
    assert.match(stored.lastHandoff, /^Torrent handed to Veltrano: magnet:\?xt=urn:btih:/);

    const url = web.base + "/t/from-the-page.torrent";
    const started = page.waitForEvent("download");
    await page.click("#torrent");
    await started;
    const file = await until(
      async () => (await torrents()).find((t) => t.infoHash === web.infoHash),
      { what: "the .torrent in the torrent client" },
    );
    assert.equal(file.name, "from-the-page.bin");
    assert.equal(await jobURL(), jobBefore, "not fetched by the split downloader");
    assert.equal(
      (await worker.evaluate(() => chrome.storage.local.get("lastHandoff"))).lastHandoff,
      "Torrent file handed to Veltrano: " + url,
    );
    for (const t of [magnet, file]) {
      assert.equal(
        (await bed.api("/api/torrents/remove", { id: t.id, deleteFiles: true })).status,
        200,
      );
    }
    await page.close();
  });

  test("with the program stopped a download is left to the browser", async () => {
    await bed.command("stop_veltrano");
    try {
      const page = await openDownloadsPage();
      const started = page.waitForEvent("download");
      await page.click("#small");
      const download = await started;
      assert.equal(await download.failure(), null, "completed in the browser");
      const items = await browserDownloads({ url: web.base + "/small/left.bin" });
      assert.equal(items.length, 1);
      assert.equal(items[0].state, "complete");
      await page.close();
    } finally {
      await bed.command("start_veltrano");
    }
  });
});
