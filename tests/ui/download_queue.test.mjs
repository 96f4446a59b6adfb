// The download section's queue and speed limit in Chromium, against the real
// program in the namespace test-bed: URLs added to the queue are listed in
// their order, one is removed and one moved up, and a limit set on the page
// is the download's and shows in its status.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import path from "node:path";
import { describeOnPage, sha256File, until } from "./harness.mjs";

await describeOnPage("the download queue and speed limit", (s) => {
  const rows = () =>
    s.page.locator("#dlQueue li .qname").evaluateAll((ns) => ns.map((n) => n.textContent));
  const queued = async () => (await s.bed.api("/api/download/queue")).json.queue;

  test("queued URLs are listed, removed, moved up and run in turn; a limit set on the page is applied", async () => {
    const { bed, page, errors } = s;
    const first = await bed.command("file", { name: "running.bin", size: 24 << 20 });
    const names = ["next-a.bin", "next-b.bin", "next-c.bin"];
    const files = {};
    for (const name of names) files[name] = await bed.command("file", { name, size: 1 << 20 });
    for (const link of bed.links) await bed.command("rate", { link, kbit: 4000 });
    try {
      await page.getByRole("button", { name: "Download from URL" }).click();
      await until(async () => (await page.locator("#dlDir").inputValue()) !== "", {
        what: "save folder filled",
      });
      // The first starts at once: nothing runs or waits.
      await page.fill("#dlUrl", first.url);
      await page.click("#dlQueueAdd");
      await until(async () => (await page.locator("#dlStatus").textContent()) === "running", {
        what: "the first download running",
      });
      assert.equal(await page.locator("#dlQueueBox").isHidden(), true);
      assert.equal(await page.locator("#dlLimitNow").textContent(), "none");

      // A limit for the running download (which also keeps it running
      // while the queue is worked on), and the status says it.
      await page.fill("#dlJobLimit", "256");
      await page.click("#dlJobLimitBtn");
      await until(async () => (await page.locator("#dlLimitNow").textContent()) === "256.0KB/s", {
        what: "the limit shown",
      });
      assert.equal((await bed.api("/api/download/status")).json.maxBps, 256 * 1024);
      // The others wait, each with the limit typed on the form.
      await page.fill("#dlLimit", "512");
      for (const name of names) {
        await page.fill("#dlUrl", files[name].url);
        await page.click("#dlQueueAdd");
        await until(async () => (await page.locator("#dlUrl").inputValue()) === "", {
          what: `${name} queued`,
        });
      }
      await until(async () => (await rows()).join() === names.join(), { what: "the queue listed" });
      assert.ok((await queued()).every((q) => q.maxBps === 512 * 1024));
      assert.match(await page.locator("#dlQueue li").first().textContent(), /at most 512\.0KB\/s/);

      await page.getByRole("button", { name: "Remove next-a.bin from the queue" }).click();
      await until(async () => (await rows()).join() === "next-b.bin,next-c.bin", {
        what: "next-a.bin gone from the list",
      });
      await page.getByRole("button", { name: "Move next-c.bin up" }).click();
      await until(async () => (await rows()).join() === "next-c.bin,next-b.bin", {
        what: "next-c.bin first",
      });
      assert.deepEqual(
        (await queued()).map((q) => q.filename),
        ["next-c.bin", "next-b.bin"],
      );

      // Cancelled, the download gives way to the queue in its order.
      for (const link of bed.links) await bed.command("rate", { link, kbit: 200000 });
      await page.click("#dlCancel");
      await page.click("#dlDel");
      await until(
        async () => {
          const j = (await bed.api("/api/download/status")).json;
          return j.filename === "next-b.bin" && j.status === "done";
        },
        { timeout: 60000, what: "next-c.bin, then next-b.bin downloaded" },
      );
      await until(async () => await page.locator("#dlQueueBox").isHidden(), {
        what: "the queue empty on the page",
      });
      const done = (await bed.api("/api/download/status")).json;
      assert.equal(done.maxBps, 512 * 1024);
      for (const name of ["next-c.bin", "next-b.bin"])
        assert.equal(sha256File(path.join(bed.folder, "downloads", name)), files[name].sha256);
      assert.equal(existsSync(path.join(bed.folder, "downloads", "next-a.bin")), false);
      assert.deepEqual(errors, []);
    } finally {
      await bed.command("unrate");
      for (const q of (await queued()) || [])
        await bed.api("/api/download/queue/remove", { id: q.id });
    }
  });
});
