// The popup: whether the app runs, its download job, and hand-offs by hand.
const APP = "http://127.0.0.1:8765";

const $ = (id) => document.getElementById(id);

async function getJSON(path) {
  const res = await fetch(APP + path, { cache: "no-store" });
  if (!res.ok) throw new Error("HTTP " + res.status);
  return res.json();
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

function jobLine(job) {
  if (!job || job.status === "idle") return "No download running.";
  const done = job.totalBytes || 0;
  const size = typeof job.size === "number" && job.size > 0 ? job.size : null;
  let percent = 0;
  // Rounded down: "100%" only once every byte is there.
  if (size) percent = Math.floor((done / size) * 100);
  else if (job.status === "done") percent = 100;
  let line =
    "Download: " +
    job.status +
    " — " +
    percent +
    "% (" +
    done +
    " / " +
    (size === null ? "?" : size) +
    " bytes)";
  if (job.destPath) line += "\nSaving to: " + job.destPath;
  return line;
}

async function refresh() {
  try {
    const v = await getJSON("/api/version");
    $("status").textContent = "Veltrano " + v.version + " is running.";
  } catch (e) {
    $("status").textContent = "Veltrano is NOT running — start the app first.";
    $("job").textContent = "";
    return;
  }
  try {
    $("job").textContent = jobLine(await getJSON("/api/download/status"));
  } catch (e) {
    $("job").textContent = "";
  }
}

async function showLast() {
  try {
    const stored = await chrome.storage.local.get("lastHandoff");
    $("last").textContent = stored.lastHandoff || "";
  } catch (e) {
    // ignored
  }
}

function errorText(e) {
  return e && e.message ? e.message : String(e);
}

$("download").addEventListener("click", async () => {
  const url = $("url").value.trim();
  if (!url) return;
  try {
    await postJSON("/api/download", { url, chunks: 8, mode: "spread" });
    $("downloadResult").textContent = "Download started: " + url;
  } catch (e) {
    $("downloadResult").textContent = "Could not start the download: " + errorText(e);
  }
  refresh();
});

$("torrent").addEventListener("click", async () => {
  const magnet = $("magnet").value.trim();
  if (!magnet) return;
  try {
    await postJSON("/api/torrents/add", { magnet });
    $("torrentResult").textContent = "Torrent added: " + magnet.slice(0, 80);
  } catch (e) {
    $("torrentResult").textContent = "Could not add the torrent: " + errorText(e);
  }
});

$("intercept").addEventListener("change", () => {
  try {
    const saved = chrome.storage.local.set({ intercept: $("intercept").checked });
    if (saved && saved.catch) saved.catch(() => {});
  } catch (e) {
    // ignored
  }
});

(async () => {
  try {
    const stored = await chrome.storage.local.get("intercept");
    $("intercept").checked = stored.intercept !== false;
  } catch (e) {
    $("intercept").checked = true;
  }
  showLast();
  refresh();
  setInterval(() => {
    refresh();
    showLast();
  }, 1000);
})();
