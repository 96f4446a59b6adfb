/*
 * On Linux the box is the checked title and text on standard error, one per line, flushed at once.
 */
#include <cstdio>

#include "app/message_box.h"

namespace veltrano {

void showMessageBox(const std::string& title, const std::string& text) {
    std::string out = messageBoxText(title) + "\n" + messageBoxText(text);
    // `out` always holds the joining newline, so back() has a character; a trailing newline is
    // added only when the text lacks one.
    if (out.back() != '\n') out += '\n';
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
}

}  // namespace veltrano
