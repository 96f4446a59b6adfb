#include <gtest/gtest.h>

#include <string>

#include "app/cli.h"

namespace veltrano {
namespace {

TEST(CommandLineWindows, HelpKeepsTheWindowsMeanings) {
    const std::string usage = usageText();
    for (const char* line : {
             "  -service\n    \trun under the Windows Service Control Manager (used by the service "
             "itself)\n",
             "  -install-service\n    \tinstall Veltrano as a Windows Service "
             "(admin rights required) and exit\n",
             "  -install-driver\n    \tnot in this build: install the Wintun driver (admin rights "
             "required) and exit\n",
             "  -adapter-cleanup\n    \tremove the adapter routes and the Wintun adapter, then "
             "exit (use "
             "after a crash left the routes behind)\n",
         }) {
        EXPECT_NE(usage.find(line), std::string::npos) << line << "in\n" << usage;
    }
}

}  // namespace
}  // namespace veltrano
