#include "system/elevate.h"

#include <system_error>

#include "common/files.h"
#include "common/format.h"
#include "common/json.h"
#include "common/sys.h"
#include "common/timefmt.h"

namespace veltrano {

std::filesystem::path elevatedProgressPath(std::string_view action) {
    return tempDirectory() / ("veltrano-" + std::string(action) + "-progress.txt");
}

std::filesystem::path elevatedResultPath(std::string_view action) {
    return tempDirectory() / ("veltrano-" + std::string(action) + "-result.json");
}

void writeProgress(std::string_view action, std::string_view step) {
    const std::string line = formatLocal(Clock::now(), "%H:%M:%S ") + std::string(step) + "\n";
    (void)appendToFile(elevatedProgressPath(action), line);
}

std::string readProgress(std::string_view action) {
    auto text = readFile(elevatedProgressPath(action));
    return text ? std::string(trimSpace(*text)) : std::string();
}

std::string lastProgressLine(std::string_view action) {
    const std::string text = readProgress(action);
    const auto nl = text.rfind('\n');
    return std::string(trimSpace(nl == std::string::npos ? text : text.substr(nl + 1)));
}

Result<void> writeElevatedResult(std::string_view action, bool ok, std::string_view message) {
    Json result;
    result["ok"] = ok;
    result["message"] = message;
    // Replacing by rename never writes through a link planted under that name.
    return writeFileAtomic(elevatedResultPath(action), toJson(result));
}

}  // namespace veltrano
