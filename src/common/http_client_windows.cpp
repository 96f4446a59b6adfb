#include <winsock2.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>
#include <netioapi.h>

#include "common/http_client.h"
#include "common/wintext.h"

namespace veltrano {
namespace {

// The interface index of the connection named `alias`; 0 when unknown.
NET_IFINDEX indexOfAlias(const std::string& alias) {
    NET_LUID luid{};
    NET_IFINDEX index = 0;
    const std::wstring wide = widen(alias);
    if (::ConvertInterfaceAliasToLuid(wide.c_str(), &luid) != NO_ERROR) return 0;
    if (::ConvertInterfaceLuidToIndex(&luid, &index) != NO_ERROR) return 0;
    return index;
}

}  // namespace

// Windows sends from a bound address out of the interface that owns it
// (strong host model), so the address is what pins the link. Where an
// interface has weak host sending switched on (shared connections, some
// VPN clients turn it on) the route would still decide: the link's
// interface index is set too when its name is known. That setting is a
// refinement only, so a system that refuses it still gets the bound address.
bool bindSocketForLink(std::uintptr_t socket, const HttpBinding& binding) {
    const SOCKET s = static_cast<SOCKET>(socket);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (binding.localIP.empty() ||
        ::inet_pton(AF_INET, binding.localIP.c_str(), &addr.sin_addr) != 1) {
        return true;  // not an address: the OS chooses
    }
    if (!binding.device.empty()) {
        if (const NET_IFINDEX index = indexOfAlias(binding.device); index != 0) {
            const DWORD inNetworkOrder = ::htonl(index);
            (void)::setsockopt(s, IPPROTO_IP, IP_UNICAST_IF,
                               reinterpret_cast<const char*>(&inNetworkOrder),
                               sizeof inNetworkOrder);
        }
    }
    return ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// Windows sockets do not take a receive low-water mark.
bool setReceiveLowWater(std::uintptr_t, int) { return false; }

}  // namespace veltrano
