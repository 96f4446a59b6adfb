#include "links/procmap.h"

namespace veltrano {

namespace {

// The owner tables are not read in this build yet: every flow stays
// without an application.
class UnavailableOwnerSource : public OwnerSource {
public:
    Result<std::vector<OwnerRow>> tcpTable() override { return unavailable(); }
    Result<std::vector<OwnerRow>> udpTable() override { return unavailable(); }
    std::optional<uint32_t> pidOf(uint64_t owner) override { return uint32_t(owner); }
    std::string exePath(uint32_t) override { return {}; }

private:
    static Result<std::vector<OwnerRow>> unavailable() {
        return fail(ErrorKind::unavailable,
                    "connection owner tables are not available in this build");
    }
};

}  // namespace

std::unique_ptr<OwnerSource> makeSystemOwnerSource() {
    return std::make_unique<UnavailableOwnerSource>();
}

AppNameRule platformAppNameRule() { return AppNameRule::exeSuffix; }

}  // namespace veltrano
