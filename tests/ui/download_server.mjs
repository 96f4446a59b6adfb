// A small web server for the extension's browser tests, run inside the
// test-bed's pc namespace next to the browser. It prints one JSON line when
// it listens ({"port": n}) and one for every download request that ends
// ({"path": ..., "finished": bool}).
//
//   /page.html      links to the two downloads and a button making a blob: one
//   /slow/NAME      an attachment that sends its first bytes and then stalls,
//                   so the browser is still at it when the extension cancels
//   /small/NAME     a small attachment sent whole at once
import http from "node:http";

const say = (obj) => process.stdout.write(JSON.stringify(obj) + "\n");

const page = `<!doctype html>
<meta charset="utf-8">
<title>downloads</title>
<a id="slow" href="/slow/handoff.bin">a download for the app</a>
<a id="small" href="/small/left.bin">a small download</a>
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
  if (url.pathname.startsWith("/small/")) {
    const body = Buffer.alloc(4096, 0x62);
    res.writeHead(200, attachment(body.length));
    res.end(body, () => say({ path: url.pathname, finished: true }));
    return;
  }
  res.writeHead(404, { "Content-Type": "text/plain" });
  res.end("not here\n");
});
server.listen(0, "127.0.0.1", () => say({ port: server.address().port }));
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
