#include "system/service.h"

namespace veltrano {

// The Service Control Manager side comes with the service management; until
// then `-service` behaves as it does from a console: the desktop mode.
ServiceRun runAsService(const std::function<void()>&, const std::function<Result<void>()>&,
                        const std::function<void()>&) {
    return {false, {}};
}

}  // namespace veltrano
