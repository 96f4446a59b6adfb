#include "common/http_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace veltrano {
namespace {

void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
    std::string body;
    size_t limit = 0;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const size_t n = size * count;
    const size_t room = sink->limit > sink->body.size() ? sink->limit - sink->body.size() : 0;
    sink->body.append(data, std::min(n, room));
    return n;  // keep reading past the limit; what matters is the start
}

}  // namespace

Result<HttpGetResult> httpGet(const std::string& url, const HttpGetOptions& options) {
    initCurlOnce();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return fail("could not create an HTTP client");
    Sink sink;
    sink.limit = options.maxBody;
    char errbuf[CURL_ERROR_SIZE] = {};
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
    curl_easy_setopt(h, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    const CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
        return fail("GET " + url + ": " + (errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc)));
    }
    HttpGetResult result;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
    result.body = std::move(sink.body);
    return result;
}

}  // namespace veltrano
