// The WinDivert backend is not written yet; these keep the Windows build
// linking and say so plainly to whoever asks for capture.
#include "adapter/capture_open.h"

namespace veltrano {

std::pair<bool, std::string> divertAvailable() {
    return {false, "packet capture is not built on Windows yet"};
}

std::string_view captureName() { return "WinDivert"; }

Result<std::unique_ptr<DivertHandle>> divertOpen(const CaptureSpec&) {
    return fail("could not open the capture: packet capture is not built on Windows yet");
}

}  // namespace veltrano
