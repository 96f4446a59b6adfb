// The two long-running modes of the process.
#pragma once

#include <memory>
#include <string>

#include "app/app.h"
#include "app/desktop_window.h"

namespace veltrano {

// Service mode: set up, serve until the App shuts down.
[[nodiscard]] Result<void> runApp(App& app, int port, const std::string& addr);

// Desktop mode: reuse a back end that already answers on the UI address, or
// start one here; then `window` on the UI. Returns when the user has closed
// the window, after shutting down a back end started here. Without a window
// the user is told why and where the UI is; a back end started here then
// keeps serving until a termination request.
[[nodiscard]] Result<void> runDesktopApp(App& app, const std::shared_ptr<DesktopWindow>& window,
                                         int port, const std::string& addr);

// One administrative action with its progress and result files; returns the
// process's exit status.
[[nodiscard]] int oneShot(const std::string& action,
                          const std::function<Result<std::string>()>& fn);

}  // namespace veltrano
