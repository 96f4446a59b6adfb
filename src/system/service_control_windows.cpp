/*
 * Hands callers an ScControl, which manages the service through sc.exe commands.
 */
#include "system/sc_control.h"

namespace veltrano {

std::unique_ptr<ServiceControl> makeServiceControl(CommandRunner& runner, ProgressSink progress) {
    return std::make_unique<ScControl>(runner, std::move(progress));
}

}  // namespace veltrano
