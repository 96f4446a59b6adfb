// The Monitor section in Chromium, against the real program in the
// namespace test-bed: a curl through the adapter appears as its own row, and
// a preferred link saved from the page is there after a reload.
import { test } from "node:test";
import assert from "node:assert/strict";
import { describeOnPage, until } from "./harness.mjs";

await describeOnPage("the Monitor section", (s) => {
  const row = (name) => s.page.locator(`#mTable tr[data-app="${name}"]`);
  const cell = (name, label) => row(name).locator(`td[data-label="${label}"]`);

  test("curl's transfer through the adapter shows as curl's row with its bytes and link", async () => {
    const { bed, page, errors } = s;
    await until(async () => (await bed.api("/api/adapter")).json.running === true, {
      what: "adapter running",
    });
    const file = await bed.command("file", { name: "monitor.bin", size: 16 << 20 });
    await bed.command("traffic", { url: file.url, kbyte_s: 800 });
    await page.getByRole("button", { name: "Monitor" }).click();
    await until(async () => (await row("curl").count()) === 1, {
      what: "a row for curl",
      timeout: 30000,
    });
    await until(async () => /^[\d.]+(KB|MB)$/.test(await cell("curl", "Down").textContent()), {
      what: "curl's bytes down",
    });
    assert.match(await cell("curl", "Links used").textContent(), /^(wlan0|eth0)(, (wlan0|eth0))?$/);
    assert.match(
      await page.locator("#sec-monitor").textContent(),
      /recorded — not used to choose the link/,
    );
    assert.deepEqual(errors, []);
  });

  test("a preferred link saved from the page survives a reload", async () => {
    const { bed, page, errors } = s;
    const select = page.getByRole("combobox", { name: "Preferred link of curl" });
    const options = await select.locator("option").allTextContents();
    assert.equal(options[0], "(auto)");
    assert.ok(options.includes("eth0") && options.includes("wlan0"), String(options));
    await select.selectOption("eth0");
    await row("curl").getByRole("button", { name: "Save" }).click();
    await until(
      async () =>
        (await bed.api("/api/apps")).json.apps.find((a) => a.name === "curl")?.preferredLink ===
        "eth0",
      { what: "the preference stored" },
    );
    await page.reload();
    await page.getByRole("button", { name: "Monitor" }).click();
    await until(
      async () =>
        (await page.getByRole("combobox", { name: "Preferred link of curl" }).inputValue()) ===
        "eth0",
      { what: "eth0 chosen after the reload" },
    );
    assert.deepEqual(errors, []);
  });
});
