/*
 * Builds the Windows network configurator from the netsh-based one, with an empty sleep so its
 * default wait applies, and Wintun adapter removal for cleanup.
 */
#include "adapter/netconfig.h"
#include "adapter/netsh_config.h"
#include "adapter/wintun.h"

namespace veltrano {

std::unique_ptr<NetConfig> makeNetConfig(CommandRunner& runner, NetConfigEnv) {
    return makeNetshConfig(runner, NetshConfigEnv{
                                       .sleep = {},
                                       .removeTunAdapter = tunRemoveAdapter,
                                   });
}

}  // namespace veltrano
