/*
 * Walks the network-adapter class key through the Registry interface to find the TAP-Windows
 * adapter, list component IDs, and check the found adapter against the wanted connection name.
 * eachAdapterKey serves both the finder and the lister: it fails only when the class key itself
 * cannot be opened or enumerated, and skips subkeys that cannot be opened.
 */
#include "adapter/tap_driver.h"

#include <algorithm>

#include "common/format.h"

namespace veltrano {

// Example: " *ROOT\TAP0901 " is trimmed, loses the star, keeps only "TAP0901" after the last
// backslash, and lowercases to tap0901, a match.
bool isTapComponentID(std::string_view id) {
    id = trimSpace(id);
    if (id.starts_with('*')) id.remove_prefix(1);
    if (const size_t slash = id.rfind('\\'); slash != std::string_view::npos)
        id.remove_prefix(slash + 1);
    return lowerAscii(id) == kTapComponentID;
}

namespace {

// Calls `visit(subkey)` for each readable subkey of the adapter class, in
// order, until it returns true.
template <class Visit>
Result<void> eachAdapterKey(const Registry& registry, const Visit& visit) {
    auto cls = registry.openLocalMachine(kNetAdapterClassKey);
    if (!cls)
        return fail(Error::wrap("could not open the network-adapter class key: ", cls.error()));
    auto names = (*cls)->subkeys();
    if (!names) return fail(Error::wrap("could not enumerate network adapters: ", names.error()));
    for (const std::string& name : *names) {
        auto key = registry.openLocalMachine(std::string(kNetAdapterClassKey) + "\\" + name);
        if (!key) continue;
        if (visit(**key)) break;
    }
    return {};
}

}  // namespace

Result<FoundTap> findTapAdapterIn(const Registry& registry) {
    std::optional<FoundTap> found;
    auto walked = eachAdapterKey(registry, [&](const RegistryKey& key) {
        const auto id = key.stringValue("ComponentId");
        // Returning false moves on to the next subkey, so an entry with the TAP id but no
        // NetCfgInstanceId does not end the walk.
        if (!id || !isTapComponentID(*id)) return false;
        const auto guid = key.stringValue("NetCfgInstanceId");
        if (!guid || guid->empty()) return false;
        found = FoundTap{*guid, "", key.stringValue("DriverVersion").value_or("")};
        return true;
    });
    if (!walked) return fail(walked.error());
    if (!found) {
        return fail(ErrorKind::notFound, "no TAP-Windows adapter installed (ComponentId " +
                                             quote(kTapComponentID) + " not found)");
    }
    // The name is best effort: a missing connection key or Name value leaves it empty, which
    // tapAdapterToOpen lets through.
    if (auto conn = registry.openLocalMachine(std::string(kNetConnectionKeyPrefix) + found->guid +
                                              "\\Connection")) {
        found->name = (*conn)->stringValue("Name").value_or("");
    }
    return *found;
}

std::vector<std::string> tapEnumerateComponentIDs(const Registry& registry) {
    constexpr size_t kMax = 32;
    std::vector<std::string> ids;
    (void)eachAdapterKey(registry, [&](const RegistryKey& key) {
        const auto id = key.stringValue("ComponentId");
        if (id && !id->empty() && std::ranges::find(ids, *id) == ids.end()) ids.push_back(*id);
        return ids.size() >= kMax;
    });
    return ids;
}

std::string tapDevicePath(std::string_view guid) {
    return "\\\\.\\Global\\" + std::string(guid) + ".tap";
}

Result<FoundTap> tapAdapterToOpen(Result<FoundTap> found, std::string_view name) {
    if (!found) return fail(Error::wrap("no TAP adapter to open: ", found.error()));
    // An empty found name is not compared, so any requested name passes.
    if (!found->name.empty() && found->name != name) {
        return fail(ErrorKind::notFound, "TAP adapter is named " + quote(found->name) + ", not " +
                                             quote(name) + " — run the install step first");
    }
    return found;
}

}  // namespace veltrano
