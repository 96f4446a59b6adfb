// The HTTP API's routes.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "adapter/adapter.h"
#include "adapter/diag_log.h"
#include "app/admin_actions.h"
#include "app/browsers.h"
#include "app/service_log.h"
#include "common/http_server.h"
#include "common/task_group.h"
#include "download/download.h"
#include "hotspot/hotspot.h"
#include "links/app_prefs.h"
#include "links/links.h"
#include "links/profiles.h"
#include "torrent/manager.h"
#include "traffic/flow_registry.h"

namespace veltrano {

// What the handlers of the settings endpoints work on. Handlers run
// concurrently; everything here is thread-safe.
struct ApiContext {
    Store& store;
    std::filesystem::path exePath;  // empty when it could not be found
    std::function<bool()> isAdmin;
    // Zeroes the per-link byte counters of live traffic ("" = every link);
    // empty while nothing counts live traffic.
    std::function<void(const std::string&)> resetLinkBytes;
    // The present links of a profile, health overlaid where known; empty
    // when nothing lists them.
    std::function<std::vector<Link>(const Profile&)> listLinks;
    // Why the OS's interface list could not be read; empty while it reads
    // or when nothing says.
    std::function<std::string()> linksError{};
    // Probes every link now and returns the links with fresh health.
    std::function<std::vector<Link>()> refreshLinks;
};

// "/api/links", "/api/links/refresh", "/api/links/save",
// "/api/links/reset-usage", "/api/links/reset-usage-one",
// "/api/mode", "/api/profiles", "/api/profiles/switch",
// "/api/profiles/create" and "/api/version".
void addSettingsRoutes(RouteTable& routes, const ApiContext& ctx);

// "/": the page. Added after every other route: the page leaves out the
// sections whose back end this build has no route for.
void addPageRoute(RouteTable& routes);

// "/api/download" and its control endpoints ("/status", "/pause", "/resume",
// "/cancel", "/dir", "/chunk/retry", "/chunk/link", "/increase"). Both
// objects outlive the routes.
void addDownloadRoutes(RouteTable& routes, Downloader& downloads, Store& store);

// "/api/torrents" and its control endpoints ("/add", "/remove", "/pause",
// "/resume", "/piece/retry"). The manager outlives the routes.
void addTorrentRoutes(RouteTable& routes, TorrentManager& torrents);

// "/api/adapter/start", "/api/adapter/stop" and "/api/adapter/remove".
// `adapter` may be null (it could not be built); `removeAdapter` deletes the
// OS's adapter device, failing with an error of kind notFound when there is
// none.
void addAdapterRoutes(RouteTable& routes, Adapter* adapter,
                      std::function<Result<void>()> removeAdapter);

// What the application view works on; both objects outlive the routes.
struct AppsContext {
    FlowRegistry& flows;
    AppPrefs& prefs;
    // The links of the current profile, the virtual adapter included.
    std::function<std::vector<Link>()> currentLinks;
};

// "/api/apps" (flows grouped by application, with their preferred links)
// and "/api/apps/pref" (records a preference).
void addAppRoutes(RouteTable& routes, AppsContext ctx);

// "/api/hotspot" and its "/save", "/start" and "/stop"; a null manager is
// answered 503. Both objects outlive the routes.
void addHotspotRoutes(RouteTable& routes, HotspotManager* mgr, Store& store);

// "/api/diag/log": the plain-text report, also before the adapter exists.
void addDiagRoutes(RouteTable& routes, DiagLogSources sources);

// "/extension" (the install page), "/extension/download" (the extension's
// ZIP) and "/api/browsers". `browsers` is asked at each request, from any
// handler task at once.
void addExtensionRoutes(RouteTable& routes, std::function<std::vector<Browser>()> browsers);

// What the driver and service endpoints work on.
struct SystemApiContext {
    AdminActions& actions;
    std::function<bool()> isAdmin;
    // Stops the adapter before its driver goes; empty without an adapter.
    std::function<void()> stopAdapter;
    std::function<bool()> adapterRunning;
    // Runs an action in an elevated copy of the program and returns its
    // result (runElevatedSelf).
    std::function<Result<std::string>(const std::string& action)> runElevated;
    std::function<ServiceLogContent()> readServiceLog;
    // Where an in-process action's step runs; it may outlive the request.
    TaskGroup& tasks;
    std::chrono::milliseconds inProcessTimeout{std::chrono::seconds(120)};
    bool driverFilesEmbedded = true;
};

// "/api/driver/status", "/api/driver/install", "/api/driver/uninstall",
// "/api/driver/last-attempt", "/api/service/status", "/api/service/install",
// "/api/service/uninstall", "/api/service/start", "/api/service/stop" and
// "/api/service/log". Everything `ctx` refers to outlives the routes.
void addSystemRoutes(RouteTable& routes, SystemApiContext ctx);

}  // namespace veltrano
