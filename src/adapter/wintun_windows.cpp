/*
 * Binds wintun.dll at run time and uses it to report the driver version, to open or create an
 * adapter with a session, and to remove an adapter along with the driver. api() runs load() once
 * per process under a once flag and keeps either the bound call table or the error in a
 * process-wide Binding. Every public function therefore shares one table, and a failed load is
 * never retried. openTun hands that table by reference to Device, whose close() ends the session
 * and then closes the adapter, once, under its mutex.
 */
#include <windows.h>

#include <memory>
#include <mutex>
#include <optional>

#include "adapter/wintun.h"
#include "common/dynamic_library.h"
#include "common/format.h"
#include "common/sys.h"
#include "common/thread_annotations.h"
#include "common/wintext.h"

namespace veltrano {
namespace {

// The library's call contract, declared from its public documentation: the
// handles are opaque pointers, null on failure.
using AdapterHandle = void*;
using SessionHandle = void*;
using CreateAdapterFn = AdapterHandle(WINAPI*)(const wchar_t* name, const wchar_t* tunnelType,
                                               const GUID* requestedGuid);
using OpenAdapterFn = AdapterHandle(WINAPI*)(const wchar_t* name);
using CloseAdapterFn = void(WINAPI*)(AdapterHandle adapter);
using DeleteDriverFn = BOOL(WINAPI*)();
using GetAdapterLuidFn = void(WINAPI*)(AdapterHandle adapter, void* luid);
using GetRunningDriverVersionFn = DWORD(WINAPI*)();
using StartSessionFn = SessionHandle(WINAPI*)(AdapterHandle adapter, DWORD capacity);
using EndSessionFn = void(WINAPI*)(SessionHandle session);
using GetReadWaitEventFn = HANDLE(WINAPI*)(SessionHandle session);
using ReceivePacketFn = BYTE*(WINAPI*)(SessionHandle session, DWORD* size);
using ReleaseReceivePacketFn = void(WINAPI*)(SessionHandle session, const BYTE* packet);
using AllocateSendPacketFn = BYTE*(WINAPI*)(SessionHandle session, DWORD size);
using SendPacketFn = void(WINAPI*)(SessionHandle session, const BYTE* packet);

// Passed by openTun as the ring capacity of the session it starts.
constexpr DWORD kRingCapacity = 0x200000;  // 2 MiB
constexpr const char* kDownloadAddress = "https://www.wintun.net/";

// The bound call table; load() returns it only when every pointer was found, the LUID call under
// either of two spellings.
struct WintunApi {
    std::shared_ptr<DynamicLibrary> dll;  // keeps the calls below mapped
    CreateAdapterFn createAdapter = nullptr;
    OpenAdapterFn openAdapter = nullptr;
    CloseAdapterFn closeAdapter = nullptr;
    DeleteDriverFn deleteDriver = nullptr;
    GetAdapterLuidFn getAdapterLuid = nullptr;
    GetRunningDriverVersionFn getRunningDriverVersion = nullptr;
    StartSessionFn startSession = nullptr;
    EndSessionFn endSession = nullptr;
    GetReadWaitEventFn getReadWaitEvent = nullptr;
    ReceivePacketFn receivePacket = nullptr;
    ReleaseReceivePacketFn releaseReceivePacket = nullptr;
    AllocateSendPacketFn allocateSendPacket = nullptr;
    SendPacketFn sendPacket = nullptr;
};

// Stores whatever the lookup gives, so a failed bind leaves fn null; the return says whether the
// name was found.
template <class F>
bool bind(const DynamicLibrary& dll, F& fn, const char* name) {
    fn = reinterpret_cast<F>(dll.symbol(name));
    return fn != nullptr;
}

// The library state of the process: loaded once, a failure kept for good.
struct Binding {
    // Lets exactly one thread run load(); other callers of api() meanwhile wait for it to finish.
    std::once_flag once;
    WintunApi api;
    // Set only when the load failed; api then stays default, with every pointer null.
    std::optional<Error> loadErr;
};

Binding& binding() {
    // Built on first use and kept until the process exits, so the reference each Device holds to
    // its api stays valid.
    static Binding b;
    return b;
}

// The executable's file name for the load error text, with a fixed fallback when its path cannot
// be found.
std::string exeName() {
    auto exe = executablePath();
    return exe ? exe->filename().string() : std::string("veltrano.exe");
}

// Only the copy beside the executable is loaded: neither the working folder
// nor PATH can hand the process another DLL of that name.
Result<WintunApi> load() {
    auto path = besideExecutable("wintun.dll");
    // The path shown in the error, or the bare file name when even the path beside the executable
    // could not be worked out.
    const std::string shown = path ? path->string() : std::string("wintun.dll");
    // Every failure is wrapped with the same advice, naming the path and carrying the cause.
    const auto failed = [&](const Error& cause) {
        return fail(Error::wrap(
            "could not load wintun.dll (" + shown + "). The driver file must sit next to " +
                exeName() +
                ", and Veltrano must run as administrator to install the driver. Download "
                "wintun.dll from " +
                kDownloadAddress + " if it is missing: ",
            cause));
    };
    if (!path) return failed(path.error());
    auto dll = DynamicLibrary::open(*path);
    if (!dll) return failed(dll.error());
    WintunApi api;
    // The table shares ownership of the library, so the bound pointers stay mapped as long as the
    // table exists.
    api.dll = *dll;
    const DynamicLibrary& lib = **dll;
    // The adapter's LUID call is spelt with a capital LUID in the library.
    const bool luid = bind(lib, api.getAdapterLuid, "WintunGetAdapterLUID") ||
                      bind(lib, api.getAdapterLuid, "WintunGetAdapterLuid");
    // Each entry pairs whether a call was bound with its name; every bind runs when the array is
    // built, and the LUID entry takes the result of either spelling.
    struct Need {
        bool ok;
        const char* name;
    };
    const Need needs[] = {
        {bind(lib, api.createAdapter, "WintunCreateAdapter"), "WintunCreateAdapter"},
        {bind(lib, api.openAdapter, "WintunOpenAdapter"), "WintunOpenAdapter"},
        {bind(lib, api.closeAdapter, "WintunCloseAdapter"), "WintunCloseAdapter"},
        {bind(lib, api.deleteDriver, "WintunDeleteDriver"), "WintunDeleteDriver"},
        {luid, "WintunGetAdapterLUID"},
        {bind(lib, api.getRunningDriverVersion, "WintunGetRunningDriverVersion"),
         "WintunGetRunningDriverVersion"},
        {bind(lib, api.startSession, "WintunStartSession"), "WintunStartSession"},
        {bind(lib, api.endSession, "WintunEndSession"), "WintunEndSession"},
        {bind(lib, api.getReadWaitEvent, "WintunGetReadWaitEvent"), "WintunGetReadWaitEvent"},
        {bind(lib, api.receivePacket, "WintunReceivePacket"), "WintunReceivePacket"},
        {bind(lib, api.releaseReceivePacket, "WintunReleaseReceivePacket"),
         "WintunReleaseReceivePacket"},
        {bind(lib, api.allocateSendPacket, "WintunAllocateSendPacket"), "WintunAllocateSendPacket"},
        {bind(lib, api.sendPacket, "WintunSendPacket"), "WintunSendPacket"},
    };
    for (const Need& n : needs) {
        // Fails on the first unbound call in list order, and the error names it.
        if (!n.ok) return failed(Error(std::string("the library has no ") + n.name));
    }
    return api;
}

Result<const WintunApi*> api() {
    Binding& b = binding();
    // Only the first caller's lambda runs; its outcome fills either api or loadErr, never both.
    std::call_once(b.once, [&b] {
        auto loaded = load();
        if (loaded) {
            b.api = *loaded;
        } else {
            b.loadErr = loaded.error();
        }
    });
    // Every caller after a failed load gets the same stored error.
    if (b.loadErr) return fail(*b.loadErr);
    // Points into the process-wide Binding, so the table outlives every Device that refers to it.
    return &b.api;
}

class Device final : public WintunDevice {
public:
    Device(const WintunApi& api, AdapterHandle adapter, SessionHandle session, HANDLE readEvent,
           std::string name)
        : api_(api),
          adapter_(adapter),
          session_(session),
          readEvent_(readEvent),
          name_(std::move(name)) {}
    // Destroying an open device closes it; after an explicit close() this does nothing.
    ~Device() override { close(); }

