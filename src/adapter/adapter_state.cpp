/*
 * Reads and writes the JSON file saying whether the adapter is to be on; both calls hold one
 * mutex.
 */
#include "adapter/adapter_state.h"

#include <fmt/format.h>

#include <utility>

#include "common/files.h"
#include "common/json.h"

namespace veltrano {

AdapterStateFile::AdapterStateFile(std::filesystem::path path) : path_(std::move(path)) {}

bool AdapterStateFile::load() const {
    MutexLock g(mu_);
    auto text = readFile(path_);
    if (!text) return false;
    try {
        const Json j = Json::parse(*text);
        // Anything but an object whose "enabled" is boolean true reads as false; for example,
        // {"enabled": "true"} gives false.
        return j.is_object() && j.contains("enabled") && j["enabled"].is_boolean() &&
               j["enabled"].get<bool>();
    } catch (const Json::exception&) {
        return false;
    }
}

Result<void> AdapterStateFile::save(bool enabled) const {
    MutexLock g(mu_);
    return writeFileAtomic(path_,
                           fmt::format("{{\n  \"enabled\": {}\n}}", enabled ? "true" : "false"));
}

}  // namespace veltrano
