// The links' MTUs from the adapter list, keyed by the connection's friendly
// name (a link's name on Windows). Read at once, again whenever the IP
// helper reports an interface change, and every few seconds in any case:
// the change notice does not come for every MTU change on every system.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>
#include <netioapi.h>

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "adapter/link_mtu.h"
#include "common/thread_annotations.h"
#include "common/wintext.h"

namespace veltrano {
namespace {

using namespace std::chrono_literals;

constexpr auto kReadEvery = 3s;

void readAll(LinkMtus& mtus) {
    constexpr ULONG kFlags = GAA_FLAG_SKIP_UNICAST | GAA_FLAG_SKIP_ANYCAST |
                             GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    std::vector<char> buffer(16 * 1024);
    ULONG size = static_cast<ULONG>(buffer.size());
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
        rc = ::GetAdaptersAddresses(AF_INET, kFlags, nullptr,
                                    reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
        if (rc == ERROR_BUFFER_OVERFLOW) {
            buffer.assign(size + 1024, 0);
            size = static_cast<ULONG>(buffer.size());
        }
    }
    if (rc != NO_ERROR) return;
    for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr;
         a = a->Next) {
        if (a->FriendlyName == nullptr || a->Mtu == 0 || a->Mtu == ~ULONG{0}) continue;
        mtus.set(narrow(a->FriendlyName), a->Mtu);
    }
}

class AdapterListMtuWatch final : public LinkMtuWatch {
public:
    explicit AdapterListMtuWatch(LinkMtus& mtus) : mtus_(mtus) {
        readAll(mtus_);
        // Without the notice the periodic read still follows the links.
        if (::NotifyIpInterfaceChange(AF_INET, &AdapterListMtuWatch::changed, this, FALSE,
                                      &notice_) != NO_ERROR) {
            notice_ = nullptr;
        }
        task_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    ~AdapterListMtuWatch() override {
        // No callback runs once this returns.
        if (notice_ != nullptr) ::CancelMibChangeNotify2(notice_);
        task_.request_stop();
        if (task_.joinable()) task_.join();
    }
    AdapterListMtuWatch(const AdapterListMtuWatch&) = delete;
    AdapterListMtuWatch& operator=(const AdapterListMtuWatch&) = delete;

private:
    static void WINAPI changed(void* self, MIB_IPINTERFACE_ROW*, MIB_NOTIFICATION_TYPE) {
        auto* w = static_cast<AdapterListMtuWatch*>(self);
        {
            MutexLock g(w->mu_);
            w->dirty_ = true;
        }
        w->cv_.notify_all();
    }

    void run(std::stop_token stop) {
        while (!stop.stop_requested()) {
            {
                MutexLock g(mu_);
                (void)g.waitFor(cv_, stop, kReadEvery, [this]() REQUIRES(mu_) { return dirty_; });
                dirty_ = false;
            }
            if (stop.stop_requested()) return;
            readAll(mtus_);
        }
    }

    LinkMtus& mtus_;
    HANDLE notice_ = nullptr;
    Mutex mu_;  // guards dirty_
    std::condition_variable_any cv_;
    bool dirty_ GUARDED_BY(mu_) = false;
    std::jthread task_;
};

}  // namespace

Result<std::unique_ptr<LinkMtuWatch>> watchLinkMtus(LinkMtus& mtus) {
    return std::make_unique<AdapterListMtuWatch>(mtus);
}

}  // namespace veltrano
