// The browser tests' harness: the real program in the namespace test-bed
// (bed.py), and Debian's Chromium, headless, inside the bed's pc namespace
// with every way out of the machine closed.
import { spawn, execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, mkdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { after, before, describe } from "node:test";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, "..", "..");
export const chromiumPath = process.env.VELTRANO_CHROMIUM || "/usr/bin/chromium";
export const uiAddress = "http://127.0.0.1:8765";

// Where screenshots and other keepsakes of a run go: the build folder's
// "artifacts", or VELTRANO_ARTIFACTS.
export function artifactsDir() {
  const dir =
    process.env.VELTRANO_ARTIFACTS ||
    path.join(
      path.dirname(process.env.VELTRANO_BINARY || path.join(repoRoot, "build", "veltrano")),
      "artifacts",
    );
  mkdirSync(dir, { recursive: true });
  return dir;
}

// Why the installed playwright-core cannot run on this Node.js, or null: it
// would fail at its first call with an error that does not say so.
function nodeTooOld() {
  let manifest;
  try {
    manifest = JSON.parse(
      readFileSync(path.join(here, "node_modules", "playwright-core", "package.json"), "utf8"),
    );
  } catch {
    return null;
  }
  const needed = Number(/^>=\s*(\d+)/.exec(manifest.engines?.node ?? "")?.[1] ?? 0);
  const running = Number(process.versions.node.split(".")[0]);
  if (running >= needed) return null;
  return (
    `playwright-core ${manifest.version} in tests/ui/node_modules needs Node.js ${needed} or newer, this is ` +
    `${process.versions.node}: run scripts/bootstrap test again, which installs the version package-lock.json names`
  );
}

// Why these tests cannot run here, or null.
export async function unavailableReason() {
  if (!existsSync(chromiumPath))
    return `no Chromium at ${chromiumPath} (scripts/bootstrap test installs it)`;
  const tooOld = nodeTooOld();
  if (tooOld) return tooOld;
  try {
    await import("playwright-core");
  } catch {
    return "playwright-core is not installed in tests/ui (scripts/bootstrap test runs npm there)";
  }
  if (process.getuid && process.getuid() !== 0)
    return "the test-bed needs root (network namespaces)";
  return null;
}

// Starts bed.py: a bed with Veltrano running in it. Resolves to a handle, or
// to {skip: reason} when the bed cannot be built on this machine.
export async function startBed() {
  // Debian's own Python: the torrent bed needs its python3-libtorrent.
  const python = existsSync("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  const child = spawn(python, [path.join(here, "bed.py")], {
    stdio: ["pipe", "pipe", "inherit"],
    env: {
      ...process.env,
      VELTRANO_BINARY: process.env.VELTRANO_BINARY || path.join(repoRoot, "build", "veltrano"),
    },
  });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  const queued = [];
  lines.on("line", (line) => {
    const msg = JSON.parse(line);
    if (waiting.length) waiting.shift()(msg);
    else queued.push(msg);
  });
  const exited = new Promise((resolve) => child.on("exit", resolve));
  const next = () =>
    new Promise((resolve, reject) => {
      if (queued.length) return resolve(queued.shift());
      waiting.push(resolve);
      exited.then((code) => reject(new Error(`the test-bed ended (status ${code})`)));
    });

  const hello = await next();
  if (hello.skip) {
    child.stdin.end();
    await exited;
    return { skip: hello.skip };
  }
  const apiBase = `http://127.0.0.1:${hello.apiPort}`;
  const bed = {
    ns: hello.ns,
    folder: hello.folder,
    // The folder that stands in for / to the fake systemctl on Veltrano's PATH.
    systemdRoot: hello.systemdRoot,
    links: hello.links,
    // One command to bed.py; rejects with its error.
    async command(op, args = {}) {
      child.stdin.write(JSON.stringify({ op, ...args }) + "\n");
      const answer = await next();
      if (answer.error) throw new Error(`test-bed ${op}: ${answer.error}`);
      return answer;
    },
    // The API, from the test's side. Error statuses are answers.
    async api(route, body) {
      const init = body === undefined ? {} : { method: "POST", body: JSON.stringify(body) };
      const res = await fetch(apiBase + route, init);
      const text = await res.text();
      let json = null;
      try {
        json = JSON.parse(text);
      } catch {}
      return { status: res.status, text, json };
    },
    async stop() {
      child.stdin.end();
      const timer = setTimeout(() => child.kill("SIGTERM"), 30000);
      await exited;
      clearTimeout(timer);
    },
  };
  return bed;
}

