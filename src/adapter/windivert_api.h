// WinDivert 2.2 as this program uses it: its packet address record, its
// calls as a table of function pointers, the capture filter texts and the
// messages that explain its failures. The table is filled from the loaded
// WinDivert.dll on Windows (windivert_windows.cpp) and by fakes in tests,
// so everything built on it here is portable.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/ipv4.h"

namespace veltrano {

// WINDIVERT_ADDRESS of WinDivert 2.x, 80 bytes, passed to the library by
// pointer: the layout is the library's, byte for byte (x86-64, little-endian).
struct WinDivertAddress {
    static constexpr uint32_t kBitOutbound = 1u << 17;
    static constexpr uint32_t kBitImpostor = 1u << 19;

    int64_t timestamp = 0;
    // Bits 0-7 the layer, 8-15 the event, then one flag per bit.
    uint32_t layerEvent = 0;
    uint32_t reserved2 = 0;
    // The layer's data; at the network layer the interface index (bytes 0-3,
    // little-endian) and the sub-interface index (bytes 4-7).
    std::array<uint8_t, 64> data{};

    [[nodiscard]] bool outbound() const { return (layerEvent & kBitOutbound) != 0; }
    [[nodiscard]] bool impostor() const { return (layerEvent & kBitImpostor) != 0; }
    void setOutbound(bool on) {
        layerEvent = on ? (layerEvent | kBitOutbound) : (layerEvent & ~kBitOutbound);
    }
    [[nodiscard]] uint32_t ifIdx() const {
        return uint32_t{data[0]} | uint32_t{data[1]} << 8 | uint32_t{data[2]} << 16 |
               uint32_t{data[3]} << 24;
    }
    void setIfIdx(uint32_t index) {
        for (size_t i = 0; i < 4; ++i) data[i] = static_cast<uint8_t>(index >> (8 * i));
    }
};
static_assert(sizeof(WinDivertAddress) == 80);

// The record without its timestamp, as a captured packet carries it until it
// is put back (the relay holds it as opaque bytes).
inline constexpr size_t kWinDivertRecordSize = sizeof(WinDivertAddress) - sizeof(int64_t);
static_assert(offsetof(WinDivertAddress, timestamp) == 0);
static_assert(offsetof(WinDivertAddress, layerEvent) == 8);
static_assert(offsetof(WinDivertAddress, reserved2) == 12);
static_assert(offsetof(WinDivertAddress, data) == 16);

// The library's calls, declared from its published contract. On x86-64
// Windows there is one calling convention, so plain function pointers match
// the exports. BOOL results are int: non-zero is success.
struct WinDivertApi {
    using Handle = void*;
    using OpenFn = Handle (*)(const char* filter, int layer, int16_t priority, uint64_t flags);
    using RecvFn = int (*)(Handle handle, void* packet, uint32_t packetLen, uint32_t* recvLen,
                           WinDivertAddress* addr);
    using SendFn = int (*)(Handle handle, const void* packet, uint32_t packetLen, uint32_t* sendLen,
                           const WinDivertAddress* addr);
    using ShutdownFn = int (*)(Handle handle, int how);
    using CloseFn = int (*)(Handle handle);
    // The calling thread's last error code, read right after a failed call.
    using LastErrorFn = uint32_t (*)();

    static constexpr int kLayerNetwork = 0;
    static constexpr int kShutdownBoth = 3;  // WINDIVERT_SHUTDOWN_RECV | _SEND
    // INVALID_HANDLE_VALUE: every bit set.
    [[nodiscard]] static Handle invalidHandle() { return reinterpret_cast<Handle>(~uintptr_t{0}); }

    OpenFn open = nullptr;
    RecvFn recv = nullptr;
    SendFn send = nullptr;
    ShutdownFn shutdown = nullptr;
    CloseFn close = nullptr;
    LastErrorFn lastError = nullptr;
};

// The exported names, in the order of the table.
inline constexpr std::array<const char*, 5> kWinDivertExports{
    "WinDivertOpen", "WinDivertRecv", "WinDivertSend", "WinDivertShutdown", "WinDivertClose"};

// Where a user gets the library and what the messages point to.
inline constexpr std::string_view kWinDivertDownloadURL =
    "https://github.com/basil00/WinDivert/releases/download/v2.2.2/WinDivert-2.2.2-A.zip";
inline constexpr std::string_view kWinDivertDocsURL = "https://reqrypt.org/windivert-doc.html";

// The capture filter for inbound IPv4 to these link addresses, in their
// order, each once; the empty text for none.
[[nodiscard]] std::string winDivertFilter(const std::vector<IPv4>& addresses);

// The text handed to WinDivertOpen for a capture filter: the empty filter
// (capture nothing, only send) becomes "false", which the library's
// filter language reads as matching no packet.
[[nodiscard]] std::string winDivertOpenFilter(std::string_view filter);

// The message of a failed load: prefix + the loader's own text + suffix.
[[nodiscard]] std::string_view winDivertLoadPrefix();
[[nodiscard]] std::string winDivertLoadSuffix();
[[nodiscard]] std::string winDivertLoadMessage(std::string_view cause);
// The advice after "WinDivertOpen failed (Windows error N).".
[[nodiscard]] std::string winDivertOpenHint(uint32_t code);

}  // namespace veltrano
