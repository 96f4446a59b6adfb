#include "links/interface_source.h"

namespace veltrano {
namespace {

// The adapter list of GetAdaptersAddresses comes with the Windows link
// discovery; until then Windows sees no links, and says why.
class MissingInterfaceSource final : public InterfaceSource {
public:
    Result<std::vector<OsInterface>> interfaces() override {
        return fail(
            "reading the Windows adapter list (GetAdaptersAddresses) is not part of this build "
            "yet");
    }
    std::map<int, std::string> descriptions() override { return {}; }
    std::optional<AdapterFacts> adapterFacts(const std::string&) override { return std::nullopt; }
};

}  // namespace

std::unique_ptr<InterfaceSource> makeSystemInterfaceSource() {
    return std::make_unique<MissingInterfaceSource>();
}

}  // namespace veltrano
