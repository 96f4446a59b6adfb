#include "adapter/link_mtu.h"

namespace veltrano {
namespace {

// FNV-1a, never 0 (a free slot's key).
uint64_t keyOf(std::string_view name) {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (const char c : name) {
        h ^= static_cast<uint8_t>(c);
        h *= 0x100000001b3ULL;
    }
    return h == 0 ? 1 : h;
}

}  // namespace

size_t LinkMtus::get(std::string_view device) const {
    const uint64_t key = keyOf(device);
    for (size_t i = 0; i < kSlots; ++i) {
        const Slot& s = slots_[(key + i) % kSlots];
        const uint64_t k = s.key.load(std::memory_order_acquire);
        if (k == 0) return 0;
        if (k == key) return s.mtu.load(std::memory_order_acquire);
    }
    return 0;
}

void LinkMtus::set(std::string_view device, size_t mtu) {
    const uint64_t key = keyOf(device);
    MutexLock lock(writeMu_);
    for (size_t i = 0; i < kSlots; ++i) {
        Slot& s = slots_[(key + i) % kSlots];
        const uint64_t k = s.key.load(std::memory_order_relaxed);
        if (k != 0 && k != key) continue;
        // The MTU before the key, so that a reader never finds the key with
        // another device's old value.
        if (s.mtu.exchange(mtu, std::memory_order_release) != mtu || k == 0)
            changes_.fetch_add(1, std::memory_order_release);
        if (k == 0) s.key.store(key, std::memory_order_release);
        return;
    }
}

}  // namespace veltrano
