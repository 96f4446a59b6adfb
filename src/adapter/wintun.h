// The Wintun library (wintun.dll), loaded at run time from beside the
// executable: the running driver's version, and the creation and removal of
// the Wintun adapter. No packet goes through a Wintun session here; the data
// path is the TAP device's. Windows only, apart from the pure helpers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"

namespace veltrano {

// "major.minor" of a running-driver version word (major in the high 16
// bits); empty for 0, which means no driver runs.
[[nodiscard]] std::string formatWintunVersion(uint32_t version);

// An open Wintun adapter with a session on it.
class WintunDevice {
public:
    virtual ~WintunDevice() = default;
    // Ends the session and closes the adapter; a second call does nothing.
    virtual void close() = 0;
    [[nodiscard]] virtual const std::string& name() const = 0;
};

// Loads the library and binds its functions, once per process: a failure is
// kept and returned again without a second try. Thread-safe.
[[nodiscard]] Result<void> loadWintun();
// The running driver's version, empty when the library does not load or no
// driver runs.
[[nodiscard]] std::string wintunDriverVersion();
// Opens the adapter `name`, creating it when missing, and starts a session.
[[nodiscard]] Result<std::unique_ptr<WintunDevice>> openTun(const std::string& name);
// Closes the adapter `name` and removes the driver. When there is no such
// adapter the driver is removed anyway and the error says "no adapter named".
[[nodiscard]] Result<void> tunRemoveAdapter(const std::string& name);

}  // namespace veltrano
