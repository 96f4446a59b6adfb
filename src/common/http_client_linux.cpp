/*
 * Linux socket setup for the HTTP client: binds a socket about to connect to a device with
 * SO_BINDTODEVICE, then to a local IPv4 address, and sets a receive low-water mark with
 * SO_RCVLOWAT.
 */
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "common/http_client.h"

namespace veltrano {

bool bindSocketForLink(std::uintptr_t socket, const HttpBinding& binding) {
    const int fd = static_cast<int>(socket);
    // The device is bound first; if that fails, the call ends before any address is bound.
    if (!binding.device.empty() &&
        ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, binding.device.c_str(),
                     static_cast<socklen_t>(binding.device.size())) != 0) {
        return false;
    }
    // The port stays 0, so the OS picks the local port. Only IPv4 text is bound; any other text
    // leaves the choice to the OS.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (binding.localIP.empty() ||
        ::inet_pton(AF_INET, binding.localIP.c_str(), &addr.sin_addr) != 1) {
        return true;  // not an address: the OS chooses
    }
    return ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

bool setReceiveLowWater(std::uintptr_t socket, int bytes) {
    return ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) ==
           0;
}

}  // namespace veltrano
