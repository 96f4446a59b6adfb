/*
 * Fills a string of `count` bytes from the Windows cryptography API's system-preferred generator.
 * A count of 0 skips the call, and any non-zero status is reported as a failure.
 */
#include <windows.h>
// After windows.h, whose types it uses.
#include <bcrypt.h>

#include "common/random_bytes.h"

namespace veltrano {

Result<std::string> randomBytes(std::size_t count) {
    std::string out(count, '\0');
    if (count > 0 &&
        BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(count),
                        BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
        return fail("the system's random generator could not be read");
    }
    return out;
}

}  // namespace veltrano
