#include "adapter/link_mtu.h"

namespace veltrano {

Result<std::unique_ptr<LinkMtuWatch>> watchLinkMtus(LinkMtus&) {
    return fail(ErrorKind::unavailable, "following the links' MTUs is not built for Windows yet");
}

}  // namespace veltrano
