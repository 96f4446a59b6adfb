/*
 * Builds the capture spec from the links' addresses, leaving out those that do not parse.
 */
#include "adapter/capture_open.h"

#include "common/ipv4.h"

namespace veltrano {

CaptureSpec captureFor(const std::vector<Link>& links) {
    CaptureSpec spec;
    for (const Link& link : links) {
        if (const auto ip = IPv4::parse(link.ip)) spec.add(*ip);
    }
    return spec;
}

}  // namespace veltrano
