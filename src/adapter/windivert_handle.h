// One open WinDivert handle as the relay's capture (relay/divert.h): receive,
// put back, send out on a link, close. Built on the call table of
// windivert_api.h only, so it runs over the real library on Windows and over
// fakes anywhere.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "adapter/windivert_api.h"
#include "common/error.h"
#include "relay/divert.h"

namespace veltrano {

// A loaded library: its calls, and whatever keeps its code mapped (the
// handles hold this, so the library outlives every handle).
struct WinDivertLibrary {
    WinDivertApi api;
    std::shared_ptr<const void> module;  // may be empty where nothing is loaded (tests)
};

// The OS interface index of the network interface named `name` (the link's
// connection name); nullopt when no interface has that name. Thread-safe.
using InterfaceIndexFn = std::function<std::optional<uint32_t>(const std::string& name)>;

// Opens a handle at the network layer for a filter text as winDivertFilter
// writes it (the empty text captures nothing; the handle still sends).
// Errors: a filter holding a NUL byte; the library's refusal as "WinDivertOpen
// failed (Windows error N). <advice>", of kind denied for code 5 and notFound
// for code 2.
//
// The handle: recv() blocks until a packet arrives or close() ends it;
// reinject() sends the captured packet back the way it came, its interface
// kept; release() does nothing (the library holds no verdict: a packet not
// sent back is gone); sendOutbound() sends on the named link's interface
// (index 0 when none has the name), cutting a segment bigger than the wire
// into `segmentSize` pieces first. close() stops receiving and sending, waits
// (a short while at most) for the calls in progress to return, then closes
// the library's handle, so that no call ever uses a handle value the OS may
// have given to something else. All methods are thread-safe.
[[nodiscard]] Result<std::unique_ptr<DivertHandle>> openWinDivert(
    std::shared_ptr<const WinDivertLibrary> library, InterfaceIndexFn interfaceIndex,
    std::string_view filter);

}  // namespace veltrano
