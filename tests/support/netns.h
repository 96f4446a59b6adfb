// A network namespace of the test's own, so that a started Veltrano can
// bind its real port and touch nothing of the machine's network.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace veltrano::testing {

class NetNamespace {
public:
    // Why namespaces cannot be made here (not root, no `ip`), or nullopt.
    [[nodiscard]] static std::optional<std::string> unavailableReason();

    // Creates the namespace with its loopback up. Check ok() afterwards.
    NetNamespace();
    ~NetNamespace();
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    [[nodiscard]] bool ok() const { return ok_; }
    [[nodiscard]] const std::string& name() const { return name_; }

    // Runs `fn` on a thread that has entered the namespace; sockets it opens
    // live there.
    template <class F>
    void run(F&& fn) const;

private:
    void runInside(void (*call)(void*), void* arg) const;

    std::string name_;
    bool ok_ = false;
};

// Runs a command (on a thread inside a namespace: there) and gives its
// output; a failure is a test failure.
std::string mustRun(const std::vector<std::string>& argv);

template <class F>
void NetNamespace::run(F&& fn) const {
    runInside([](void* p) { (*static_cast<std::remove_reference_t<F>*>(p))(); }, &fn);
}

}  // namespace veltrano::testing
