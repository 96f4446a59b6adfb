#include <winsock2.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>

#include <cstring>
#include <optional>
#include <vector>

#include "common/wintext.h"
#include "links/interface_source.h"

namespace veltrano {
namespace {

// IfOperStatusUp and the software loopback type, as ifdef.h/ipifcons.h
// number them.
constexpr int kOperUp = 1;
constexpr DWORD kTypeSoftwareLoopback = 24;

// The adapter list of GetAdaptersAddresses (any address family), in a buffer
// that keeps it alive. The size is asked first; a list that grows between
// the two calls is asked for again, a few times.
class AdapterList {
public:
    [[nodiscard]] static Result<AdapterList> read() {
        AdapterList list;
        ULONG size = 0;
        ULONG rc = ::GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, nullptr, &size);
        for (int attempt = 0; attempt < 4; ++attempt) {
            if (rc != ERROR_BUFFER_OVERFLOW) break;
            list.buffer_.assign(size + sizeof(void*), 0);
            size = static_cast<ULONG>(list.buffer_.size());
            rc = ::GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, list.first(), &size);
        }
        if (rc == ERROR_NO_DATA) {
            list.buffer_.clear();
            return list;  // no adapters at all: an empty list, not a failure
        }
        if (rc != NO_ERROR) return fail(windowsError("GetAdaptersAddresses", rc));
        return list;
    }

    [[nodiscard]] const IP_ADAPTER_ADDRESSES* begin() const {
        return buffer_.empty() ? nullptr
                               : reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer_.data());
    }

private:
    IP_ADAPTER_ADDRESSES* first() {
        return reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer_.data());
    }
    // operator new aligns it for the records the call writes into it.
    std::vector<char> buffer_;
};

std::string wide(const wchar_t* text) { return text ? narrow(text) : std::string(); }

// The first IPv4 form of a unicast address: IPv4 itself, or IPv4 mapped
// into IPv6; nullopt for any other address.
std::optional<std::string> ipv4Of(const SOCKET_ADDRESS& a) {
    if (a.lpSockaddr == nullptr) return std::nullopt;
    char text[INET_ADDRSTRLEN] = {};
    if (a.lpSockaddr->sa_family == AF_INET) {
        sockaddr_in v4{};
        std::memcpy(&v4, a.lpSockaddr, sizeof v4);
        if (::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text) == nullptr) return std::nullopt;
        return text;
    }
    if (a.lpSockaddr->sa_family == AF_INET6 &&
        a.iSockaddrLength >= static_cast<INT>(sizeof(sockaddr_in6))) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, a.lpSockaddr, sizeof v6);
        if (!IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) return std::nullopt;
        if (::inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof text) == nullptr)
            return std::nullopt;
        return text;
    }
    return std::nullopt;
}

int indexOf(const IP_ADAPTER_ADDRESSES& a) {
    return static_cast<int>(a.IfIndex != 0 ? a.IfIndex : a.Ipv6IfIndex);
}

class WindowsInterfaceSource final : public InterfaceSource {
public:
    Result<std::vector<OsInterface>> interfaces() override {
        auto list = AdapterList::read();
        if (!list) return fail(list.error());
        std::vector<OsInterface> out;
        for (const IP_ADAPTER_ADDRESSES* a = list->begin(); a != nullptr; a = a->Next) {
            OsInterface os;
            os.name = wide(a->FriendlyName);
            os.index = indexOf(*a);
            os.up = static_cast<int>(a->OperStatus) == kOperUp;
            os.loopback = a->IfType == kTypeSoftwareLoopback;
            for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u != nullptr;
                 u = u->Next) {
                if (auto ip = ipv4Of(u->Address)) os.ipv4.push_back(std::move(*ip));
            }
            out.push_back(std::move(os));
        }
        return out;
    }

    std::map<int, std::string> descriptions() override {
        std::map<int, std::string> out;
        auto list = AdapterList::read();
        if (!list) return out;
        for (const IP_ADAPTER_ADDRESSES* a = list->begin(); a != nullptr; a = a->Next)
            out[indexOf(*a)] = wide(a->Description);
        return out;
    }

    std::optional<AdapterFacts> adapterFacts(const std::string& name) override {
        auto list = AdapterList::read();
        if (!list) return std::nullopt;
        for (const IP_ADAPTER_ADDRESSES* a = list->begin(); a != nullptr; a = a->Next) {
            if (wide(a->FriendlyName) != name) continue;
            AdapterFacts facts;
            // All ones where the driver cannot tell.
            if (a->TransmitLinkSpeed != ~ULONG64{0}) facts.speedBps = a->TransmitLinkSpeed;
            facts.operStatus = static_cast<int>(a->OperStatus);
            return facts;
        }
        return std::nullopt;
    }
};

}  // namespace

std::unique_ptr<InterfaceSource> makeSystemInterfaceSource() {
    return std::make_unique<WindowsInterfaceSource>();
}

}  // namespace veltrano
