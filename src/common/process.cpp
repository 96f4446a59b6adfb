#include "common/process.h"

namespace veltrano {

std::string quoteWindowsArgument(std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos)
        return std::string(arg);
    std::string out = "\"";
    for (size_t i = 0;; ++i) {
        size_t backslashes = 0;
        while (i < arg.size() && arg[i] == '\\') {
            ++i;
            ++backslashes;
        }
        if (i == arg.size()) {
            // Before the closing quote every backslash must be doubled.
            out.append(backslashes * 2, '\\');
            break;
        }
        if (arg[i] == '"') {
            out.append(backslashes * 2 + 1, '\\');
            out += '"';
        } else {
            out.append(backslashes, '\\');
            out += arg[i];
        }
    }
    return out + "\"";
}

std::string windowsCommandLine(const Command& command) {
    // The program name is parsed by other rules (no backslash escapes), and
    // a path cannot hold a quote anyway: plain quotes around it suffice.
    std::string line = command.program.find_first_of(" \t") == std::string::npos
                           ? command.program
                           : "\"" + command.program + "\"";
    for (const std::string& arg : command.args) line += " " + quoteWindowsArgument(arg);
    return line;
}

}  // namespace veltrano
