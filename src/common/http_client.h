// HTTP requests made by the program itself (libcurl).
#pragma once

#include <chrono>
#include <string>

#include "common/error.h"

namespace veltrano {

struct HttpGetOptions {
    std::chrono::milliseconds timeout{std::chrono::seconds(10)};  // the whole request
    size_t maxBody = 1 << 20;  // the body is cut after this many bytes
};

struct HttpGetResult {
    long status = 0;
    std::string body;
};

// A GET of `url`. Proxies come from the environment, except for loopback
// addresses, which are always reached directly. Certificates are verified.
// Thread-safe.
[[nodiscard]] Result<HttpGetResult> httpGet(const std::string& url, const HttpGetOptions& options);

}  // namespace veltrano
