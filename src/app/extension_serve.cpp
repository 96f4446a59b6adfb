/*
 * Serves the browser extension: a ZIP built in memory from the bundled assets, an HTML page with
 * install steps and the browsers found on the machine, and a JSON list of those browsers.
 * extensionZip() opens a libzip archive on an empty memory buffer, adds each listed file from the
 * assets, writes the archive with zip_close(), and reads the bytes back from that buffer.
 * addExtensionRoutes() wires all three routes; the ZIP is built anew on each download, and the
 * page and the JSON call the supplied browser finder on each request.
 */
#include "app/extension_serve.h"

#include <zip.h>

#include <memory>

#include "app/api.h"
#include "app/assets.h"

namespace veltrano {
namespace {

// A regular file (S_IFREG) of mode 0644, as the archive's Unix attributes
// carry it: unpacked, the files are the user's to read and edit.
constexpr zip_uint32_t kFileAttributes = (0100644u) << 16;

// The message reads "what: libzip's text for the error".
Error zipFailure(std::string_view what, zip_error_t* error) {
    return Error(std::string(what) + ": " + zip_error_strerror(error));
}

// Takes the error recorded on an open archive.
Error zipFailure(std::string_view what, zip_t* archive) {
    return zipFailure(what, zip_get_error(archive));
}

// An archive is never left open: one that zip_close() did not write out
// (and free) is discarded.
struct ArchiveCloser {
    // zip_discard() frees the archive without writing it; the guard is released after a successful
    // zip_close(), so it only acts on the failure paths.
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

struct SourceFree {
    void operator()(zip_source_t* source) const { zip_source_free(source); }
};
using Source = std::unique_ptr<zip_source_t, SourceFree>;

// The bytes an in-memory source holds once its archive was written.
Result<std::string> readSource(zip_source_t* source) {
    // Reads the whole source in 16 KiB chunks until a read returns 0. A read error closes the
    // source before it returns, so it is never left open.
    if (zip_source_open(source) < 0)
        return fail(zipFailure("reading the ZIP", zip_source_error(source)));
    std::string bytes;
    char buf[16384];
    while (true) {
        const zip_int64_t n = zip_source_read(source, buf, sizeof buf);
        if (n < 0) {
            Error e = zipFailure("reading the ZIP", zip_source_error(source));
            zip_source_close(source);
            return fail(std::move(e));
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<size_t>(n));
    }
    zip_source_close(source);
    return bytes;
}

}  // namespace

// The archive's contents, in this order; each name is also the asset's path under "extension/".
const std::vector<std::string_view>& extensionFiles() {
    static const std::vector<std::string_view> files = {"background.js", "content.js",
                                                        "manifest.json", "popup.html", "popup.js"};
    return files;
}

Result<std::string> extensionZip() {
    zip_error_t error;
    zip_error_init(&error);
    // An empty memory buffer that libzip grows as the archive is written.
    Source memory(zip_source_buffer_create(nullptr, 0, 0, &error));
    if (!memory) {
        Error e = zipFailure("creating the ZIP", &error);
        zip_error_fini(&error);
        return fail(std::move(e));
    }
    // ZIP_TRUNCATE starts an empty archive on the buffer.
    Archive archive(zip_open_from_source(memory.get(), ZIP_TRUNCATE, &error));
    if (!archive) {
        Error e = zipFailure("creating the ZIP", &error);
        zip_error_fini(&error);
        return fail(std::move(e));
    }
    // The local error record is only needed while the archive is opened.
    zip_error_fini(&error);
    // The archive takes the source over and frees it when it is closed; this
    // reference keeps the written bytes readable after that.
    zip_source_keep(memory.get());

    for (std::string_view name : extensionFiles()) {
        const std::string_view data = asset("extension/" + std::string(name));
        // An asset with no bytes counts as missing, so an empty file in the list also fails the
        // build.
        if (data.empty()) return fail("the extension's file " + std::string(name) + " is missing");
        // The source points at the asset's bytes without copying them (freep 0), so those bytes
        // must stay valid until zip_close() reads them.
        zip_source_t* file = zip_source_buffer(archive.get(), data.data(), data.size(), 0);
        if (!file) return fail(zipFailure("adding " + std::string(name), archive.get()));
        const zip_int64_t index =
            zip_file_add(archive.get(), std::string(name).c_str(), file, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(file);  // not taken over when adding fails
            return fail(zipFailure("adding " + std::string(name), archive.get()));
        }
        const auto at = static_cast<zip_uint64_t>(index);
        // Maximum deflate level, and Unix permissions, so the unpacked files are ordinary readable
        // files.
        if (zip_set_file_compression(archive.get(), at, ZIP_CM_DEFLATE, 9) < 0 ||
            zip_file_set_external_attributes(archive.get(), at, 0, ZIP_OPSYS_UNIX,
                                             kFileAttributes) < 0) {
            return fail(zipFailure("adding " + std::string(name), archive.get()));
        }
    }
    // Compression and writing all happen here, into the memory buffer.
    if (zip_close(archive.get()) < 0) {
        return fail(zipFailure("writing the ZIP", archive.get()));  // discarded by its guard
    }
    (void)archive.release();  // closed, and with it freed
    // Still readable thanks to the zip_source_keep() reference; the Source guard frees the buffer
    // when this returns.
    return readSource(memory.get());
}

// Replaces the five characters that are special in HTML text and attributes, e.g. `a<b & "c"`
// becomes `a&lt;b &amp; &quot;c&quot;`; the reserve covers text with no escapes, and the string
// grows past it otherwise.
std::string htmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Browser names and paths come from the machine, so both are escaped before they go into the page.
std::string extensionPage(const std::vector<Browser>& browsers) {
    std::string page = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Veltrano browser extension</title>
<style>
  body { max-width: 760px; margin: 0 auto; padding: 24px 20px 40px; font: 15px/1.5 system-ui, sans-serif; color: #1d2430; background: #f7f8fa; }
  h1 { font-size: 24px; margin: 0 0 12px; }
  h2 { font-size: 18px; margin: 28px 0 8px; }
  .button { display: inline-block; padding: 8px 16px; border-radius: 6px; background: #2f6fd6; color: #fff; text-decoration: none; font-weight: 600; }
  .button:focus-visible { outline: 3px solid #1d4fa0; outline-offset: 2px; }
  .note { color: #5b6473; font-size: 13px; }
  ul.browsers { padding-left: 20px; }
  ul.browsers li { margin: 4px 0; }
  code { background: #e8ebf0; padding: 1px 4px; border-radius: 3px; }
</style>
</head>
<body>
<h1>Veltrano browser extension</h1>
<p>The extension hands your browser's downloads and torrents to Veltrano, which fetches them in chunks across all your links instead of one stream on one link. Right-click a link and choose <strong>Download with Veltrano</strong>, or turn on the automatic hand-off in the extension's popup.</p>
<p><a class="button" href="/extension/download">Download the extension (.zip)</a></p>
<p class="note">Veltrano fetches anonymously: a download behind a login will fail in the app. Leave those to the browser.</p>

<h2>Browsers on this machine</h2>
)";
    // With no browser found, the page says so and points to the manual install from the ZIP.
    if (browsers.empty()) {
        page +=
            "<p>No supported browser was found (Brave, Chrome, Edge, Firefox). Install one, then "
            "come back here — or install the extension by hand from the .zip above.</p>\n";
    } else {
        page += "<ul class=\"browsers\">\n";
        for (const Browser& b : browsers) {
            page += "<li><strong>" + htmlEscape(b.name) + "</strong> <span class=\"note\">" +
                    htmlEscape(b.path) + "</span></li>\n";
        }
        page += "</ul>\n";
    }
    page += R"(
<h2>Install — Brave, Chrome, Edge (Chromium)</h2>
<ol>
  <li>Unzip the .zip into a folder of its own.</li>
  <li>Open the browser's extensions page: <code>chrome://extensions</code>, <code>brave://extensions</code> or <code>edge://extensions</code>.</li>
  <li>Turn on <strong>Developer mode</strong>.</li>
  <li>Click <strong>Load unpacked</strong> and pick the folder.</li>
</ol>
<p class="note">A web page cannot install an extension silently, so these steps are done by hand once; the extension then stays installed across browser restarts.</p>

<h2>Install — Firefox</h2>
<ol>
  <li>Open <code>about:debugging#/runtime/this-firefox</code>.</li>
  <li>Click <strong>Load Temporary Add-on</strong> and pick the .zip.</li>
</ol>
<p class="note">Firefox removes temporary add-ons when it closes; a signed, permanent install is not provided.</p>

<p class="note">Veltrano must be running for the extension to hand anything off. When it is not, the extension leaves your downloads to the browser.</p>
</body>
</html>
)";
    return page;
}

// `browsers` is copied into the first handler and moved into the last one; moving it any earlier
// would leave a later capture with an empty function.
void addExtensionRoutes(RouteTable& routes, std::function<std::vector<Browser>()> browsers) {
    routes.add({.path = "/extension",
                .handler =
                    [browsers](const HttpRequest&, HttpResponse& res) {
                        res.status = 200;
                        res.setHeader("Content-Type", "text/html; charset=utf-8");
                        // The browser list is looked up again on each visit, so it always reflects
                        // the machine as it is now.
                        res.body = extensionPage(browsers());
                    },
                .maxBody = kNoBody});
    routes.add({.path = "/extension/download",
                .handler =
                    [](const HttpRequest&, HttpResponse& res) {
                        // Built on each request; a failure becomes a 500 with libzip's message.
                        auto zip = extensionZip();
                        if (!zip) {
                            return writeError(
                                res, 500,
                                "could not build the extension's ZIP: " + zip.error().message());
                        }
                        res.status = 200;
                        res.setHeader("Content-Type", "application/zip");
                        // Makes the browser save the body as veltrano-extension.zip instead of
                        // displaying it.
                        res.setHeader("Content-Disposition",
                                      "attachment; filename=\"veltrano-extension.zip\"");
                        res.body = std::move(*zip);
                    },
                .maxBody = kNoBody});
    // The same browser list, as JSON shaped by browsersAnswer().
    routes.add({.path = "/api/browsers",
                .handler = [browsers = std::move(browsers)](
                               const HttpRequest&,
                               HttpResponse& res) { writeJSON(res, browsersAnswer(browsers())); },
                .maxBody = kNoBody});
}

}  // namespace veltrano
