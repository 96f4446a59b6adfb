/*
 * Exposes driver and service administration over HTTP: six POST actions, plus read-only status,
 * last-attempt and log routes. All handlers share one heap-held SystemApiContext through a
 * shared_ptr that each closure copies, so the context lives as long as any route does. An action
 * runs in this process when it already has administrator rights and otherwise in an elevated copy,
 * and the status code of a failure tells the two apart.
 */
#include <memory>

#include "app/api.h"
#include "common/files.h"
#include "system/elevate.h"

namespace veltrano {
namespace {

// Reads a whole file and reports through found whether it could be read; a file that cannot be
// read gives empty text with found set to false.
std::string fileText(const std::filesystem::path& path, bool& found) {
    auto text = readFile(path);
    found = text.has_value();
    return text ? *text : std::string();
}

}  // namespace

void addSystemRoutes(RouteTable& routes, SystemApiContext ctx) {
    auto shared = std::make_shared<SystemApiContext>(std::move(ctx));

    // The six actions: in this process when it has the rights (409 on
    // failure), else in an elevated copy (403 on failure).
    const std::pair<const char*, const char*> posts[] = {
        {"/api/driver/install", "install-driver"},
        {"/api/driver/uninstall", "uninstall-driver"},
        {"/api/service/install", "install-service"},
        {"/api/service/uninstall", "uninstall-service"},
        {"/api/service/start", "start-service"},
        {"/api/service/stop", "stop-service"},
    };
    for (const auto& [path, actionName] : posts) {
        // Copied into a std::string so that each closure owns its action name and can compare it
        // with ==.
        const std::string action = actionName;
        routes.add({.path = path,
                    .methods = Methods::postOnly,
                    .handler =
                        [shared, action](const HttpRequest&, HttpResponse& res) {
                            SystemApiContext& c = *shared;
                            // The device goes away under a running adapter otherwise.
                            if (action == "uninstall-driver" && c.stopAdapter) c.stopAdapter();
                            Result<std::string> done;
                            int failStatus = 409;
                            // With rights, the step registered for this action runs here with the
                            // context's tasks and timeout. Without them, runElevated hands the
                            // action to an elevated copy, and a failure is then answered 403
                            // instead of 409.
                            if (c.isAdmin()) {
                                done =
                                    runAdminStepInProcess(action, *c.actions.inProcessStep(action),
                                                          c.tasks, c.inProcessTimeout);
                            } else {
                                done = c.runElevated(action);
                                failStatus = 403;
                            }
                            // Returning writeError ends the handler, so no ok body follows a
                            // failure.
                            if (!done) return writeError(res, failStatus, done.error().message());
                            Json body = Json::object();
                            body["ok"] = true;
                            body["message"] = *done;
                            // Only an install reports the driver version, read after the step has
                            // finished.
                            if (action == "install-driver")
                                body["version"] = c.actions.driverVersion();
                            writeJSON(res, body);
                        },
                    .maxBody = kNoBody,
                    .changesState = true});
    }

    routes.add({.path = "/api/driver/status",
                .handler =
                    [shared](const HttpRequest&, HttpResponse& res) {
                        SystemApiContext& c = *shared;
                        // An empty adapterRunning callback counts as a stopped adapter.
                        const DriverStatus s =
                            c.actions.driverStatus(c.adapterRunning && c.adapterRunning());
                        Json body = Json::object();
                        body["present"] = s.present;
                        body["installed"] = s.installed;
                        body["version"] = s.version;
                        body["admin"] = c.isAdmin();
                        body["embedded"] = c.driverFilesEmbedded;
                        writeJSON(res, body);
                    },
                .maxBody = kNoBody});
    routes.add({.path = "/api/driver/last-attempt",
                .handler =
                    [](const HttpRequest&, HttpResponse& res) {
                        Json attempts = Json::array();
                        // One entry for each of kAdminActions, with the progress and result files
                        // an elevated run leaves. The found flags tell a missing file from an
                        // empty one.
                        for (std::string_view action : kAdminActions) {
                            bool progressFound = false, resultFound = false;
                            Json a = Json::object();
                            a["action"] = action;
                            const std::string progress =
                                fileText(elevatedProgressPath(action), progressFound);
                            const std::string result =
                                fileText(elevatedResultPath(action), resultFound);
                            a["progressFound"] = progressFound;
                            a["progress"] = progress;
                            a["resultFound"] = resultFound;
                            a["result"] = result;
                            attempts.push_back(std::move(a));
                        }
                        Json body = Json::object();
                        body["attempts"] = std::move(attempts);
                        writeJSON(res, body);
                    },
                .maxBody = kNoBody});
    routes.add({.path = "/api/service/status",
                .handler =
                    [shared](const HttpRequest&, HttpResponse& res) {
                        SystemApiContext& c = *shared;
                        auto s = c.actions.serviceStatus();
                        // Unlike the driver status, a failed service query answers 503 with its
                        // message.
                        if (!s) return writeError(res, 503, s.error().message());
                        Json body = Json::object();
                        body["installed"] = s->installed;
                        body["running"] = s->running;
                        body["admin"] = c.isAdmin();
                        writeJSON(res, body);
                    },
                .maxBody = kNoBody});
    routes.add({.path = "/api/service/log",
                .handler =
                    [shared](const HttpRequest&, HttpResponse& res) {
                        const ServiceLogContent log =
                            shared->readServiceLog ? shared->readServiceLog() : ServiceLogContent{};
                        Json body = Json::object();
                        body["exists"] = log.exists;
                        body["log"] = log.content;
                        body["error"] = log.error;
                        writeJSON(res, body);
                    },
                .maxBody = kNoBody});
}

}  // namespace veltrano
