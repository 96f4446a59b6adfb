/*
 * Loads WinDivert.dll on Windows, fills the call table that openWinDivert works through, and maps
 * interface names to OS indexes. loadWinDivertFrom checks every name in kWinDivertExports, then
 * binds five calls plus the thread's last-error reader. It stores the opened library as the
 * module, so the calls stay mapped while any holder of the WinDivertLibrary lives. loadWinDivert
 * runs that load once and hands back the same result, success or failure, from then on.
 */
#include <winsock2.h>

#include <windows.h>

#include <iphlpapi.h>
#include <netioapi.h>

#include "adapter/windivert_library.h"
#include "common/dynamic_library.h"
#include "common/wintext.h"

namespace veltrano {
namespace {

// Reads the calling thread's last error, so it is only meaningful on the thread that made the
// failing library call.
uint32_t lastWindowsError() { return static_cast<uint32_t>(::GetLastError()); }

template <class Fn>
Fn bound(const DynamicLibrary& dll, const char* name) {
    return reinterpret_cast<Fn>(dll.symbol(name));
}

}  // namespace

Result<std::shared_ptr<const WinDivertLibrary>> loadWinDivertFrom(
    const std::filesystem::path& dll) {
    auto opened = DynamicLibrary::open(dll);
    if (!opened) {
        return fail(Error::wrap(winDivertLoadPrefix(), opened.error(), winDivertLoadSuffix()));
    }
    // A single absent export fails the whole load as unavailable, and the message names that
    // export.
    for (const char* name : kWinDivertExports) {
        if ((*opened)->symbol(name) == nullptr) {
            return fail(ErrorKind::unavailable,
                        winDivertLoadMessage(std::string(name) + " is missing: not WinDivert 2.x"));
        }
    }
    auto lib = std::make_shared<WinDivertLibrary>();
    const DynamicLibrary& d = **opened;
    lib->api.open = bound<WinDivertApi::OpenFn>(d, "WinDivertOpen");
    lib->api.recv = bound<WinDivertApi::RecvFn>(d, "WinDivertRecv");
    lib->api.send = bound<WinDivertApi::SendFn>(d, "WinDivertSend");
    lib->api.shutdown = bound<WinDivertApi::ShutdownFn>(d, "WinDivertShutdown");
    lib->api.close = bound<WinDivertApi::CloseFn>(d, "WinDivertClose");
    lib->api.lastError = &lastWindowsError;
    // Moving the opened library into module ties its mapping to the WinDivertLibrary, and so to
    // every handle that shares it.
    lib->module = std::move(*opened);
    return std::shared_ptr<const WinDivertLibrary>(std::move(lib));
}

const Result<std::shared_ptr<const WinDivertLibrary>>& loadWinDivert() {
    // A function-local static is built once even under concurrent first calls, and a failed result
    // is kept like a successful one.
    static const Result<std::shared_ptr<const WinDivertLibrary>> loaded =
        []() -> Result<std::shared_ptr<const WinDivertLibrary>> {
        auto path = besideExecutable("WinDivert.dll");
        if (!path)
            return fail(ErrorKind::unavailable, winDivertLoadMessage(path.error().message()));
        return loadWinDivertFrom(*path);
    }();
    return loaded;
}

std::optional<uint32_t> interfaceIndexByName(const std::string& name) {
    NET_LUID luid{};
    // An empty name is refused before the alias lookup; widen gives the wide text the lookup
    // takes.
    if (name.empty() || ::ConvertInterfaceAliasToLuid(widen(name).c_str(), &luid) != NO_ERROR)
        return std::nullopt;
    NET_IFINDEX index = 0;
    if (::ConvertInterfaceLuidToIndex(&luid, &index) != NO_ERROR) return std::nullopt;
    return static_cast<uint32_t>(index);
}

}  // namespace veltrano