    void close() override {
        // The flag is checked and set under the lock, so a second or concurrent close returns
        // without ending the session twice.
        MutexLock g(mu_);
        if (closed_) return;
        closed_ = true;
        // The session, started on the adapter, is ended before that adapter is closed.
        api_.endSession(session_);
        api_.closeAdapter(adapter_);
    }
    const std::string& name() const override { return name_; }

private:
    const WintunApi& api_;
    AdapterHandle adapter_;
    SessionHandle session_;
    HANDLE readEvent_;  // owned by the session
    std::string name_;
    Mutex mu_;  // guards closed_
    bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace

Result<void> loadWintun() {
    auto a = api();
    if (!a) return fail(a.error());
    return {};
}

std::string wintunDriverVersion() {
    auto a = api();
    if (!a) return {};
    return formatWintunVersion((*a)->getRunningDriverVersion());
}

Result<std::unique_ptr<WintunDevice>> openTun(const std::string& name) {
    auto a = api();
    if (!a) return fail(a.error());
    const WintunApi& w = **a;
    const std::wstring wide = widen(name);
    // An existing adapter of that name is reused; only when opening fails is one created, with
    // this program's tunnel type and no requested GUID.
    AdapterHandle adapter = w.openAdapter(wide.c_str());
    if (adapter == nullptr) adapter = w.createAdapter(wide.c_str(), L"Veltrano", nullptr);
    if (adapter == nullptr) {
        return fail("could not create the Wintun adapter " + quote(name) +
                    ". Veltrano must run as administrator to install the driver (right-click the "
                    ".exe > Run as administrator, or run it as a service). If it still fails, "
                    "the driver may be blocked by antivirus or by a group policy");
    }
    // When the session fails, the adapter just opened or created is closed again, so nothing is
    // left open.
    SessionHandle session = w.startSession(adapter, kRingCapacity);
    if (session == nullptr) {
        w.closeAdapter(adapter);
        return fail("could not start a session on the Wintun adapter " + quote(name));
    }
    HANDLE event = w.getReadWaitEvent(session);
    return std::make_unique<Device>(w, adapter, session, event, name);
}

Result<void> tunRemoveAdapter(const std::string& name) {
    auto a = api();
    if (!a) return fail(a.error());
    const WintunApi& w = **a;
    const std::wstring wide = widen(name);
    // An adapter found by name is closed, then the driver is deleted; the delete's result is
    // ignored on both paths.
    if (AdapterHandle adapter = w.openAdapter(wide.c_str()); adapter != nullptr) {
        w.closeAdapter(adapter);
        (void)w.deleteDriver();
        return {};
    }
    (void)w.deleteDriver();
    return fail(ErrorKind::notFound, "no adapter named " + quote(name) + " exists");
}

}  // namespace veltrano
