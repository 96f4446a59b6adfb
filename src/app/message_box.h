// Telling the user something before (or without) a window of ours.
#pragma once

#include <string>
#include <string_view>

namespace veltrano {

// A modal information box with an OK button and no owner window; returns
// when the user has closed it. On Linux the title and the text go to
// standard error instead: the program has nothing else to show them in.
void showMessageBox(const std::string& title, const std::string& text);

// `s` as the box shows it: text that is not valid UTF-8 or holds a NUL
// cannot be handed to the system, and is shown as no text at all.
[[nodiscard]] std::string messageBoxText(std::string_view s);

}  // namespace veltrano
