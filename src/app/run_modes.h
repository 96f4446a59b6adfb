// The two long-running modes of the process.
#pragma once

#include <string>

#include "app/app.h"

namespace veltrano {

// Service mode: set up, serve until the App shuts down.
[[nodiscard]] Result<void> runApp(App& app, int port, const std::string& addr);

// Desktop mode: reuse a back end that already answers on the UI address, or
// start one here; then the window, or without one a note with the address.
// Returns when the user is done (for a back end started here: on a
// termination request, after shutting it down).
[[nodiscard]] Result<void> runDesktopApp(App& app, int port, const std::string& addr);

// One administrative action with its progress and result files; returns the
// process's exit status.
[[nodiscard]] int oneShot(const std::string& action,
                          const std::function<Result<std::string>()>& fn);

}  // namespace veltrano
