// What the downloader's tests over loopback share: links that are loopback
// addresses of their own, and content no server could guess.
#pragma once

#include <cstdint>
#include <random>
#include <string>

#include "links/links.h"

namespace veltrano::testing {

// `n` bytes that repeat nothing, the same for the same seed.
inline std::string randomContent(size_t n, std::uint32_t seed = 42) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

// A healthy link named `name` on the loopback address `ip` (127.0.0.2, …).
inline Link loopLink(std::string name, std::string ip) {
    Link l;
    l.name = std::move(name);
    l.ip = std::move(ip);
    l.up = l.healthy = true;
    return l;
}

}  // namespace veltrano::testing
