// A stand-in WinDivert.dll for the Windows tests: the library's five calls
// over a queue in memory, so that the divert loop runs under wine without a
// driver. Packets the test "captures" come out of WinDivertRecv; whatever is
// sent goes into a list the test takes back, address records included.
// Built with Windows' own primitives only, so the DLL needs nothing beside it.
#include <windows.h>

#include <cstdint>
#include <cstring>

namespace {

constexpr uint32_t kMaxPacket = 65536;
constexpr int kSlots = 256;
constexpr DWORD kErrorNoData = 232;

struct Packet {
    uint32_t len;
    uint8_t addr[80];
    uint8_t bytes[kMaxPacket];
};

// One ring of captured packets and one of sent ones, a lock and a wake-up
// for blocked receivers: state of the process, as a real library's is.
struct State {
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE wake = CONDITION_VARIABLE_INIT;
    Packet* captured[kSlots] = {};
    int capturedHead = 0, capturedCount = 0;
    Packet* sent[kSlots] = {};
    int sentHead = 0, sentCount = 0;
    // Every open gets a handle of its own (a slot's address); packets go to
    // the newest one that is open, as the capture moves to it.
    struct Slot {
        bool open = false, shut = false;
    } handles[1024] = {};
    int newest = -1;
    DWORD openError = 0;
    char filter[4096] = {};
    long opens = 0, shutdowns = 0, closes = 0, receiversInside = 0;
};
State state;

Packet* take(Packet** ring, int& head, int& count) {
    if (count == 0) return nullptr;
    Packet* p = ring[head];
    head = (head + 1) % kSlots;
    --count;
    return p;
}

bool put(Packet** ring, int head, int& count, Packet* p) {
    if (count == kSlots) return false;
    ring[(head + count) % kSlots] = p;
    ++count;
    return true;
}

State::Slot* slotOf(HANDLE h) {
    for (int i = 0; i <= state.newest; ++i) {
        if (h == static_cast<HANDLE>(&state.handles[i])) return &state.handles[i];
    }
    return nullptr;
}

bool usable(HANDLE h) {
    const State::Slot* s = slotOf(h);
    return s != nullptr && s->open && !s->shut;
}

bool newest(HANDLE h) { return state.newest >= 0 && h == &state.handles[state.newest]; }

}  // namespace

