// The process-wide objects and the start-up sequence that both long-running
// modes (desktop and service) share.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "adapter/adapter.h"
#include "adapter/netconfig.h"
#include "adapter/tap_install.h"
#include "app/admin_actions.h"
#include "app/open_browser.h"
#include "app/service_log.h"
#include "common/error.h"
#include "common/http_server.h"
#include "common/process.h"
#include "common/secret_box.h"
#include "common/sys.h"
#include "common/task_group.h"
#include "download/download.h"
#include "hotspot/hotspot.h"
#include "links/app_prefs.h"
#include "links/health.h"
#include "links/interface_source.h"
#include "links/links.h"
#include "links/procmap.h"
#include "links/profiles.h"
#include "system/driver_state.h"
#include "system/elevate.h"
#include "system/peer_user.h"
#include "system/service_control.h"
#include "torrent/manager.h"
#include "traffic/flow_registry.h"

namespace veltrano {

// The uid in SUDO_UID or PKEXEC_UID of this process's environment.
[[nodiscard]] std::optional<std::uint32_t> startedThroughSudo();

// How a service waits for a port that the desktop instance still holds.
struct BindRetry {
    std::chrono::milliseconds interval{std::chrono::seconds(5)};
    std::chrono::milliseconds noticeInterval{std::chrono::seconds(60)};
};

// The platform seams and settings the App is built from. `main` leaves the
// defaults, the system's own; tests put fakes in their place.
struct AppEnv {
    SecretBox& secrets;
    InterfaceSource& interfaces;
    ServiceLog& serviceLog;
    BindRetry bindRetry;
    std::function<std::unique_ptr<CommandRunner>()> commandRunner = makeSystemCommandRunner;
    std::function<std::unique_ptr<NetConfig>(CommandRunner&)> netConfig =
        [](CommandRunner& runner) { return makeNetConfig(runner); };
    // Fills in the adapter's device and capture openers.
    std::function<AdapterDeps(AdapterDeps)> adapterPlatform = withPlatformDefaults;
    // Whether the adapter's device exists (for its removal).
    std::function<bool(const std::string&)> adapterExists = [](const std::string& name) {
        return findTapAdapter(name).has_value();
    };
    // Another process that holds the adapter's device, if any (for its removal).
    std::function<std::optional<int>(const std::string&)> adapterOwner = tapOwner;
    // The health probe for a probe address.
    std::function<ProbeFn(std::string)> probe = makeHttpsProbe;
    std::function<Time()> clock = [] { return Clock::now(); };
    // This program's own path; a service works beside it.
    std::function<Result<std::filesystem::path>()> executablePath = veltrano::executablePath;
    // Opens an address in the user's browser (the test page after the
    // adapter's start).
    OpenBrowserFn openBrowserFunc = systemBrowserOpener();
    // Who owns a client's socket, for the API's access check.
    std::function<std::unique_ptr<PeerUsers>()> peerUsers = makeSystemPeerUsers;
    // The user who started the program through sudo or pkexec.
    std::function<std::optional<std::uint32_t>()> startedBy = startedThroughSudo;
    // Names the programs behind relayed flows; null leaves them unnamed.
    std::function<std::shared_ptr<ProcResolver>()> procResolver = makeSystemProcResolver;
    // The secret every client must carry when the UI listens beyond this
    // machine (-secret-file); empty: none, and then such an address is
    // refused.
    std::string secret{};
    // Whether this process may act as the administrator (else an action
    // runs in an elevated copy).
    std::function<bool()> isAdmin = veltrano::isAdmin;
    // The service's manager, driven through the runner.
    std::function<std::unique_ptr<ServiceControl>(CommandRunner&)> serviceControl =
        [](CommandRunner& runner) { return makeServiceControl(runner, writeProgress); };
    // Runs `action` in an elevated copy of the program `exe`.
    std::function<Result<std::string>(const std::string& action, CommandRunner&,
                                      const std::filesystem::path& exe)>
        elevate =
            [](const std::string& action, CommandRunner& runner, const std::filesystem::path& exe) {
                return runElevatedSelf(action, {"-" + action}, runner, exe);
            };
    // The adapter driver's install, probe and version.
    std::function<Result<void>(CommandRunner&)> installDriver = tapDriverInstall;
    std::function<bool()> driverPresent = [] { return tapAvailable().first; };
    std::function<std::string()> driverVersion = tunDriverVersion;
    // How long an administrative action in this process is waited for.
    std::chrono::milliseconds adminTimeout{kInProcessTimeout};
};

// The file beside the other state files that holds this start's access
// token (readable by root alone).
inline constexpr const char* kTokenFileName = "api-token.txt";
// Where the latest download's part folder is noted for a start after a crash.
inline constexpr const char* kDownloadJobFileName = "download-job.json";
// Where the downloads that wait in the queue are kept across a restart.
inline constexpr const char* kDownloadQueueFileName = "download-queue.json";

// The public page a desktop start opens once the adapter is on, to show
// the user their traffic going through it.
inline constexpr const char* kTestPageUrl = "https://www.speedtest.net/";

// Owns every process-wide object. setup() runs at most once; the loops it
// starts end when the App is destroyed. Thread-safe after setup().
class App {
public:
    explicit App(AppEnv env);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Whether the process runs as a service (set before setup()).
    void setServiceMode(bool on) { serviceMode_ = on; }
    [[nodiscard]] bool serviceMode() const { return serviceMode_; }

