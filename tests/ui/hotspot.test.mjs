// The Hotspot section in Chromium, against the real program in the
// namespace test-bed, which has no NetworkManager: the page says why there
// is no hotspot, and saved settings come back without the password.
import { test } from "node:test";
import assert from "node:assert/strict";
import { describeOnPage, until } from "./harness.mjs";

await describeOnPage("the Hotspot section", (s) => {
  test("without NetworkManager the section says why, and start is not offered", async () => {
    const { bed, page, errors } = s;
    await page.getByRole("button", { name: "Hotspot" }).click();
    await until(
      async () => (await page.locator("#hsState").textContent()) === "Hotspot unavailable",
      { what: "unavailable state" },
    );
    assert.equal(
      await page.locator("#hsWhy").textContent(),
      "Why: NetworkManager is not installed (no nmcli command).",
    );
    assert.equal(await page.locator("#hsStart").isDisabled(), true);
    assert.deepEqual(errors, []);
  });

  test("saved settings come back with the password left out", async () => {
    const { bed, page, errors } = s;
    await page.locator("#hsSsid").fill("Home Wi-Fi");
    await page.locator("#hsKey").fill("secret-pass-1");
    await page.locator("#hsReturn").selectOption("off");
    await page.locator("#hsSave").click();
    await until(async () => (await bed.api("/api/hotspot")).json.ssid === "Home Wi-Fi", {
      what: "the name saved",
    });
    const status = await bed.api("/api/hotspot");
    assert.equal(status.json.key, "");
    assert.equal(status.text.includes("secret-pass-1"), false);
    await page.reload();
    await page.getByRole("button", { name: "Hotspot" }).click();
    await until(async () => (await page.locator("#hsSsid").inputValue()) === "Home Wi-Fi", {
      what: "the name after a reload",
    });
    assert.equal(await page.locator("#hsKey").inputValue(), "");
    assert.equal(await page.locator("#hsReturn").inputValue(), "off");
    // A short password is refused with the back end's reason.
    await page.locator("#hsKey").fill("short");
    await page.locator("#hsSave").click();
    await until(
      async () =>
        (await page.locator("#hsErr").textContent()) === "password must be 8-63 characters",
      { what: "the refusal shown" },
    );
    errors.length = 0; // the refused request's 400 is the browser's console line
  });
});
