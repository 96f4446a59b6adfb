#include <cstdlib>

#include "common/signals.h"
#include "system/service.h"

namespace veltrano {

ServiceRun runAsService(const std::function<void()>& begin,
                        const std::function<Result<void>()>& run,
                        const std::function<void()>& stop) {
    // systemd gives every process of a unit its invocation id; a console
    // start has none.
    const char* invocation = std::getenv("INVOCATION_ID");
    if (invocation == nullptr || *invocation == '\0') return {false, {}};
    begin();
    onTerminationSignal([stop] { stop(); });
    return {true, run()};
}

}  // namespace veltrano
