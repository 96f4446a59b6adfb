// Making sure the virtual Ethernet adapter can exist: on Windows the
// TAP-Windows driver (installed when missing) and its adapter; on Linux
// nothing is installed, the kernel's /dev/net/tun only has to be there.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "common/error.h"
#include "common/process.h"

namespace veltrano {

// An adapter device that exists now.
struct TapAdapter {
    std::string id;    // Windows: the adapter's GUID; Linux: its interface index
    std::string name;  // the connection (Windows) or device (Linux) name
};

// (true, "") when the adapter can be created or opened here, otherwise
// (false, why not). Thread-safe.
[[nodiscard]] std::pair<bool, std::string> tapAvailable();

// Whatever must precede opening the device: on Windows the driver install
// and the rename to "Veltrano"; on Linux only the check of tapAvailable(),
// failing with its reason.
[[nodiscard]] Result<void> tapInstallIfNeeded();

// The TAP adapter named `name`. Fails when none exists (on Linux the
// device exists only while it is open or was made persistent).
[[nodiscard]] Result<TapAdapter> findTapAdapter(const std::string& name);

// Another process that holds the adapter named `name` open, by its process
// id: the device is that process's, and its configuration with it. None when
// no other process here has it (on Windows: not known). Thread-safe.
[[nodiscard]] std::optional<int> tapOwner(const std::string& name);

// The outcome of the last installation attempt, for the status; empty when
// there was none (always on Linux). Thread-safe.
[[nodiscard]] std::string tapInstallNoteText();

// The version of the driver behind the adapter; empty when unknown. May
// read files or the registry: not for a polled path. Thread-safe.
[[nodiscard]] std::string tunDriverVersion();

// Makes the adapter's driver usable: on Linux the kernel's TUN/TAP (the tun
// module loaded through `runner` and the /dev/net/tun node made where
// missing), on Windows the TAP driver's install. Fails with the reason the
// device still cannot be opened. Never removes anything.
[[nodiscard]] Result<void> tapDriverInstall(CommandRunner& runner);

// The user's messages after the driver's install (with the driver's
// version, or empty) and after its removal, in the platform's own terms.
[[nodiscard]] std::string tapDriverInstalledMessage(const std::string& version);
[[nodiscard]] std::string tapDriverRemovedMessage();

// Whether the program carries what the driver needs (on Linux nothing is
// needed: the kernel has it).
[[nodiscard]] bool tapDriverFilesEmbedded();

}  // namespace veltrano