// Flags that keep Chromium on the machine: every host name but 127.0.0.1
// fails to resolve, and nothing of its own phones home.
export const quietFlags = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-dev-shm-usage",
  "--no-first-run",
  "--no-default-browser-check",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--disable-domain-reliability",
  "--disable-breakpad",
  "--disable-features=Translate,OptimizationHints,MediaRouter,AutofillServerCommunication",
  "--metrics-recording-only",
  "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
];

// A persistent Chromium context inside the bed's pc namespace. `extension`
// is the folder of an unpacked extension to load. The profile folder is new
// and removed on close.
export async function launchBrowser(
  bed,
  { extension, viewport = { width: 1120, height: 780 } } = {},
) {
  const { chromium } = await import("playwright-core");
  const profile = mkdtempSync(path.join(tmpdir(), "veltrano-ui-"));
  const args = [...quietFlags];
  if (extension)
    args.push(`--disable-extensions-except=${extension}`, `--load-extension=${extension}`);
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: path.join(here, "chromium-in-netns"),
    headless: true,
    args: extension ? [...args, "--headless=new"] : args,
    ignoreDefaultArgs: extension ? ["--disable-extensions"] : [],
    viewport,
    acceptDownloads: true,
    env: { ...process.env, VELTRANO_UI_NETNS: bed.ns, VELTRANO_CHROMIUM: chromiumPath },
  });
  // A control that never becomes usable fails the test in seconds, naming it.
  context.setDefaultTimeout(10000);
  const close = async () => {
    await context.close().catch(() => {});
    rmSync(profile, { recursive: true, force: true });
  };
  return { context, close };
}

// Opens the page and collects what the console and the page report as errors.
export async function openPage(context, url = uiAddress + "/") {
  const page = context.pages()[0] || (await context.newPage());
  const errors = [];
  page.on("console", (msg) => {
    // Starting the adapter changes the browser's network, which cancels
    // the requests under way: the bed's doing, not the page's.
    if (msg.type() === "error" && !msg.text().includes("net::ERR_NETWORK_CHANGED"))
      errors.push(msg.text());
  });
  page.on("pageerror", (err) => errors.push(String(err)));
  await page.goto(url);
  return { page, errors };
}

// A suite against the real program in its test-bed, with Chromium open on
// the page. `body` declares the tests; they read `s.bed`, `s.page` and
// `s.errors`, which are there once the suite has started.
export async function describeOnPage(title, body) {
  const skip = await unavailableReason();
  describe(title, { skip: skip || false }, () => {
    const s = {};
    before(async () => {
      s.bed = await startBed();
      if (s.bed.skip) throw new Error(`the test-bed cannot run here: ${s.bed.skip}`);
      s.browser = await launchBrowser(s.bed);
      ({ page: s.page, errors: s.errors } = await openPage(s.browser.context));
    });
    after(async () => {
      await s.browser?.close();
      await s.bed?.stop();
    });
    body(s);
  });
}

// Polls fn until it returns a truthy value; the last value or error is in
// the failure's message.
export async function until(fn, { timeout = 20000, interval = 200, what = "condition" } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline)
      throw new Error(`${what} not met within ${timeout} ms (last: ${last})`);
    await new Promise((r) => setTimeout(r, interval));
  }
}

export function sha256File(file) {
  return execFileSync("sha256sum", [file]).toString().split(" ")[0];
}
