// What this program knows of the TAP-Windows driver (component tap0901):
// where the registry lists its adapters, the device file of one, its two
// control codes, and the walk that finds the adapter. The registry is read
// through a small interface so the walk runs over a fake in tests; the
// Windows registry behind it is tap_registry_windows.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace veltrano {

// The network adapter class: one subkey per adapter, with "ComponentId",
// "NetCfgInstanceId" (and "DriverVersion").
inline constexpr std::string_view kNetAdapterClassKey =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}";
// The connection key of an adapter: this, its NetCfgInstanceId, then "\Connection".
inline constexpr std::string_view kNetConnectionKeyPrefix =
    "SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}\\";
inline constexpr std::string_view kTapComponentID = "tap0901";

// TAP_WIN_IOCTL_GET_MAC (6-byte output) and TAP_WIN_IOCTL_SET_MEDIA_STATUS
// (4-byte little-endian input, 1 connected, 0 not): device type 0x22,
// functions 1 and 6, buffered, any access.
inline constexpr uint32_t kTapIoctlGetMAC = 0x220004;
inline constexpr uint32_t kTapIoctlSetMediaStatus = 0x220018;

// One open key of HKEY_LOCAL_MACHINE, read only.
class RegistryKey {
public:
    virtual ~RegistryKey() = default;
    // The names of the key's subkeys, in the registry's order.
    [[nodiscard]] virtual Result<std::vector<std::string>> subkeys() const = 0;
    // A string value; nullopt when missing or not a string.
    [[nodiscard]] virtual std::optional<std::string> stringValue(std::string_view name) const = 0;
};

class Registry {
public:
    virtual ~Registry() = default;
    // Opens `path` under HKEY_LOCAL_MACHINE for reading values and listing
    // subkeys. Thread-safe.
    [[nodiscard]] virtual Result<std::unique_ptr<RegistryKey>> openLocalMachine(
        std::string_view path) const = 0;
};

// This machine's registry (Windows only).
[[nodiscard]] const Registry& systemRegistry();

class TapDevice;
// Opens the device file of the adapter `guid` for overlapped reads and
// writes, reads its MAC and sets its media connected (Windows only). Reads
// and writes each take one whole Ethernet frame; writes are serialised;
// close() ends a read in progress before the device goes.
[[nodiscard]] Result<std::unique_ptr<TapDevice>> openTapDeviceFile(std::string_view guid);

// tap0901, TAP0901, root\tap0901 and *tap0901 all are; tap0901x is not.
[[nodiscard]] bool isTapComponentID(std::string_view id);

struct FoundTap {
    std::string guid;           // NetCfgInstanceId, braces included
    std::string name;           // the connection's name; empty when unreadable
    std::string driverVersion;  // the class subkey's "DriverVersion"; may be empty
};

// The first adapter of the class whose ComponentId is the TAP driver's.
[[nodiscard]] Result<FoundTap> findTapAdapterIn(const Registry& registry);
// The distinct non-empty ComponentIds of the class, in the order met, at
// most 32; empty when the class cannot be read.
[[nodiscard]] std::vector<std::string> tapEnumerateComponentIDs(const Registry& registry);

// The device file of the adapter `guid`: \\.\Global\{GUID}.tap
[[nodiscard]] std::string tapDevicePath(std::string_view guid);

// The adapter to open for the connection `name`, from what the look-up
// found: its failure wrapped, or a found adapter under another name refused
// (an unreadable name is let through).
[[nodiscard]] Result<FoundTap> tapAdapterToOpen(Result<FoundTap> found, std::string_view name);

}  // namespace veltrano
