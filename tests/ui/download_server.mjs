// A small web server for the extension's browser tests, run inside the
// test-bed's pc namespace next to the browser. It prints one JSON line when
// it listens ({"port": n}) and one for every download request that ends
// ({"path": ..., "finished": bool}).
//
//   /page.html      links to the two downloads and a button making a blob: one
//   /slow/NAME      an attachment that sends its first bytes and then stalls,
//                   so the browser is still at it when the extension cancels
//   /small/NAME     a small attachment sent whole at once
//   /t/NAME.torrent a .torrent file (one small file, a tracker that is not
//                   there); its info hash is in the first line, "infoHash"
import { createHash } from "node:crypto";
import http from "node:http";

const say = (obj) => process.stdout.write(JSON.stringify(obj) + "\n");

// Bencode of strings, integers, lists and objects (keys sorted).
function bencode(v) {
  if (typeof v === "number") return Buffer.from(`i${v}e`);
  if (Buffer.isBuffer(v) || typeof v === "string") {
    const b = Buffer.isBuffer(v) ? v : Buffer.from(v);
    return Buffer.concat([Buffer.from(`${b.length}:`), b]);
  }
  if (Array.isArray(v))
    return Buffer.concat([Buffer.from("l"), ...v.map(bencode), Buffer.from("e")]);
  const keys = Object.keys(v).sort();
  return Buffer.concat([
    Buffer.from("d"),
    ...keys.flatMap((k) => [bencode(k), bencode(v[k])]),
    Buffer.from("e"),
  ]);
}
const content = Buffer.alloc(20000, 0x63);
const info = {
  length: content.length,
  name: "from-the-page.bin",
  "piece length": 16384,
  pieces: Buffer.concat(
    [0, 16384].map((at) =>
      createHash("sha1")
        .update(content.subarray(at, at + 16384))
        .digest(),
    ),
  ),
};
const torrentFile = bencode({ announce: "http://127.0.0.1:9/announce", info });
const infoHash = createHash("sha1").update(bencode(info)).digest("hex");
const magnetHash = "cd".repeat(20);

const page = `<!doctype html>
<meta charset="utf-8">
<title>downloads</title>
<a id="slow" href="/slow/handoff.bin">a download for the app</a>
<a id="small" href="/small/left.bin">a small download</a>
<a id="slow2" href="/slow/second-click.bin">another download for the app</a>
<a id="magnet" href="magnet:?xt=urn:btih:${magnetHash}&dn=clicked">a magnet link</a>
<a id="torrent" href="/t/from-the-page.torrent">a .torrent link</a>
<button id="blob" type="button">a blob download</button>
<script>
  document.getElementById("blob").addEventListener("click", () => {
    const a = document.createElement("a");
    a.href = URL.createObjectURL(new Blob(["made in the page\\n"], { type: "text/plain" }));
    a.download = "made-here.txt";
    document.body.append(a);
    a.click();
  });
</script>
`;

const server = http.createServer((req, res) => {
  const url = new URL(req.url, "http://127.0.0.1");
  const name = url.pathname.split("/").pop();
  if (url.pathname === "/page.html") {
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end(page);
    return;
  }
  const attachment = (size) => ({
    "Content-Type": "application/octet-stream",
    "Content-Disposition": `attachment; filename="${name}"`,
    "Content-Length": String(size),
  });
  if (url.pathname.startsWith("/slow/")) {
    res.writeHead(200, attachment(64 << 20));
    res.write(Buffer.alloc(64 << 10, 0x61));
    res.on("close", () => say({ path: url.pathname, finished: false }));
    return;
  }
  if (url.pathname.startsWith("/t/")) {
    res.writeHead(200, {
      "Content-Type": "application/x-bittorrent",
      "Content-Length": String(torrentFile.length),
    });
    res.end(torrentFile);
    return;
  }
  if (url.pathname.startsWith("/small/")) {
    const body = Buffer.alloc(4096, 0x62);
    res.writeHead(200, attachment(body.length));
    res.end(body, () => say({ path: url.pathname, finished: true }));
    return;
  }
  res.writeHead(404, { "Content-Type": "text/plain" });
  res.end("not here\n");
});
server.listen(0, "127.0.0.1", () => say({ port: server.address().port, infoHash, magnetHash }));
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
