// The long plain-text diagnostic report, built on demand and not kept: the
// adapter's status figures section by section, the links, the flow states
// and the handshakes the relay kept. It never fails; what is missing reads as "not
// initialised", "(not reported)" or is left out.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "adapter/adapter.h"
#include "common/error.h"
#include "common/timefmt.h"
#include "links/links.h"
#include "relay/handshake.h"

namespace veltrano {

enum class ServiceState { notInstalled, stopped, running };

struct DiagLogSources {
    Adapter* adapter = nullptr;  // none: before set-up
    // The current profile's links with their cached health; nullopt when
    // the store is not loaded.
    std::function<std::optional<std::vector<Link>>()> links;
    // Why the OS's interface list could not be read; empty while it reads.
    std::function<std::string()> linksError{};
    // Empty: the service's state cannot be asked here.
    std::function<Result<ServiceState>()> serviceStatus;
    std::function<Time()> clock = [] { return Clock::now(); };
};

inline constexpr size_t kDiagLogMaxEvents = 5;
inline constexpr size_t kDiagLogMaxFlows = 500;

[[nodiscard]] std::string buildDiagLog(const DiagLogSources& sources);

// "3:07:09 PM"; the short form leaves out the seconds.
[[nodiscard]] std::string clockTime(Time t);
[[nodiscard]] std::string shortClockTime(Time t);
// A line without its line end.
[[nodiscard]] std::string formatHandshakeTiming(Time now, const HandshakeTiming& t);
[[nodiscard]] std::string formatRetainedPacket(const RetainedPacket& p);
// The sections on TCP handshakes and drops, from the handshakes the relay
// keeps and its drop counts; null before set-up.
[[nodiscard]] std::string handshakeSections(const std::vector<HandshakeTiming>* timings,
                                            const PassThroughStats* pt, Time now);

}  // namespace veltrano
