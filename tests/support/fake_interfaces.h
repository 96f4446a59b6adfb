// An interface list for tests, changed at will between calls.
#pragma once

#include <mutex>

#include "links/interface_source.h"

namespace veltrano::testing {

// Each method takes mu_, so a test can change the list while the code under test reads it from
// another thread.
class FakeInterfaceSource final : public InterfaceSource {
public:
    // Also ends a failure set by failNext, so reads succeed again after this.
    void set(std::vector<OsInterface> list, std::map<int, std::string> descriptions = {}) {
        std::lock_guard lock(mu_);
        list_ = std::move(list);
        descriptions_ = std::move(descriptions);
        failing_ = false;
    }
    // Not only the next read: every interfaces() call fails until the next set().
    void failNext() {
        std::lock_guard lock(mu_);
        failing_ = true;
    }
    void setFacts(std::string name, AdapterFacts facts) {
        std::lock_guard lock(mu_);
        facts_[std::move(name)] = facts;
    }

    // Returns a copy, so later set() calls do not change a list already handed out.
    Result<std::vector<OsInterface>> interfaces() override {
        std::lock_guard lock(mu_);
        if (failing_) return fail("the fake list is unreadable");
        return list_;
    }
    std::map<int, std::string> descriptions() override {
        std::lock_guard lock(mu_);
        return descriptions_;
    }
    // A name never given to setFacts gives nullopt; facts are kept across set() calls.
    std::optional<AdapterFacts> adapterFacts(const std::string& name) override {
        std::lock_guard lock(mu_);
        auto it = facts_.find(name);
        if (it == facts_.end()) return std::nullopt;
        return it->second;
    }

private:
    std::mutex mu_;
    std::vector<OsInterface> list_;
    std::map<int, std::string> descriptions_;
    std::map<std::string, AdapterFacts> facts_;
    bool failing_ = false;
};

}  // namespace veltrano::testing
