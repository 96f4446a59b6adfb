// The page served at "/", in Chromium, against the real program in the
// namespace test-bed: the cards, the modes, a download over both links, the
// log and what a failed action shows.
import { describe, test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import {
  artifactsDir,
  launchBrowser,
  openPage,
  sha256File,
  startBed,
  unavailableReason,
  until,
} from "./harness.mjs";

const skip = await unavailableReason();

describe("the page", { skip: skip || false }, () => {
  let bed, browser, page, errors;

  before(async () => {
    bed = await startBed();
    if (bed.skip) throw new Error(`the test-bed cannot run here: ${bed.skip}`);
    browser = await launchBrowser(bed);
    await browser.context.grantPermissions(["clipboard-read", "clipboard-write"], {
      origin: "http://127.0.0.1:8765",
    });
    ({ page, errors } = await openPage(browser.context));
  });

  after(async () => {
    await browser?.close();
    await bed?.stop();
  });

  const card = (name) => page.locator(`.card[data-link="${name}"]`);
  const cardState = (name) => card(name).locator(".state span").first().textContent();

  test("loads with the version in its title and heading, a card per link, and no console errors", async () => {
    assert.equal(await page.title(), "Veltrano v39 — full build");
    assert.equal(await page.locator("h1").textContent(), "Veltrano v39 — full build");
    await until(async () => (await page.locator(".card").count()) === 3, {
      what: "bond card and two link cards",
    });
    assert.deepEqual(
      await page.locator(".card").evaluateAll((cs) => cs.map((c) => c.dataset.link)),
      ["@bond", "wlan0", "eth0"],
    );
    assert.match(
      await card("wlan0").locator(".who").textContent(),
      /^wlan0 \(Wi-Fi\) · 10\.1\.0\.2$/,
    );
    // Every control can be named by a screen reader.
    const unnamed = await page
      .locator("button:visible, select:visible, input:visible")
      .evaluateAll((els) =>
        els
          .filter(
            (e) => !(e.getAttribute("aria-label") || e.textContent.trim() || e.labels?.length),
          )
          .map((e) => e.outerHTML),
      );
    assert.deepEqual(unnamed, []);
    assert.deepEqual(errors, []);
  });

  test("the bond card shows with the adapter on and off, and its toggle switches it", async () => {
    const bond = card("@bond");
    await until(async () => (await cardState("@bond")) === "On", { what: "adapter shown on" });
    assert.equal(await bond.locator(".state button").textContent(), "Off");
    assert.match(await bond.locator(".who").textContent(), /^Veltrano - 192\.168\.200\.1$/);

    await bond.locator(".state button").click();
    await until(async () => (await bed.api("/api/adapter")).json.running === false, {
      what: "adapter stopped",
    });
    // With the adapter off the back end lists no virtual link: the card stays, drawn from its fixed record.
    await until(async () => !(await bed.api("/api/links")).json.links.some((l) => l.virtual), {
      what: "no virtual link",
    });
    await until(async () => (await bond.locator(".state button").textContent()) === "On", {
      what: "bond shows On button",
    });
    assert.equal(await cardState("@bond"), "Off");
    assert.match(await bond.locator(".who").textContent(), /^Veltrano - 192\.168\.200\.1$/);
    assert.equal(
      await bond.locator(".lat").textContent(),
      "",
      "no latency while the adapter is off",
    );

    await bond.locator(".state button").click();
    await until(async () => (await bed.api("/api/adapter")).json.running === true, {
      what: "adapter running again",
    });
    await until(async () => (await cardState("@bond")) === "On", { what: "bond shown on again" });
    assert.match(await bond.locator(".lat").textContent(), /^\d+ ms$/);
  });

  test("a link's toggle and steppers post its settings and the card follows", async () => {
    const posted = [];
    const onRequest = (r) =>
      r.url().endsWith("/api/links/save") && posted.push(JSON.parse(r.postData()));
    page.on("request", onRequest);
    try {
      const eth = card("eth0");
      await eth.locator(".state button").click();
      await until(async () => (await cardState("eth0")) === "Off", { what: "eth0 shown off" });
      // ▲ means more preferred: a lower number. ▼ gives eth0 the number 3.
      await eth.getByRole("button", { name: "Prefer eth0 less" }).click();
      await until(async () => (await eth.locator(".stepper .val").first().textContent()) === "#3", {
        what: "priority 3",
      });
      await eth.getByRole("button", { name: "Cap up for eth0" }).click();
      await until(
        async () => (await eth.locator(".stepper .val").nth(2).textContent()) === "100 MB",
        { what: "cap 100 MB" },
      );
      await eth.locator(".state button").click();
      await until(async () => (await cardState("eth0")) === "On", { what: "eth0 shown on" });
      assert.deepEqual(posted, [
        { name: "eth0", enabled: false, priority: 2, capMB: 0, weight: 0 },
        { name: "eth0", enabled: false, priority: 3, capMB: 0, weight: 0 },
        { name: "eth0", enabled: false, priority: 3, capMB: 100, weight: 0 },
        { name: "eth0", enabled: true, priority: 3, capMB: 100, weight: 0 },
      ]);
      await eth.getByRole("button", { name: "Prefer eth0 more" }).click();
      await until(async () => (await eth.locator(".stepper .val").first().textContent()) === "#2", {
        what: "priority 2 again",
      });
      assert.deepEqual(posted.at(-1), {
        name: "eth0",
        enabled: true,
        priority: 2,
        capMB: 100,
        weight: 0,
      });
      const events = await page.locator("#events").textContent();
      assert.match(events, /Turned eth0 off\./);
      assert.match(events, /Turned eth0 on\./);
      assert.match(events, /eth0: priority #3\./);
      assert.match(events, /eth0: cap 100 MB\./);
    } finally {
      page.off("request", onRequest);
      await bed.api("/api/links/save", {
        name: "eth0",
        enabled: true,
        priority: 2,
        capMB: 0,
        weight: 0,
      });
    }
  });

  test("the refresh choice is stored and sets the cards' polling interval", async () => {
    const times = [];
    const onRequest = (r) => r.url().endsWith("/api/adapter") && times.push(Date.now());
    page.on("request", onRequest);
    try {
      await page.selectOption("#refresh", "2000");
      await until(async () => (await bed.api("/api/mode")).json.refreshMs === 2000, {
        what: "refreshMs stored",
      });
      await until(
        async () =>
          /Refresh rate is now 2000 ms\./.test(await page.locator("#events").textContent()),
        { what: "the change logged" },
      );
      // A freshly loaded page polls at the stored interval.
      await page.reload();
      await until(async () => (await page.locator("#refresh").inputValue()) === "2000", {
        what: "stored choice shown",
      });
      times.length = 0;
      await until(() => times.length >= 4, { timeout: 15000, what: "four adapter polls" });
      const gaps = times.slice(1).map((t, i) => t - times[i]);
      assert.ok(Math.min(...gaps) >= 1900, `polls 2 s apart at 2 s, saw gaps ${gaps}`);
      await page.selectOption("#refresh", "250");
      times.length = 0;
      await until(() => times.length >= 6, { timeout: 15000, what: "six adapter polls" });
      const quick = times.slice(1).map((t, i) => t - times[i]);
      assert.ok(Math.min(...quick) < 1000, `polls quicker at 250 ms, saw gaps ${quick}`);
    } finally {
      page.off("request", onRequest);
      await page.selectOption("#refresh", "500");
    }
  });

  // A size or rate as the page writes it ("950.3 KB", "1.2 MB/s") in bytes.
  const bytesOf = (text) => {
    const m = /([\d.]+) ?(B|KB|MB|GB)/.exec(text || "");
    return m ? Number(m[1]) * { B: 1, KB: 1 << 10, MB: 1 << 20, GB: 1 << 30 }[m[2]] : NaN;
  };
  const usedMB = async () =>
    Object.fromEntries(
      (await bed.api("/api/links")).json.links
        .filter((l) => !l.virtual)
        .map((l) => [l.name, l.usedMB || 0]),
    );

  test("the link cards count the downloader's bytes, and a cancelled download's are charged", async () => {
    const file = await bed.command("file", { name: "cards.bin", size: 32 << 20 });
    for (const link of bed.links) await bed.command("rate", { link, kbit: 8000 });
    const before = await usedMB();
    try {
      const started = await bed.api("/api/download", {
        url: file.url,
        chunks: 4,
        filename: "cards.bin",
      });
      assert.equal(started.status, 200, started.text);
      for (const key of ["Paused", "Cancelled", "DeletePartial", "PartDir"])
        assert.ok(!(key in started.json), `no ${key} in ${started.text}`);
      // No traffic goes through the adapter now: what the cards show is the downloader's.
      for (const link of bed.links) {
        await until(
          async () => bytesOf(await card(link).locator(".rate").textContent()) >= 100 << 10,
          { timeout: 30000, what: `${link}'s card shows the download's rate` },
        );
        await until(
          async () =>
            bytesOf((await card(link).locator(".flows").textContent()).split(" · ")[1]) >=
            256 << 10,
          { what: `${link}'s card counts the download's bytes` },
        );
      }
      const agg = (await bed.api("/api/adapter")).json.aggregate;
      for (const link of bed.links)
        assert.ok(
          agg.links.find((l) => l.name === link).bytesDown > 256 << 10,
          JSON.stringify(agg),
        );
      await until(async () => (await bed.api("/api/download/status")).json.totalBytes > 4 << 20, {
        timeout: 30000,
        what: "4 MiB fetched",
      });
      assert.equal((await bed.api("/api/download/cancel", { deletePartial: true })).status, 200);
      await until(async () => (await bed.api("/api/download/status")).json.status === "cancelled", {
        what: "cancelled",
      });
      const fetched = (await bed.api("/api/download/status")).json.chunks.reduce(
        (a, c) => a + c.bytes,
        0,
      );
      // Every byte that arrived is charged, also of sections cut short by the cancel.
      const after = await until(
        async () => {
          const now = await usedMB();
          const grew = bed.links.reduce((a, l) => a + (now[l] - (before[l] || 0)), 0) * (1 << 20);
          return grew >= fetched && now;
        },
        { what: "the cancelled download charged" },
      );
      for (const link of bed.links) {
        await until(
          async () =>
            Math.abs(
              bytesOf(await card(link).locator(".used span").textContent()) -
                after[link] * (1 << 20),
            ) <=
            0.06 * (1 << 20) * Math.max(1, after[link]),
          { what: `${link}'s Total used follows its usage` },
        );
      }
    } finally {
      await bed.command("unrate");
      await bed.api("/api/download/cancel", { deletePartial: true });
    }
  });

  test("relayed traffic is charged to its link, and a link at its cap takes no new conversations", async () => {
    const links = async () =>
      Object.fromEntries(
        (await bed.api("/api/links")).json.links.filter((l) => !l.virtual).map((l) => [l.name, l]),
      );
    const save = async (l, change) => {
      const r = await bed.api("/api/links/save", {
        name: l.name,
        enabled: l.enabled,
        priority: l.priority,
        capMB: l.capMB,
        weight: l.weight,
        ...change,
      });
      assert.equal(r.status, 200, r.text);
    };
    const flowsOn = async (name) =>
      ((await bed.api("/api/adapter")).json.aggregate.links || []).find((l) => l.name === name)
        ?.newFlows || 0;
    const file = await bed.command("file", { name: "relayed.bin", size: 12 << 20 });
    // Every new conversation on the first link, so the one below takes wlan0.
    assert.equal((await bed.api("/api/mode", { balance: false })).status, 200);
    try {
      await until(async () => (await bed.api("/api/adapter")).json.ptLink === "wlan0", {
        timeout: 30000,
        what: "new connections on wlan0",
      });
      assert.equal((await bed.api("/api/links/reset-usage-one", { all: true })).status, 200);
      await save((await links()).wlan0, { capMB: 4 });
      await bed.command("traffic", { url: file.url, kbyte_s: 3000 });
      await until(async () => (await usedMB()).wlan0 >= 4, {
        timeout: 30000,
        what: "wlan0 charged for the relayed bytes",
      });
      await until(
        async () => bytesOf(await card("wlan0").locator(".used span").textContent()) >= 4 << 20,
        { what: "wlan0's Total used" },
      );
      // Over its cap wlan0 takes no new conversation; the one it carries finishes there.
      await until(async () => (await bed.api("/api/adapter")).json.ptLink === "eth0", {
        timeout: 30000,
        what: "new connections leave wlan0",
      });
      await until(
        async () =>
          (await card("eth0").locator(".primaryTag").textContent()) === "New connections go here",
        { what: "eth0 marked" },
      );
      await until(async () => (await usedMB()).wlan0 >= 12, {
        timeout: 60000,
        what: "the whole file over wlan0",
      });
      const onEth = await flowsOn("eth0"),
        onWlan = await flowsOn("wlan0");
      await bed.command("traffic", { url: file.url, kbyte_s: 3000 });
      await until(async () => (await flowsOn("eth0")) > onEth, {
        timeout: 30000,
        what: "the next conversation on eth0",
      });
      assert.equal(await flowsOn("wlan0"), onWlan, "none new on wlan0");
    } finally {
      await save((await links()).wlan0, { capMB: 0 });
      await bed.api("/api/mode", { balance: true });
      await bed.api("/api/links/reset-usage-one", { all: true });
    }
  });

  test("a download started from the page runs over both links, pauses, resumes and completes byte-identical", async () => {
    const file = await bed.command("file", { name: "page.bin", size: 24 << 20 });
    for (const link of bed.links) await bed.command("rate", { link, kbit: 8000 });
    try {
      await page.locator('[data-section="download"]').click();
      assert.equal(
        await page.locator('[data-section="download"]').textContent(),
        "Hide download from url",
      );
      await until(async () => (await page.locator("#dlDir").inputValue()) !== "", {
        what: "save folder filled",
      });
      assert.deepEqual(
        await page.locator("#dlLinks input:checked").evaluateAll((is) => is.map((i) => i.value)),
        ["wlan0", "eth0"],
      );
      await page.fill("#dlUrl", file.url);
      await page.fill("#dlChunks", "4");
      await page.fill("#dlSha", file.sha256);
      await page.click("#dlStart");
      await page.locator("#dlSections summary").click();
      // The downloader may cut more sections than asked for (it keeps a minimum section size).
      await until(async () => (await page.locator("#dlChunkList .chunk").count()) >= 4, {
        what: "the sections",
      });
      await until(
        async () => {
          const links = await page
            .locator("#dlChunkList select")
            .evaluateAll((ss) => ss.map((s) => s.value));
          return (
            links.includes("wlan0") &&
            links.includes("eth0") &&
            links.every((l) => l === "wlan0" || l === "eth0")
          );
        },
        { what: "sections on both links" },
      );
      await until(
        async () =>
          /\d+(\.\d)?(KB|MB)\/s/.test(
            await page.locator("#dlChunkList .speed").first().textContent(),
          ),
        { what: "a section speed" },
      );
      await until(
        async () =>
          /^\d+ (s|min \d+ s|h \d+ min)$/.test(await page.locator("#dlEta").textContent()),
        { what: "a time left while running" },
      );
      await page.click("#dlPause");
      await until(async () => (await page.locator("#dlStatus").textContent()) === "paused", {
        what: "paused",
      });
      assert.equal(await page.locator("#dlPause").textContent(), "Resume");
      await page.click("#dlPause");
      await until(async () => (await page.locator("#dlStatus").textContent()) === "running", {
        what: "running again",
      });
      // Traffic through the adapter gives the cards live numbers for the screenshot.
      const live = await bed.command("file", { name: "live.bin", size: 64 << 20 });
      await bed.command("traffic", { url: live.url, kbyte_s: 600 });
      await until(
        async () => /(KB|MB)\/s$/.test(await card("@bond").locator(".rate").textContent()),
        { what: "live rate on the bond card" },
      );
      // The cards' graphs follow the live numbers: more than one sample,
      // a peak above zero, and lines that are not flat.
      const graph = (name) =>
        card(name)
          .locator("svg.graph")
          .evaluate((g) => ({
            samples: Number(g.dataset.samples),
            peak: Number(g.dataset.peak),
            ys: new Set(
              g
                .querySelector(".down")
                .getAttribute("points")
                .split(" ")
                .map((p) => p.split(",")[1]),
            ).size,
          }));
      const bondGraph = await until(
        async () => {
          const g = await graph("@bond");
          return g.peak > 0 && g.ys > 1 && g;
        },
        { what: "the bond card's graph drawn" },
      );
      assert.ok(bondGraph.samples >= 3, JSON.stringify(bondGraph));
      const linkPeaks = await Promise.all(bed.links.map(async (l) => (await graph(l)).peak));
      assert.ok(
        linkPeaks.some((p) => p > 0),
        `a link card's graph has a rate: ${linkPeaks}`,
      );
      // The download's bytes were live on the cards before the relayed
      // conversation began: its flow is counted once the adapter has it.
      await until(
        async () => /^[1-9]\d* new · /.test(await card("@bond").locator(".flows").textContent()),
        { what: "the relayed conversation counted on the bond card" },
      );
      await page.screenshot({
        path: path.join(artifactsDir(), "page-desktop.png"),
        fullPage: true,
      });

      for (const link of bed.links) await bed.command("rate", { link, kbit: 200000 });
      await until(async () => (await page.locator("#dlStatus").textContent()) === "done", {
        timeout: 60000,
        what: "done",
      });
      assert.match(await page.locator("#dlShaRes").textContent(), /^MATCHES/);
      assert.match(await page.locator("#dlPct").textContent(), /^100% /);
      const job = (await bed.api("/api/download/status")).json;
      assert.equal(sha256File(path.join(bed.folder, job.destPath)), file.sha256);
      await page.setViewportSize({ width: 390, height: 844 });
      await page.screenshot({ path: path.join(artifactsDir(), "page-phone.png"), fullPage: true });
      const overflow = await page.evaluate(
        () => document.documentElement.scrollWidth - window.innerWidth,
      );
      assert.ok(
        overflow <= 0,
        `no sideways scrolling at a phone's width (${overflow} px too wide)`,
      );
    } finally {
      await page.setViewportSize({ width: 1120, height: 780 });
      await bed.command("unrate");
    }
  });

  test("the diagnostic log opens and copies", async () => {
    await page.click("#viewLog");
    await until(async () => (await page.locator("#diagText").textContent()).length > 200, {
      what: "log text",
    });
    assert.equal(await page.locator("#viewLog").textContent(), "Hide log");
    await page.click("#copyLog");
    await until(
      async () =>
        (await page.locator("#copyLog").textContent()) === "Copied ✓ — paste it into chat",
      { what: "copied" },
    );
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assert.ok(copied.length > 200);
    await page.click("#viewLog");
    assert.equal(await page.locator("#sec-log").isHidden(), true);
    assert.equal(await page.locator("#copyLog").isHidden(), true);
  });

  test("a magnet added from the page downloads its torrent from the seeders, piece by piece, saying how many peers it has", async () => {
    const files = { "docs/readme.txt": 40000, "video/clip.bin": 700000, "video/extra.bin": 300000 };
    const swarm = await bed.command("swarm", { name: "pagetorrent", files, seeders: 2 });
    await page.locator('[data-section="torrents"]').click();
    let alerted = null;
    page.once("dialog", (d) => {
      alerted = d.message();
      d.dismiss();
    });
    await page.click("#tAddMagnet");
    await until(() => alerted, { what: "alert" });
    assert.equal(alerted, "Paste a magnet link first.");
    await page.fill("#tMagnet", swarm.magnet);
    // Slow links, so that the torrent is seen among its peers for a while.
    for (const link of bed.links) await bed.command("rate", { link, kbit: 400 });
    const row = page.locator(`#tTable tr:has-text("${swarm.infoHash.slice(0, 12)}…")`);
    const map = row.locator("xpath=following-sibling::tr[1]").locator(".pieces canvas");
    try {
      await page.click("#tAddMagnet");
      await until(async () => (await row.count()) === 1, { what: "the torrent's row" });
      // The message names as many peers as the Peers column, both read at
      // once from what the page shows, and the next announce counts down.
      const shown = () =>
        row.evaluate((tr) => ({
          message: tr.cells[0].querySelectorAll(".hint")[1].textContent,
          peers: tr.querySelector('td[data-label="Peers"]').textContent,
        }));
      const pattern =
        /^Connected to (\d+) peer\(s\) — downloading pieces\. \(Announce again in (?:(\d+)h)?(?:(\d+)m)?(\d+)s\)$/;
      const left = (m) => Number(m[2] || 0) * 3600 + Number(m[3] || 0) * 60 + Number(m[4]);
      const first = await until(
        async () => {
          const v = await shown();
          const m = pattern.exec(v.message);
          return m && { v, m };
        },
        { timeout: 60000, what: "connected to its peers" },
      );
      assert.equal(first.m[1], first.v.peers, JSON.stringify(first.v));
      const t = (await bed.api("/api/torrents")).json.torrents.find(
        (x) => x.infoHash === swarm.infoHash,
      );
      if (t.status === "downloading") assert.ok(t.nextAnnounceAt, JSON.stringify(t));
      await new Promise((r) => setTimeout(r, 2500));
      const later = pattern.exec((await shown()).message);
      if (later)
        assert.ok(
          left(later) < left(first.m) || left(first.m) <= 3,
          `${first.v.message} then ${later[0]}`,
        );
    } finally {
      await bed.command("unrate");
    }
    await row.getByRole("button", { name: "Pieces" }).click();
    await until(
      async () => {
        const count = await row.locator(".count").textContent();
        return (
          /^(\d+) \/ \1 \(100%\)$/.test(count) ||
          (await row.locator(".hint").last().textContent()).startsWith("Could not")
        );
      },
      { timeout: 60000, what: "every piece held" },
    );
    assert.match(
      await row.locator(".count").textContent(),
      /^(\d+) \/ \1 \(100%\)$/,
      await row.textContent(),
    );
    // One bar for all pieces, every one of them held.
    await until(
      async () => (await map.getAttribute("data-held")) === (await map.getAttribute("data-count")),
      { what: "the map full" },
    );
    const drawn = await map.evaluate((c) => ({
      count: Number(c.dataset.count),
      height: c.getBoundingClientRect().height,
      green: (() => {
        const d = c.getContext("2d").getImageData(0, 0, c.width, 1).data;
        let n = 0;
        for (let i = 0; i < d.length; i += 4) if (d[i + 1] > 120 && d[i] < 100) n++;
        return n / (d.length / 4);
      })(),
    }));
    assert.ok(drawn.count > 1 && drawn.height < 60 && drawn.green > 0.95, JSON.stringify(drawn));
    const job = (await bed.api("/api/torrents")).json.torrents.find(
      (t) => t.infoHash === swarm.infoHash,
    );
    await until(
      async () =>
        (await bed.api("/api/torrents")).json.torrents.find((t) => t.id === job.id).status ===
        "done",
      { what: "done" },
    );
    for (const [rel, hash] of Object.entries(swarm.sha256)) {
      // A multi-file torrent's files sit in a folder named after it.
      assert.equal(sha256File(path.join(bed.folder, job.saveDir, "pagetorrent", rel)), hash, rel);
    }
    assert.match(await row.locator(".name").textContent(), /^pagetorrent$/);
    await page
      .locator("#sec-torrents")
      .screenshot({ path: path.join(artifactsDir(), "page-torrents.png") });
  });

  test("a torrent's files are chosen on the page and its peers listed with their links and rates", async () => {
    // one.bin comes first (pieces are taken lowest first) and takes long
    // enough on slow links for two.bin to be left out before its turn.
    const files = { "keep/one.bin": 1200000, "skip/two.bin": 300000 };
    const swarm = await bed.command("swarm", { name: "choosetorrent", files, seeders: 2 });
    if (await page.locator("#sec-torrents").isHidden())
      await page.locator('[data-section="torrents"]').click();
    await page.fill("#tMagnet", swarm.magnet);
    for (const link of bed.links) await bed.command("rate", { link, kbit: 400 });
    const row = page.locator(`#tTable tr:has-text("${swarm.infoHash.slice(0, 12)}…")`);
    const details = row.locator("xpath=following-sibling::tr[1]");
    let job;
    try {
      await page.click("#tAddMagnet");
      await until(async () => (await row.count()) === 1, { what: "the torrent's row" });
      // The file list comes with the metadata; the button only then.
      const filesBtn = row.getByRole("button", { name: "Files" });
      await until(() => filesBtn.isVisible(), { timeout: 60000, what: "the Files button" });
      await filesBtn.click();
      const two = details.getByRole("checkbox", { name: /two\.bin/ });
      await until(async () => (await details.getByRole("checkbox").count()) === 2, {
        what: "two files listed",
      });
      assert.equal(await two.isChecked(), true);
      await two.uncheck();
      job = (await bed.api("/api/torrents")).json.torrents.find(
        (t) => t.infoHash === swarm.infoHash,
      );
      await until(
        async () => {
          const t = (await bed.api("/api/torrents")).json.torrents.find((x) => x.id === job.id);
          return t.files && !t.files.find((f) => f.path.endsWith("two.bin")).wanted;
        },
        { what: "two.bin left out" },
      );
      await until(
        async () =>
          /left out/.test(await details.locator("label", { hasText: "two.bin" }).textContent()),
        { what: "two.bin shown as left out" },
      );
      // The peers: one line each, naming the link and the rate.
      await row.getByRole("button", { name: "Peers" }).click();
      const peerRows = details.locator(".tpeers tbody tr");
      const line = await until(
        async () => {
          for (const tr of await peerRows.all()) {
            const cells = await tr.locator("td").allTextContents();
            if (
              /^198\.51\.100\.\d+:6881$/.test(cells[0]) &&
              bed.links.includes(cells[1]) &&
              !/^0 B\/s$/.test(cells[2])
            )
              return cells;
          }
          return null;
        },
        { timeout: 60000, what: "a peer listed with its link and a rate" },
      );
      assert.match(line[2], /\/s$/, JSON.stringify(line));
    } finally {
      await bed.command("unrate");
    }
    await until(
      async () =>
        (await bed.api("/api/torrents")).json.torrents.find((t) => t.id === job.id).status ===
        "done",
      { timeout: 60000, what: "the chosen file done" },
    );
    const done = (await bed.api("/api/torrents")).json.torrents.find((t) => t.id === job.id);
    assert.match(done.message, /chosen files/);
    assert.equal(
      sha256File(path.join(bed.folder, done.saveDir, "choosetorrent", "keep", "one.bin")),
      swarm.sha256["keep/one.bin"],
    );
    assert.equal(
      existsSync(path.join(bed.folder, done.saveDir, "choosetorrent", "skip", "two.bin")),
      false,
    );
    // The bar shows the chosen file complete, not the half of the torrent it is.
    await until(
      async () =>
        /of the chosen files$/.test(await row.locator(".count + .hint").textContent()) &&
        (await row.locator(".bar > div").evaluate((d) => d.style.width)) === "100%",
      { what: "the chosen file shown whole" },
    );
    assert.match(
      await row.locator(".count").textContent(),
      /^(\d+) \/ (?!\1 )\d+ /,
      "not every piece is held",
    );
    await until(
      async () => (await details.locator(".tpeers").textContent()).includes("No peer connected."),
      { what: "no peer once done" },
    );
    await page
      .locator("#sec-torrents")
      .screenshot({ path: path.join(artifactsDir(), "page-torrent-files.png") });
  });

  test("a refused action shows the server's reason where it was taken", async () => {
    await page.locator('[data-section="profiles"]').click();
    await until(async () => (await page.locator("#prSel option").count()) > 0, {
      what: "profiles listed",
    });
    await page.fill("#prName", "Download");
    await page.click("#prCreate");
    await until(async () => (await page.locator("#prErr").textContent()) !== "", {
      what: "error shown",
    });
    assert.equal(
      await page.locator("#prErr").textContent(),
      "that profile name already exists or is empty",
    );
    assert.match(
      await page.locator("#events").textContent(),
      /that profile name already exists or is empty/,
    );
    await page.fill("#prName", "Odd");
    await page.fill("#prFrom", "25:99");
    await page.fill("#prTo", "x");
    await page.click("#prCreate");
    await until(async () => /time window/.test(await page.locator("#prErr").textContent()), {
      what: "window refused",
    });
    assert.equal(
      await page.locator("#prErr").textContent(),
      "a time window needs both times as HH:MM (00:00 to 23:59), or neither",
    );
    assert.ok(!(await bed.api("/api/profiles")).json.profiles.includes("Odd"));
    await page.fill("#prFrom", "");
    await page.fill("#prTo", "");
    let alerted = null;
    page.once("dialog", (d) => {
      alerted = d.message();
      d.dismiss();
    });
    await page.fill("#prName", "");
    await page.click("#prCreate");
    await until(() => alerted, { what: "alert" });
    assert.equal(alerted, "Give the profile a name first.");
    assert.deepEqual(
      errors.filter((e) => !/status of 4\d\d/.test(e)),
      [],
    );
  });

  test("the service is installed, stopped, started and removed from the page, and the last attempt shows", async () => {
    const unit = path.join(bed.systemdRoot, "etc/systemd/system/veltrano.service");
    const label = () => page.locator("#serviceBtn").textContent();
    const stateText = () => page.locator("#serviceState").textContent();
    await until(async () => (await label()) === "Install", { what: "Install offered" });
    assert.equal(await stateText(), "Service not installed — closing this window stops the app");
    assert.equal(await page.locator("#uninstallService").isDisabled(), true);
    assert.match(await page.locator("#driverState").textContent(), /^Driver installed/);

    await page.click("#serviceBtn");
    await until(async () => (await label()) === "Stop", { what: "Stop offered" });
    assert.equal(
      await stateText(),
      "Service installed and RUNNING — the adapter keeps working with this window closed",
    );
    assert.match(readFileSync(unit, "utf8"), /\nExecStart=".*\/veltrano" -service\n/);
    assert.match(
      await page.locator("#events").textContent(),
      /Veltrano service installed and started\. Closing this window no longer stops the adapter\./,
    );

    await page.click("#serviceBtn");
    await until(async () => (await label()) === "Start", { what: "Start offered" });
    assert.equal(await stateText(), "Service installed but STOPPED");
    await page.click("#serviceBtn");
    await until(async () => (await label()) === "Stop", { what: "Stop offered again" });

    let asked = "";
    page.once("dialog", (d) => {
      asked = d.message();
      d.accept();
    });
    await page.click("#uninstallService");
    await until(async () => (await label()) === "Install", { what: "Install offered again" });
    assert.equal(asked, "Uninstall the Veltrano service? The adapter stops with it.");
    assert.equal(existsSync(unit), false);
    assert.deepEqual(
      readFileSync(path.join(bed.systemdRoot, "systemctl.log"), "utf8")
        .split("\n")
        .filter((l) => l && !l.startsWith("show")),
      [
        "daemon-reload",
        "enable veltrano.service",
        "restart veltrano.service",
        "stop veltrano.service",
        "start veltrano.service",
        "stop veltrano.service",
        "disable veltrano.service",
        "daemon-reload",
      ],
    );

    await page.click("button[data-section=svclog]");
    await until(
      async () =>
        (await page.locator("#attemptText").textContent()).includes("— uninstall-service —"),
      { what: "last attempt" },
    );
    const attempts = await page.locator("#attemptText").textContent();
    assert.match(
      attempts,
      /— install-service —\nprogress:\n.* starting \(in this process — already admin\)\n/,
    );
    assert.match(attempts, /result:\n\{"ok":true,"message":"Veltrano service removed\."\}/);
    assert.equal(
      await page.locator("#svcLogText").textContent(),
      "No service log yet (the service has not run).",
    );
    await page.click("button[data-section=svclog]");
  });

  test("a setting changed from the page is logged", async () => {
    await page.click("#balanceBtn");
    await until(
      async () => /Balancing is now OFF\./.test(await page.locator("#events").textContent()),
      { what: "logged off" },
    );
    assert.equal((await bed.api("/api/mode")).json.balance, false);
    await page.click("#balanceBtn");
    await until(
      async () => /Balancing is now ON\./.test(await page.locator("#events").textContent()),
      { what: "logged on" },
    );
    await page.click("#primary");
    await until(
      async () =>
        /Primary link is now chosen by fastest latency\./.test(
          await page.locator("#events").textContent(),
        ),
      { what: "primary rule logged" },
    );
    await page.click("#primary");
    await until(async () => (await bed.api("/api/mode")).json.fastestLink === false, {
      what: "priority again",
    });
  });

  test("a URL the server answers with 404 is not logged as started nor sized by its error page", async () => {
    await page.locator("#dlSections").evaluate((d) => {
      d.open = false;
    });
    if (await page.locator("#sec-download").isHidden())
      await page.locator('[data-section="download"]').click();
    const known = await bed.command("file", { name: "known.bin", size: 10 });
    const url = new URL("/nothing-here.bin", known.url).href;
    await page.fill("#dlUrl", url);
    await page.fill("#dlSha", "");
    await page.click("#dlStart");
    let shown = "";
    await until(
      async () => {
        const [events, err, status, msg] = await Promise.all(
          ["#events", "#dlErr", "#dlStatus", "#dlMsg"].map((id) => page.locator(id).textContent()),
        );
        shown = JSON.stringify({ err, status, msg, events: events.split("\n").slice(0, 4) });
        return /Download failed/.test(events) || err !== "";
      },
      { timeout: 30000, what: "the failure shown" },
    ).catch((e) => {
      throw new Error(e.message + " " + shown);
    });
    const events = await page.locator("#events").textContent();
    assert.ok(!events.includes("Download started: " + url), events);
    if (
      !(await page.locator("#dlJob").isHidden()) &&
      (await page.locator("#dlStatus").textContent()) === "failed"
    ) {
      assert.equal(await page.locator("#dlPct").textContent(), "—");
      assert.equal(await page.locator("#dlSingle").isHidden(), true);
    }
  });

  test("a blackholed link and an unplugged one show their health apart from the switch", async () => {
    const health = (name) => card(name).locator(".health").getAttribute("data-state");
    const events = () => page.locator("#events").textContent();
    await until(
      async () => (await health("wlan0")) === "healthy" && (await health("eth0")) === "healthy",
      { what: "both healthy" },
    );
    try {
      await bed.command("blackhole", { link: "wlan0" });
      await until(async () => (await health("wlan0")) === "unhealthy", {
        timeout: 30000,
        what: "wlan0 unhealthy",
      });
      assert.equal(await cardState("wlan0"), "On", "the person's switch is still on");
      assert.equal(await card("wlan0").locator(".state button").textContent(), "Off");
      assert.match(
        await card("wlan0").locator(".health").textContent(),
        /^Unhealthy: \S/,
        "with the reason",
      );
      assert.equal(await card("wlan0").evaluate((c) => c.classList.contains("sick")), true);
      await until(async () => /wlan0 is now unhealthy/.test(await events()), {
        what: "the change logged",
      });
      // The page names the link new connections take, as the back end says.
      await until(async () => (await bed.api("/api/adapter")).json.ptLink === "eth0", {
        timeout: 30000,
        what: "new connections on eth0",
      });
      await until(
        async () =>
          (await card("eth0").locator(".primaryTag").textContent()) === "New connections go here",
        { what: "eth0 marked" },
      );
      assert.equal(await card("wlan0").locator(".primaryTag").textContent(), "");
      assert.match(await events(), /New connections now go over eth0\./);
    } finally {
      await bed.command("unblackhole", { link: "wlan0" });
    }
    await until(async () => (await health("wlan0")) === "healthy", {
      timeout: 30000,
      what: "wlan0 healthy again",
    });
    await until(async () => /wlan0 is now healthy/.test(await events()), {
      what: "the recovery logged",
    });

    try {
      await bed.command("unplug", { link: "eth0" });
      await until(async () => (await health("eth0")) === "no carrier", {
        timeout: 30000,
        what: "eth0 without carrier",
      });
      assert.equal(await cardState("eth0"), "On", "not shown as switched off");
      assert.equal(await card("eth0").locator(".state button").textContent(), "Off");
      assert.match(await card("eth0").locator(".health").textContent(), /^No carrier/);
      await until(async () => /eth0 is now no carrier/.test(await events()), {
        what: "the change logged",
      });
    } finally {
      await bed.command("plug", { link: "eth0" });
    }
    await until(async () => (await health("eth0")) === "healthy", {
      timeout: 30000,
      what: "eth0 healthy again",
    });
  });

  test("at a phone's width with every section open nothing is wider than the screen", async () => {
    // A running download with many sections, kept slow so that it is still
    // running while the layout is looked at.
    const file = await bed.command("file", { name: "phone.bin", size: 16 << 20 });
    for (const link of bed.links) await bed.command("rate", { link, kbit: 2000 });
    await page.setViewportSize({ width: 390, height: 844 });
    try {
      if (await page.locator("#sec-download").isHidden())
        await page.locator('[data-section="download"]').click();
      await page.fill("#dlUrl", file.url);
      await page.fill("#dlChunks", "32");
      await page.click("#dlStart");
      await until(async () => (await page.locator("#dlStatus").textContent()) === "running", {
        what: "running",
      });
      for (const name of ["torrents", "download", "profiles"]) {
        if (await page.locator(`#sec-${name}`).isHidden())
          await page.locator(`[data-section="${name}"]`).click();
      }
      if (await page.locator("#sec-log").isHidden()) await page.click("#viewLog");
      await page.locator("#dlSections").evaluate((d) => {
        d.open = true;
      });
      if (await page.locator("#tLog").isHidden()) await page.click("#tLogBtn");
      const pieces = page.locator("#tTable").getByRole("button", { name: "Pieces" });
      if (await pieces.count()) await pieces.first().click();
      await until(async () => (await page.locator("#dlChunkList .chunk").count()) > 0, {
        what: "a job's sections",
      });
      const tooWide = () =>
        page.evaluate(() => {
          const w = window.innerWidth;
          const out = [...document.querySelectorAll("body *")]
            .filter((e) => {
              const r = e.getBoundingClientRect();
              return r.width > 0 && (r.right > w + 0.5 || r.left < -0.5);
            })
            .map(
              (e) =>
                `${e.tagName.toLowerCase()}#${e.id}.${e.className} ${Math.round(e.getBoundingClientRect().right)}`,
            );
          return { out: out.slice(0, 10), scroll: document.documentElement.scrollWidth - w };
        });
      const wide = await tooWide();
      assert.deepEqual(wide, { out: [], scroll: 0 });
      // Every torrent control is on the screen, and a section takes one short line.
      const controls = await page
        .locator("#tTable td.ctl button")
        .evaluateAll((bs) =>
          bs
            .map((b) => b.getBoundingClientRect())
            .every((r) => r.left >= 0 && r.right <= window.innerWidth),
        );
      assert.equal(controls, true);
      const rowHeight = await page
        .locator("#dlChunkList .chunk")
        .first()
        .evaluate((c) => c.getBoundingClientRect().height);
      assert.ok(rowHeight <= 90, `a section's row is ${rowHeight} px high`);
      await page.screenshot({
        path: path.join(artifactsDir(), "page-phone-all-open.png"),
        fullPage: true,
      });

      await page.click("#helpBtn");
      const box = await page.locator("#help .box").evaluate((b) => {
        const r = b.getBoundingClientRect();
        return {
          left: r.left,
          right: r.right,
          top: r.top,
          bottom: r.bottom,
          scrolls: b.scrollHeight > b.clientHeight,
          overflowY: getComputedStyle(b).overflowY,
        };
      });
      assert.ok(
        box.left >= 0 && box.right <= 390 && box.top >= 0 && box.bottom <= 844,
        JSON.stringify(box),
      );
      assert.equal(box.overflowY, "auto", "what does not fit scrolls inside the box");
      assert.deepEqual(await tooWide(), { out: [], scroll: 0 });
      await page.click("#helpClose");
    } finally {
      await page.setViewportSize({ width: 1120, height: 780 });
      await bed.api("/api/download/cancel", { deletePartial: true });
      await bed.command("unrate");
    }
  });

  test("a stopped back end shows a banner, gone when it is back", async () => {
    const banner = page.locator("#offline");
    assert.equal(await banner.isHidden(), true);
    await bed.command("stop_veltrano");
    try {
      await until(async () => await banner.isVisible(), { what: "the banner" });
      assert.match(await banner.textContent(), /^Veltrano is not answering/);
    } finally {
      await bed.command("start_veltrano");
    }
    await until(async () => await banner.isHidden(), { timeout: 30000, what: "the banner gone" });
    assert.match(await page.locator("#events").textContent(), /Veltrano answers again\./);
  });
});
