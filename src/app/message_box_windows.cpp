/*
 * Shows the box through MessageBoxW with no owner window. Both strings are checked first, then
 * widened for the wide-character call.
 */
#include <windows.h>

#include "app/message_box.h"
#include "common/wintext.h"

namespace veltrano {

void showMessageBox(const std::string& title, const std::string& text) {
    const std::wstring wideTitle = widen(messageBoxText(title));
    const std::wstring wideText = widen(messageBoxText(text));
    ::MessageBoxW(nullptr, wideText.c_str(), wideTitle.c_str(), MB_OK | MB_ICONINFORMATION);
}

}  // namespace veltrano
