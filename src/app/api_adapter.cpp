/*
 * Registers the adapter's HTTP endpoints and the diagnostic log endpoint. Each adapter handler
 * captures the adapter pointer by value and checks it for null on every request, answering 503
 * when no adapter was built. The remove route is the exception: it still tries to delete the
 * device. The state-changing routes are POST-only and take no body. Start and stop also save the
 * chosen running state and ignore a failure to save it.
 */
#include "app/api.h"

namespace veltrano {
namespace {

// The shared 503 message for every route that needs a built adapter.
constexpr std::string_view kNotInitialised = "adapter not initialised";

}  // namespace

void addAdapterRoutes(RouteTable& routes, Adapter* adapter,
                      std::function<Result<void>()> removeAdapter) {
    // Reports the adapter's status as JSON; the route accepts no body.
    routes.add({.path = "/api/adapter",
                .handler =
                    [adapter](const HttpRequest&, HttpResponse& res) {
                        if (!adapter) return writeError(res, 503, kNotInitialised);
                        writeJSON(res, adapterStatusJson(adapter->status()));
                    },
                .maxBody = kNoBody});
    routes.add({.path = "/api/adapter/start",
                .methods = Methods::postOnly,
                .handler =
                    [adapter](const HttpRequest&, HttpResponse& res) {
                        if (!adapter) return writeError(res, 503, kNotInitialised);
                        // A refused start answers 409 with the adapter's reason, and no state is
                        // saved.
                        if (auto r = adapter->start(); !r)
                            return writeError(res, 409, r.error().message());
                        (void)adapter->saveState(true);  // the choice is remembered when it can be
                        writeJSON(res, table({{"ok", true}}));
                    },
                .maxBody = kNoBody,
                .changesState = true});
    routes.add({.path = "/api/adapter/stop",
                .methods = Methods::postOnly,
                .handler =
                    [adapter](const HttpRequest&, HttpResponse& res) {
                        if (!adapter) return writeError(res, 503, kNotInitialised);
                        // Stop returns nothing to check, so once the adapter exists this route
                        // always answers ok.
                        adapter->stop();
                        (void)adapter->saveState(false);
                        writeJSON(res, table({{"ok", true}}));
                    },
                .maxBody = kNoBody,
                .changesState = true});
    // A re-initialisation asked for by hand, as the watchdog would do it.
    routes.add({.path = "/api/adapter/reinit",
                .methods = Methods::postOnly,
                .handler =
                    [adapter](const HttpRequest&, HttpResponse& res) {
                        if (!adapter) return writeError(res, 503, kNotInitialised);
                        // A stopped adapter cannot be reinitialised; the refusal goes through the
                        // Error overload of writeError, carrying kind inUse.
                        if (!adapter->isRunning())
                            return writeError(
                                res, Error::ofKind(ErrorKind::inUse, "the adapter is not running"));
                        adapter->reinitializeRelay("requested", 0, 0, 0, std::chrono::seconds(0));
                        writeJSON(res, table({{"ok", true}}));
                    },
                .maxBody = kNoBody,
                .changesState = true});
    routes.add(
        {.path = "/api/adapter/remove",
         .methods = Methods::postOnly,
         .handler =
             [adapter, removeAdapter = std::move(removeAdapter)](const HttpRequest&,
                                                                 HttpResponse& res) {
                 // Stops the adapter and records it as stopped before the device is deleted; a
                 // null adapter skips this step and goes straight to removal.
                 if (adapter) {
                     adapter->stop();
                     (void)adapter->saveState(false);
                 }
                 // With no removal callback, the step is treated as notFound and ends in the
                 // "already gone" answer below.
                 if (auto r = removeAdapter
                                  ? removeAdapter()
                                  : fail(ErrorKind::notFound, "no adapter named Veltrano");
                     !r) {
                     // Only errors other than notFound answer 409; a missing device still answers
                     // ok, with a note explaining why.
                     if (r.error().kind() != ErrorKind::notFound) {
                         return writeError(res, 409, r.error().message());
                     }
                     return writeJSON(
                         res,
                         table({{"ok", true},
                                {"note", "The adapter was already gone — nothing to remove."}}));
                 }
                 writeJSON(res, table({{"ok", true}}));
             },
         .maxBody = kNoBody,
         .changesState = true});
}

// Builds the plain-text report from the sources on each request; this route takes no body and does
// not depend on the adapter.
void addDiagRoutes(RouteTable& routes, DiagLogSources sources) {
    routes.add({.path = "/api/diag/log",
                .handler =
                    [sources = std::move(sources)](const HttpRequest&, HttpResponse& res) {
                        res.status = 200;
                        res.setHeader("Content-Type", "text/plain; charset=utf-8");
                        res.body = buildDiagLog(sources);
                    },
                .maxBody = kNoBody});
}

}  // namespace veltrano
