/*
 * Turns a Wintun version word into text: 0x00010002 gives "1.2".
 */
#include "adapter/wintun.h"

namespace veltrano {

std::string formatWintunVersion(uint32_t version) {
    if (version == 0) return {};
    return std::to_string(version >> 16) + "." + std::to_string(version & 0xFFFF);
}

}  // namespace veltrano
