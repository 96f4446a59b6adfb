/*
 * Fills a string of `count` bytes from OpenSSL's generator. A count of 0 returns an empty string
 * without calling the generator.
 */
#include <openssl/rand.h>

#include "common/random_bytes.h"

namespace veltrano {

Result<std::string> randomBytes(std::size_t count) {
    std::string out(count, '\0');
    if (count > 0 &&
        RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
        return fail("the system's random generator could not be read");
    }
    return out;
}

}  // namespace veltrano