extern "C" {

__declspec(dllexport) HANDLE
    WinDivertOpen(const char* filter, int layer, INT16 priority, UINT64 flags) {
    AcquireSRWLockExclusive(&state.lock);
    HANDLE result = INVALID_HANDLE_VALUE;
    lstrcpynA(state.filter, filter, sizeof state.filter);
    if (state.openError != 0 || layer != 0 || priority != 0 || flags != 0 || state.newest == 1023) {
        SetLastError(state.openError != 0 ? state.openError : ERROR_INVALID_PARAMETER);
    } else {
        ++state.newest;
        state.handles[state.newest].open = true;
        result = &state.handles[state.newest];
        ++state.opens;
    }
    ReleaseSRWLockExclusive(&state.lock);
    return result;
}

__declspec(dllexport) BOOL
    WinDivertRecv(HANDLE h, void* packet, UINT packetLen, UINT* recvLen, void* addr) {
    AcquireSRWLockExclusive(&state.lock);
    ++state.receiversInside;
    while (usable(h) && !(newest(h) && state.capturedCount > 0)) {
        SleepConditionVariableSRW(&state.wake, &state.lock, INFINITE, 0);
    }
    --state.receiversInside;
    const State::Slot* slot = slotOf(h);
    Packet* p = usable(h) ? take(state.captured, state.capturedHead, state.capturedCount) : nullptr;
    ReleaseSRWLockExclusive(&state.lock);
    if (p == nullptr) {
        SetLastError(slot != nullptr && slot->open ? kErrorNoData : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const uint32_t n = p->len < packetLen ? p->len : packetLen;
    std::memcpy(packet, p->bytes, n);
    if (recvLen != nullptr) *recvLen = n;
    if (addr != nullptr) std::memcpy(addr, p->addr, sizeof p->addr);
    HeapFree(GetProcessHeap(), 0, p);
    return TRUE;
}

__declspec(dllexport) BOOL
    WinDivertSend(HANDLE h, const void* packet, UINT packetLen, UINT* sendLen, const void* addr) {
    if (packetLen > kMaxPacket || packet == nullptr || addr == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto* p = static_cast<Packet*>(HeapAlloc(GetProcessHeap(), 0, sizeof(Packet)));
    p->len = packetLen;
    std::memcpy(p->bytes, packet, packetLen);
    std::memcpy(p->addr, addr, sizeof p->addr);
    AcquireSRWLockExclusive(&state.lock);
    const bool open = usable(h);
    const bool kept = open && put(state.sent, state.sentHead, state.sentCount, p);
    ReleaseSRWLockExclusive(&state.lock);
    if (!kept) {
        HeapFree(GetProcessHeap(), 0, p);
        SetLastError(open ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (sendLen != nullptr) *sendLen = packetLen;
    return TRUE;
}

__declspec(dllexport) BOOL WinDivertShutdown(HANDLE h, int how) {
    AcquireSRWLockExclusive(&state.lock);
    State::Slot* slot = slotOf(h);
    const bool ok = slot != nullptr && slot->open && how == 3;
    if (ok) {
        slot->shut = true;
        ++state.shutdowns;
    }
    ReleaseSRWLockExclusive(&state.lock);
    WakeAllConditionVariable(&state.wake);
    if (!ok) SetLastError(ERROR_INVALID_PARAMETER);
    return ok ? TRUE : FALSE;
}

__declspec(dllexport) BOOL WinDivertClose(HANDLE h) {
    AcquireSRWLockExclusive(&state.lock);
    State::Slot* slot = slotOf(h);
    const bool ok = slot != nullptr && slot->open;
    if (ok) {
        slot->open = false;
        ++state.closes;
    }
    ReleaseSRWLockExclusive(&state.lock);
    WakeAllConditionVariable(&state.wake);
    if (!ok) SetLastError(ERROR_INVALID_HANDLE);
    return ok ? TRUE : FALSE;
}

// ---- the test's side ----

// Queues a packet for WinDivertRecv, with its 80-byte address record.
__declspec(dllexport) BOOL FakeDivertCapture(const void* packet, UINT len, const void* addr) {
    if (len > kMaxPacket) return FALSE;
    auto* p = static_cast<Packet*>(HeapAlloc(GetProcessHeap(), 0, sizeof(Packet)));
    p->len = len;
    std::memcpy(p->bytes, packet, len);
    std::memcpy(p->addr, addr, sizeof p->addr);
    AcquireSRWLockExclusive(&state.lock);
    const bool kept = put(state.captured, state.capturedHead, state.capturedCount, p);
    ReleaseSRWLockExclusive(&state.lock);
    WakeAllConditionVariable(&state.wake);
    if (!kept) HeapFree(GetProcessHeap(), 0, p);
    return kept ? TRUE : FALSE;
}

// Takes the oldest sent packet: FALSE when none is there.
__declspec(dllexport) BOOL FakeDivertTakeSent(void* packet, UINT cap, UINT* len, void* addr) {
    AcquireSRWLockExclusive(&state.lock);
    Packet* p = take(state.sent, state.sentHead, state.sentCount);
    ReleaseSRWLockExclusive(&state.lock);
    if (p == nullptr) return FALSE;
    *len = p->len < cap ? p->len : cap;
    std::memcpy(packet, p->bytes, *len);
    std::memcpy(addr, p->addr, sizeof p->addr);
    HeapFree(GetProcessHeap(), 0, p);
    return TRUE;
}

// The filter of the last open, and the calls counted so far: opens,
// shutdowns, closes, receivers blocked inside WinDivertRecv now.
__declspec(dllexport) void FakeDivertState(char* filter, UINT cap, long counts[4]) {
    AcquireSRWLockShared(&state.lock);
    lstrcpynA(filter, state.filter, static_cast<int>(cap));
    counts[0] = state.opens;
    counts[1] = state.shutdowns;
    counts[2] = state.closes;
    counts[3] = state.receiversInside;
    ReleaseSRWLockShared(&state.lock);
}

// Makes the next opens fail with `code` (0: succeed again).
__declspec(dllexport) void FakeDivertFailOpens(DWORD code) {
    AcquireSRWLockExclusive(&state.lock);
    state.openError = code;
    ReleaseSRWLockExclusive(&state.lock);
}

}  // extern "C"
