#include <winsock2.h>
#include <ws2tcpip.h>

#include "common/http_client.h"

namespace veltrano {

// Windows routes by the bound source address; there is no device binding.
bool bindSocketForLink(std::uintptr_t socket, const HttpBinding& binding) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (binding.localIP.empty() ||
        ::inet_pton(AF_INET, binding.localIP.c_str(), &addr.sin_addr) != 1) {
        return true;
    }
    return ::bind(static_cast<SOCKET>(socket), reinterpret_cast<sockaddr*>(&addr), sizeof addr) ==
           0;
}

}  // namespace veltrano
