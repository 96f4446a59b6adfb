/*
 * Keeps a small JSON record of the driver's install state in one file. locate picks that file's
 * path, and each DriverStateFile then loads and saves the record while holding its mutex, so reads
 * and writes from different threads never overlap.
 */
#include "system/driver_state.h"

#include <system_error>

#include "common/files.h"
#include "common/json.h"

namespace veltrano {

std::filesystem::path DriverStateFile::locate(const Result<std::filesystem::path>& executable) {
    std::error_code ec;
    // With an error_code, a failed existence check counts as absent, so the lookup falls back to
    // the executable's folder.
    if (!executable || std::filesystem::exists("adapter.json", ec)) return "driver.json";
    return executable->parent_path() / "driver.json";
}

DriverState DriverStateFile::load() const {
    std::lock_guard lock(mu_);
    DriverState state;
    auto text = readFile(path_);
    if (!text) return state;
    auto json = parseJson(*text);
    if (!json || !json->is_object()) return state;
    // A field that is absent or of the wrong type keeps its default value; it does not cause the
    // whole load to fail.
    if (auto it = json->find("installed"); it != json->end() && it->is_boolean())
        state.installed = it->get<bool>();
    if (auto it = json->find("version"); it != json->end() && it->is_string())
        state.version = it->get<std::string>();
    return state;
}

Result<void> DriverStateFile::save(const DriverState& state) {
    std::lock_guard lock(mu_);
    Json json = Json::object();
    json["installed"] = state.installed;
    // An empty version is left out, so a later load also reads it as empty.
    if (!state.version.empty()) json["version"] = state.version;
    return writeFileAtomic(path_, toIndentedJson(json));
}

}  // namespace veltrano
