// The extension's endpoints against the real HTTP server: the ZIP read back
// with libzip, the install page and the browser list.
#include <gtest/gtest.h>
#include <httplib.h>
#include <zip.h>

#include <memory>
#include <string>
#include <vector>

#include "app/api.h"
#include "app/assets.h"
#include "app/extension_serve.h"
#include "common/json.h"
#include "common/sha256.h"
#include "support/loopback_api.h"
#include "torrent/manager.h"

namespace veltrano {
namespace {

// Fixture serving only the extension routes on a loopback server. The browser list is read through
// the lambda on each request, so a test may fill browsers_ after SetUp and the next answer shows
// it.
class ExtensionApi : public ::testing::Test {
protected:
    void SetUp() override {
        RouteTable routes;
        addExtensionRoutes(routes, [this] { return browsers_; });
        api_ = std::make_unique<testing::LoopbackApi>(std::move(routes));
        // A fatal failure here stops the test before its body runs, so no test talks to a server
        // that is not listening.
        ASSERT_TRUE(api_->serving());
    }

    httplib::Result get(const char* path) { return api_->client()->Get(path); }

    std::vector<Browser> browsers_;
    std::unique_ptr<testing::LoopbackApi> api_;
};

// One entry as read back. Method is the compression method; opsys and attributes are the host
// system and value of the external attributes.
struct ZipEntry {
    std::string name;
    uint16_t method = 0;
    uint8_t opsys = 0;
    uint32_t attributes = 0;
    std::string bytes;
};

// Every entry of the archive in `data`, in the archive's order.
std::vector<ZipEntry> readZip(const std::string& data) {
    std::vector<ZipEntry> entries;
    zip_error_t error;
    zip_error_init(&error);
    // A freep of 0 leaves data's buffer owned by the caller. It outlives the archive, which is
    // discarded before the function returns.
    zip_source_t* source = zip_source_buffer_create(data.data(), data.size(), 0, &error);
    EXPECT_NE(source, nullptr);
    zip_t* archive = zip_open_from_source(source, ZIP_CHECKCONS | ZIP_RDONLY, &error);
    EXPECT_NE(archive, nullptr) << zip_error_strerror(&error);
    zip_error_fini(&error);
    // After a failed open the caller still owns the source, so it is freed here. After a
    // successful open the archive owns it, and zip_discard releases both.
    if (!archive) {
        zip_source_free(source);
        return entries;
    }
    const zip_int64_t n = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        const auto at = static_cast<zip_uint64_t>(i);
        zip_stat_t st;
        zip_stat_init(&st);
        EXPECT_EQ(zip_stat_index(archive, at, 0, &st), 0);
        ZipEntry e;
        e.name = st.name;
        e.method = st.comp_method;
        EXPECT_EQ(zip_file_get_external_attributes(archive, at, 0, &e.opsys, &e.attributes), 0);
        zip_file_t* file = zip_fopen_index(archive, at, 0);
        EXPECT_NE(file, nullptr);
        if (file) {
            // st.size is the uncompressed size, so the whole entry is inflated into bytes and the
            // read must return exactly that count.
            e.bytes.resize(st.size);
            EXPECT_EQ(zip_fread(file, e.bytes.data(), st.size), static_cast<zip_int64_t>(st.size));
            zip_fclose(file);
        }
        entries.push_back(std::move(e));
    }
    // zip_discard closes without writing anything back, as a read-only archive needs.
    zip_discard(archive);
    return entries;
}

// The download answers 200 with a ZIP attachment whose entries are, in archive order, exactly the
// five files listed below, with no folder entries.
TEST_F(ExtensionApi, ZipHoldsTheFourFilesAtItsRoot) {
    auto res = get("/extension/download");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/zip");
    EXPECT_EQ(res->get_header_value("Content-Disposition"),
              "attachment; filename=\"veltrano-extension.zip\"");

    const auto entries = readZip(res->body);
    std::vector<std::string> names;
    for (const ZipEntry& e : entries) names.push_back(e.name);
    // The order is the archive's own, and no entry is a folder ("name/").
    EXPECT_EQ(names, (std::vector<std::string>{"background.js", "content.js", "manifest.json",
                                               "popup.html", "popup.js"}));
    for (const ZipEntry& e : entries) {
        SCOPED_TRACE(e.name);
        // Each entry must be deflated rather than stored.
        EXPECT_EQ(e.method, ZIP_CM_DEFLATE);
        EXPECT_EQ(e.opsys, ZIP_OPSYS_UNIX);
        // With ZIP_OPSYS_UNIX the upper 16 bits of the external attributes hold a Unix st_mode.
        // Its low nine bits must be rw-r--r-- and its type bits a regular file, so 0100644 passes.
        EXPECT_EQ((e.attributes >> 16) & 0777, 0644u);
        EXPECT_EQ((e.attributes >> 16) & 0170000, 0100000u);  // a regular file
        // Each entry must equal, byte for byte, the embedded asset under "extension/". A missing
        // asset reads as empty and fails here.
        const std::string_view carried = asset("extension/" + e.name);
        ASSERT_FALSE(carried.empty());
        EXPECT_EQ(e.bytes, carried);
    }
}

TEST_F(ExtensionApi, ZipIsBuiltAnewForEachRequest) {
    // Two answers in a row: the archive of the first was closed and freed,
    // and nothing of it leaks into the second.
    auto first = get("/extension/download");
    auto second = get("/extension/download");
    ASSERT_TRUE(first && second);
    // Both answers must parse on their own and hold all five entries.
    EXPECT_EQ(readZip(first->body).size(), 5u);
    EXPECT_EQ(readZip(second->body).size(), 5u);
}

TEST_F(ExtensionApi, CarriedManifestNamesTheFixedAppAddress) {
    // Reads the embedded manifest directly rather than through the HTTP route.
    const auto manifest = Json::parse(asset("extension/manifest.json"));
    EXPECT_EQ(manifest["manifest_version"], 3);
    EXPECT_EQ(manifest["name"], "Veltrano Download Hand-off");
    EXPECT_EQ(manifest["version"], "1.0");
    EXPECT_EQ(manifest["permissions"],
              Json::parse(R"(["downloads","contextMenus","storage","notifications"])"));
    EXPECT_EQ(manifest["host_permissions"],
              Json::parse(R"(["http://127.0.0.1:8765/*","<all_urls>"])"));
    EXPECT_EQ(manifest["background"]["service_worker"], "background.js");
    EXPECT_EQ(manifest["action"]["default_popup"], "popup.html");
    EXPECT_EQ(manifest["action"]["default_title"], "Veltrano");
    // Both scripts must pin the app to the same loopback address that host_permissions grants.
    for (const char* script : {"extension/background.js", "extension/popup.js"}) {
        EXPECT_NE(asset(script).find("const APP = \"http://127.0.0.1:8765\";\n"),
                  std::string_view::npos)
            << script;
    }
}

TEST(ExtensionId, IsTheOneTheManifestsKeyGives) {
    // The browser's id: the first 32 hex digits of the SHA-256 of the key,
    // each digit 0-f written as a letter a-p.
    const auto manifest = Json::parse(asset("extension/manifest.json"));
    const auto der = decodeBase64(manifest["key"].get<std::string>());
    ASSERT_TRUE(der);
    std::string id = sha256Hex(*der).substr(0, 32);
    // Maps each hex digit to a letter: '0' becomes 'a', '9' becomes 'j', 'a' becomes 'k' and 'f'
    // becomes 'p'.
    for (char& c : id) c = static_cast<char>('a' + (c <= '9' ? c - '0' : c - 'a' + 10));
    EXPECT_EQ(id, kExtensionId);
}

TEST_F(ExtensionApi, InstallPageListsTheBrowsersEscaped) {
    // The second entry puts <, >, & and " into the name and path. Backslashes have no markup
    // meaning and must pass through unchanged.
    browsers_ = {{"Chrome", "chromium", "C:\\Program Files\\Google\\Chrome\\chrome.exe"},
                 {"Edge<b>", "chromium", "C:\\A&B\\\"edge\".exe"}};
    auto res = get("/extension");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
    const std::string& page = res->body;
    EXPECT_NE(page.find("<title>Veltrano browser extension</title>"), std::string::npos);
    EXPECT_NE(page.find("href=\"/extension/download\""), std::string::npos);
    EXPECT_NE(page.find("Download the extension (.zip)"), std::string::npos);
    EXPECT_NE(page.find("<strong>Chrome</strong>"), std::string::npos);
    EXPECT_NE(page.find("C:\\Program Files\\Google\\Chrome\\chrome.exe"), std::string::npos);
    EXPECT_NE(page.find("<strong>Edge&lt;b&gt;</strong>"), std::string::npos);
    EXPECT_NE(page.find("C:\\A&amp;B\\&quot;edge&quot;.exe"), std::string::npos);
    // The raw name must appear nowhere, not even outside the strong tags.
    EXPECT_EQ(page.find("Edge<b>"), std::string::npos);
    EXPECT_EQ(page.find("No supported browser was found"), std::string::npos);
}

// With browsers_ left empty, the page shows the fallback paragraph and leaves out the browser
// list.
TEST_F(ExtensionApi, InstallPageWithoutBrowsers) {
    auto res = get("/extension");
    ASSERT_TRUE(res);
    EXPECT_NE(res->body.find("<p>No supported browser was found (Brave, Chrome, Edge, Firefox). "
                             "Install one, then come back here — or install the extension by "
                             "hand from the .zip above.</p>"),
              std::string::npos);
    EXPECT_EQ(res->body.find("<ul class=\"browsers\">"), std::string::npos);
}

TEST_F(ExtensionApi, BrowsersAnswer) {
    auto none = get("/api/browsers");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->get_header_value("Content-Type"), "application/json");
    // JSON answers end with a newline, and an empty list is still written as an array.
    EXPECT_EQ(none->body, "{\"browsers\":[]}\n");

    browsers_ = {{"Firefox", "firefox", "/usr/bin/firefox"}};
    auto one = get("/api/browsers");
    ASSERT_TRUE(one);
    EXPECT_EQ(one->body,
              R"({"browsers":[{"name":"Firefox","kind":"firefox","path":"/usr/bin/firefox"}]})"
              "\n");
}

TEST(HtmlEscape, EveryMarkupCharacter) {
    // The single quote becomes &#39;, and the other four markup characters become named entities.
    EXPECT_EQ(htmlEscape(R"(<a href="x">&'</a>)"),
              "&lt;a href=&quot;x&quot;&gt;&amp;&#39;&lt;/a&gt;");
    // Non-ASCII text such as the em dash is left untouched.
    EXPECT_EQ(htmlEscape("plain — text"), "plain — text");
}

}  // namespace
}  // namespace veltrano
