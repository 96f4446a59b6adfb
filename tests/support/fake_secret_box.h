// A secret box for tests: reversal behind a prefix, readable in a failure
// message, obviously not the plain text, and able to fail on demand.
#pragma once

#include <string>
#include <string_view>

#include "common/secret_box.h"

namespace veltrano::testing {

class FakeSecretBox : public SecretBox {
public:
    bool failProtect = false;
    bool failUnprotect = false;

    Result<std::string> protect(std::string_view plain) override {
        if (failProtect) return fail("the fake box refuses to protect");
        return "fake:" + std::string(plain.rbegin(), plain.rend());
    }
    Result<std::string> unprotect(std::string_view stored) override {
        if (failUnprotect || !isProtected(stored)) return fail("the fake box cannot open this");
        stored.remove_prefix(5);
        return std::string(stored.rbegin(), stored.rend());
    }
    bool isProtected(std::string_view stored) const override { return stored.starts_with("fake:"); }
};

}  // namespace veltrano::testing
