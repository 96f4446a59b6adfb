// Hands browser downloads, links and torrents to the Veltrano app over its
// local HTTP API. Whatever goes wrong, a browser download is never lost: the
// browser's download is cancelled only after the app has taken it over.
const APP = "http://127.0.0.1:8765";

const MENU_ID = "veltrano-download";
// The app's own files (the extension's ZIP, say) must reach the browser, by
// whichever loopback name the page used.
const APP_PORT = new URL(APP).port;
const APP_NAMES = ["127.0.0.1:" + APP_PORT, "localhost:" + APP_PORT];

async function appAlive() {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), 1500);
  try {
    const res = await fetch(APP + "/api/version", { signal: abort.signal, cache: "no-store" });
    return res.ok;
  } catch (e) {
    return false;
  } finally {
    clearTimeout(timer);
  }
}

function errorText(e) {
  return e && e.message ? e.message : String(e);
}

// Chromium shows no basic notification without an icon, so a small one
// travels inside this file (the extension stays four files).
const ICON =
  "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAACAAAAAgCAYAAABzenr0AAAAOklEQVR42u3UoQ0AMAhFQTbsYt2Zmg6AIBjuJfgznwj9zs2cPAAAgBKgKwAAMwSwAgCPCAAAoARY2wNLw4W0AuR69QAAAABJRU5ErkJggg==";

// Best effort: a notification that cannot be shown is no reason to fail.
function notify(title, message) {
  try {
    const shown = chrome.notifications.create({ type: "basic", iconUrl: ICON, title, message });
    if (shown && shown.catch) shown.catch(() => {});
  } catch (e) {
    // ignored
  }
}

function remember(text) {
  try {
    const saved = chrome.storage.local.set({ lastHandoff: text, lastHandoffAt: Date.now() });
    if (saved && saved.catch) saved.catch(() => {});
  } catch (e) {
    // ignored
  }
}

async function postJSON(path, body) {
  const res = await fetch(APP + path, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  if (!res.ok) {
    const text = (await res.text()).trim();
    throw new Error(text || "HTTP " + res.status);
  }
  return res;
}

async function handOffDownload(url, filename) {
  const body = { url, chunks: 8, mode: "spread" };
  if (filename) body.filename = filename;
  await postJSON("/api/download", body);
  remember("Download handed to Veltrano: " + url);
}

function base64(bytes) {
  let binary = "";
  const step = 0x8000; // keeps String.fromCharCode's argument list short
  for (let i = 0; i < bytes.length; i += step) {
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + step));
  }
  return btoa(binary);
}

async function handOffTorrent(url) {
  if (/^magnet:/i.test(url)) {
    await postJSON("/api/torrents/add", { magnet: url });
    remember("Torrent handed to Veltrano: " + url);
    return;
  }
  const res = await fetch(url);
  if (!res.ok) throw new Error("Could not fetch the .torrent file: HTTP " + res.status);
  const bytes = new Uint8Array(await res.arrayBuffer());
  await postJSON("/api/torrents/add", { torrentB64: base64(bytes) });
  remember("Torrent file handed to Veltrano: " + url);
}

function isTorrentURL(url) {
  return /^magnet:/i.test(url) || /\.torrent([?#].*)?$/i.test(url);
}

// A browser download that is a .torrent file, by its address, its name or
// its type.
function isTorrentDownload(item, name) {
  return (
    isTorrentURL(item.url || "") ||
    isTorrentURL(item.finalUrl || "") ||
    /\.torrent$/i.test(name || "") ||
    item.mime === "application/x-bittorrent"
  );
}

function baseName(path) {
  return (path || "").split(/[\\/]/).pop();
}

function leftToBrowser(url) {
  if (!url || /^(blob|data):/i.test(url)) return true;
  return APP_NAMES.some((name) => url.includes(name));
}

chrome.runtime.onInstalled.addListener(async () => {
  try {
    const stored = await chrome.storage.local.get("intercept");
    if (stored.intercept === undefined) await chrome.storage.local.set({ intercept: true });
  } catch (e) {
    // ignored: a missing setting counts as on
  }
  // An update finds the entry of the version before.
  chrome.contextMenus.removeAll(() => {
    chrome.contextMenus.create(
      { id: MENU_ID, title: "Download with Veltrano", contexts: ["link"] },
      () => void chrome.runtime.lastError,
    );
  });
});

async function handleMenuClick(info) {
  if (info.menuItemId !== MENU_ID || !info.linkUrl) return;
  const url = info.linkUrl;
  if (!(await appAlive())) {
    notify(
      "Veltrano is not running",
      "Start the Veltrano app first — the download was left in the browser.",
    );
    return;
  }
  try {
    if (isTorrentURL(url)) {
      await handOffTorrent(url);
      notify("Handed to Veltrano", "Torrent: " + url.slice(0, 120));
    } else {
      await handOffDownload(url);
      notify("Handed to Veltrano", "Download: " + url.slice(0, 120));
    }
  } catch (e) {
    notify("Veltrano could not take it", errorText(e));
  }
}

chrome.contextMenus.onClicked.addListener((info) => {
  handleMenuClick(info).catch(() => {});
});

async function interceptDownload(item) {
  const stored = await chrome.storage.local.get("intercept");
  if (stored.intercept === false) return;
  const url = item.url || "";
  if (leftToBrowser(url) || leftToBrowser(item.finalUrl || url)) return;
  if (!(await appAlive())) return;

  // The name is often decided only after the download was created.
  const now = await chrome.downloads.search({ id: item.id }).then(
    (found) => found[0],
    () => null,
  );
  const name = baseName((now && now.filename) || item.filename);
  const torrent = isTorrentDownload(now || item, name);
  // The app is asked to take it while the browser keeps downloading: when
  // it refuses (a download of its own still running, say), the browser's
  // copy is all there is.
  try {
    if (torrent) await handOffTorrent(item.finalUrl || url);
    else await handOffDownload(url, name);
  } catch (e) {
    notify("Veltrano could not take this download", "It stays in the browser: " + errorText(e));
    return;
  }
  await chrome.downloads.cancel(item.id).catch(() => {});
  // A small file the browser finished meanwhile stays where it landed.
  const after = await chrome.downloads.search({ id: item.id }).then(
    (found) => found[0],
    () => null,
  );
  if (!after || after.state !== "complete")
    await chrome.downloads.erase({ id: item.id }).catch(() => {});
  if (torrent) notify("Handed to Veltrano", "Torrent: " + (name || url).slice(0, 120));
  else notify("Handed to Veltrano", "Download split across links: " + (name || url).slice(0, 120));
}

// A magnet: link clicked in a page (content.js): taken when the app runs and
// the automatic hand-off is on.
async function handleMagnetClick(magnet) {
  const stored = await chrome.storage.local.get("intercept");
  if (stored.intercept === false || !(await appAlive())) return { taken: false };
  try {
    await handOffTorrent(magnet);
  } catch (e) {
    notify("Veltrano could not take it", errorText(e));
    return { taken: false };
  }
  notify("Handed to Veltrano", "Torrent: " + magnet.slice(0, 120));
  return { taken: true };
}

chrome.runtime.onMessage.addListener((message, sender, reply) => {
  if (!message || typeof message.magnet !== "string" || !/^magnet:/i.test(message.magnet))
    return false;
  handleMagnetClick(message.magnet).then(reply, () => reply({ taken: false }));
  return true; // the answer comes later
});

chrome.downloads.onCreated.addListener((item) => {
  interceptDownload(item).catch(() => {});
});