    // Loads the state, starts the loops, registers the routes and binds the
    // UI address. Serving is the caller's (serve()).
    [[nodiscard]] Result<void> setup(int port, const std::string& addr);

    // Serves until shutdown().
    [[nodiscard]] Result<void> serve();
    // Serves in a task of the App's own; its result is not needed.
    void serveInBackground();

    // Stops what runs (the server within 5 s). Safe to call more than once
    // and from any thread.
    void shutdown();

    // Opens kTestPageUrl through openBrowserFunc and writes the outcome as a
    // console line; only the first call of the App's life does so, later
    // ones do nothing. Thread-safe.
    void maybeOpenTestPage();

    [[nodiscard]] const std::string& bind() const { return bind_; }
    // This start's access token (see access.h); made by setup().
    [[nodiscard]] const std::string& accessToken() const { return token_; }
    [[nodiscard]] Store& store() { return *store_; }
    // Exists from the start of setup() on.
    [[nodiscard]] FlowRegistry& flowRegistry() { return *flowReg_; }
    [[nodiscard]] ModeFlags& modeFlags() { return modeFlags_; }
    [[nodiscard]] ServiceLog& serviceLog() { return env_.serviceLog; }
    // The download job's owner; exists after setup().
    [[nodiscard]] Downloader& downloads() { return *downloads_; }
    // The bonded adapter; null before setup() has built it.
    [[nodiscard]] Adapter* adapter() { return adapter_.get(); }

private:
    void autoSwitchLoop(std::stop_token stop);
    // Charges the relayed bytes the registry counted to the links' usage.
    void chargeRelayedUsage();
    void usageLoop(std::stop_token stop);
    // Builds the adapter and switches it on when due; true when it was
    // switched on here.
    bool setupAdapter(RouteTable& routes, const std::filesystem::path& statePath);
    // The torrent manager on torrents.json, its queued jobs resumed, and its routes.
    void setupTorrents(RouteTable& routes, const std::filesystem::path& exeDir);
    // The driver and service endpoints.
    void setupSystem(RouteTable& routes);
    // Removes the OS's adapter device (kind notFound when there is none).
    [[nodiscard]] Result<void> removeAdapterDevice();
    // The hotspot manager through NetworkManager, its routes and its loop.
    void setupHotspot(RouteTable& routes, const std::filesystem::path& profilesPath);

    AppEnv env_;
    bool serviceMode_ = false;
    std::atomic<bool> testPageOpened_{false};
    std::string bind_;
    std::string token_;
    ModeFlags modeFlags_;
    std::unique_ptr<FlowRegistry> flowReg_;
    std::unique_ptr<Store> store_;
    std::unique_ptr<AppPrefs> appPrefs_;
    LinkDiscovery discovery_;
    std::unique_ptr<LinkHealth> health_;
    // Before the server (whose routes use them), after what their tasks use.
    std::unique_ptr<Downloader> downloads_;
    std::unique_ptr<TorrentManager> torrents_;
    std::unique_ptr<CommandRunner> runner_;
    std::unique_ptr<CommandRunner> hotspotRunner_;
    std::unique_ptr<HotspotManager> hotspot_;
    std::unique_ptr<NetConfig> netcfg_;
    std::unique_ptr<Adapter> adapter_;
    std::unique_ptr<DriverStateFile> driverState_;
    std::unique_ptr<ServiceControl> serviceControl_;
    std::unique_ptr<AdminActions> admin_;
    // An administrative step the page gave up waiting for ends before what
    // it uses goes.
    TaskGroup adminTasks_;
    std::unique_ptr<HttpServer> httpSrv_;
    std::once_flag shutdownOnce_;
    std::stop_source stopping_;  // ends a wait for the UI port
    std::jthread autoSwitch_;    // last: stopped before what they use goes
    std::jthread usage_;
    std::jthread hotspotLoop_;
    std::jthread serving_;
};

// How often the hotspot's automatic rule looks at the links.
inline constexpr std::chrono::seconds kHotspotInterval{5};

// How often the profile windows are checked.
inline constexpr std::chrono::seconds kAutoSwitchInterval{30};
// How often relayed bytes are charged to usage: a cap holds within about
// this much traffic, and profiles.json is written at most this often for it.
inline constexpr std::chrono::seconds kUsageInterval{1};

// Binds `server` on `bind`. In service mode an address in use (the desktop
// instance still holds it) is retried every interval without limit, with a
// notice at most every noticeInterval, until `stop` is requested.
[[nodiscard]] Result<void> listenWithRetry(HttpServer& server, const std::string& bind,
                                           bool serviceMode, ServiceLog& log,
                                           const BindRetry& retry, std::stop_token stop = {});

[[nodiscard]] bool isAddrInUse(const Error& error);
[[nodiscard]] std::string bindFailLine(const std::string& bind, const Error& error);

// Whether a Veltrano back end answers at `url` (GET url + "/api/links"
// within 2 s, status 200, a "links" key in the first 64 KiB).
[[nodiscard]] bool backendUp(const std::string& url);

}  // namespace veltrano
