/*
 * Assembles and runs the program. App::setup loads state, starts background loops, builds every
 * subsystem and its HTTP routes into one RouteTable, and binds the server; serve or
 * serveInBackground then runs it, and shutdown tears it down. Subsystems reach each other through
 * closures over this, so the order in setup matters. The flow registry and store come first, the
 * health monitor before anything that asks for links, the adapter's command runner before the
 * system routes, and the page route last. Background jthreads and the health ticker run alongside
 * the server and share the store, registry and discovery.
 */
#include "app/app.h"

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "adapter/tap_install.h"
#include "app/access.h"
#include "app/api.h"
#include "app/api_access.h"
#include "app/cli.h"
#include "app/extension_serve.h"
#include "app/version.h"
#include "common/console.h"
#include "common/files.h"
#include "common/format.h"
#include "common/http_client.h"
#include "common/ipv4.h"
#include "common/json.h"
#include "common/random_bytes.h"
#include "common/stop_sleep.h"
#include "common/sys.h"
#include "hotspot/hotspot_platform.h"
#include "links/pick_links.h"
#include "system/elevate.h"
#include "system/service.h"

namespace veltrano {
bool isAddrInUse(const Error& error) { return error.kind() == ErrorKind::inUse; }

// The errno part appears only when the error carries one; without it, addrInUse is printed as
// false without being checked.
std::string bindFailLine(const std::string& bind, const Error& error) {
    if (const auto n = error.sysErrno()) {
        return fmt::format("bind failed on {}: {} (errno {}, addrInUse={})", bind, error.message(),
                           *n, isAddrInUse(error));
    }
    return fmt::format("bind failed on {}: {} (no errno, addrInUse=false)", bind, error.message());
}

// Binds the UI. In service mode it keeps retrying while another process holds the port, since a
// service started while the app window runs would otherwise fail outright.
Result<void> listenWithRetry(HttpServer& server, const std::string& bind, bool serviceMode,
                             ServiceLog& log, const BindRetry& retry, std::stop_token stop) {
    auto bound = server.bind(bind);
    if (bound) return {};
    log.log(bindFailLine(bind, bound.error()));
    // Outside service mode, or for any error other than address-in-use, the first failure is final
    // and is returned as it is.
    if (!serviceMode || !isAddrInUse(bound.error())) return bound;

    consoleLine(
        fmt::format("Veltrano service: port {} is in use (the app window is probably still "
                    "running) — waiting for it to free up",
                    bind));
    log.log("port " + bind +
            " is in use (the app window is probably still running) — waiting for it to free up");
    // The service is up and will serve once the window lets go of the port:
    // a start that waited for the port would time out while the window
    // that asked for it stays open.
    notifyServiceManager("READY=1\nSTATUS=waiting for port " + bind +
                         " (the app window is still running)");
    auto lastNotice = std::chrono::steady_clock::now();
    // Retries until the port is bound, a different error appears, or a stop arrives during a
    // sleep. Notices are repeated at most once per noticeInterval.
    while (true) {
        // A stop during the wait fails with its own message; setup passes stopping_'s token, so
        // shutdown can end a service still waiting.
        if (!sleepUnlessStopped(stop, retry.interval))
            return fail("stopped while waiting for port " + bind);
        bound = server.bind(bind);
        if (bound) break;
        if (!isAddrInUse(bound.error())) {
            log.log(bindFailLine(bind, bound.error()));
            return bound;
        }
        if (std::chrono::steady_clock::now() - lastNotice >= retry.noticeInterval) {
            consoleLine(fmt::format(
                "Veltrano service: still waiting for port {} (the app window is still running)",
                bind));
            log.log("still waiting for port " + bind + " (the app window is still running)");
            lastNotice = std::chrono::steady_clock::now();
        }
    }
    consoleLine(fmt::format("Veltrano service: port {} is free now, bound", bind));
    log.log("port " + bind + " is free now, bound");
    return {};
}

// Tells whether a Veltrano back end answers at url, by asking it for its links.
bool backendUp(const std::string& url) {
    // The two-second timeout and the 64 KiB body cap bound how long and how much a listener on the
    // port can hold the caller.
    auto answer =
        httpGet(url + "/api/links", {.timeout = std::chrono::seconds(2), .maxBody = 65536});
    if (!answer || answer->status != 200) return false;
    // Another program on the port may answer 200 too; ours answers with its
    // link list (null while it has seen none).
    const auto body = parseJson(answer->body);
    return body && body->is_object() && body->contains("links");
}

// No Wintun driver exists on Linux, and the Windows probe joins with the
// driver management: until then only the adapter's name marks it.
App::App(AppEnv env) : env_(env), discovery_(env.interfaces, [] { return false; }) {}

// The destructor runs the same shutdown, so an App that was never stopped explicitly still takes
// its server and adapter down in order.
App::~App() { shutdown(); }

// Unset variables are passed as empty strings, and startingUser decides from the two which user,
// if any, started the program.
std::optional<std::uint32_t> startedThroughSudo() {
    const char* sudo = std::getenv("SUDO_UID");
    const char* pkexec = std::getenv("PKEXEC_UID");
    return startingUser(sudo ? sudo : "", pkexec ? pkexec : "");
}

namespace {

// The address a browser on this machine opens for a bind address.
std::string localUrl(const std::string& bind) {
    auto hp = splitHostPort(bind);
    if (!hp) return "http://" + bind;
    std::string host = hp->first;
    if (host == "0.0.0.0" || host == "::") host = "127.0.0.1";
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return fmt::format("http://{}:{}", host, hp->second);
}

}  // namespace

Result<void> App::setup(int port, const std::string& addr) {
    ServiceLog& log = env_.serviceLog;

    // Beyond this machine nobody's socket can be traced to a user, so only
    // a secret tells the owner from the rest of the network.
    bind_ = bindAddress(port, addr);
    // Checked before anything is created or loaded, so a refused configuration starts no thread
    // and writes no file.
    if (bindsBeyondLoopback(bind_) && env_.secret.empty()) {
        const std::string why =
            "Veltrano would listen on " + bind_ +
            ", beyond this machine, where it needs a secret that every client must send: give "
            "one with -secret-file PATH (a file of at least 16 characters that only root can "
            "read), or leave -addr out to listen on this machine alone";
        log.log(why);
        return fail(ErrorKind::denied, why);
    }

    // An existing registry is kept; only its resolver is set again.
    if (!flowReg_) flowReg_ = std::make_unique<FlowRegistry>();
    if (env_.procResolver) flowReg_->setResolver(env_.procResolver());
    log.log("flow registry ready");

    auto exe = env_.executablePath();
    if (!exe) {
        log.log("could not find this program's own path: " + exe.error().message());
        return fail(exe.error());
    }
    // A service keeps its state where its unit says it works: beside the
    // program, or in /var/lib/veltrano for a program installed under /usr.
    const std::filesystem::path exeDir =
        serviceMode_ ? serviceStateDirectory(*exe) : exe->parent_path();
    // In service mode the working directory moves to the state directory, so relative paths such
    // as the downloads folder below land there. A failed change is only logged.
    if (serviceMode_) {
        if (auto r = changeDirectory(exeDir); !r) log.log(r.error().message());
    }
    if (auto wd = workingDirectory()) {
        log.log("exe: " + exe->string() + "; working dir: " + wd->string());
    } else {
        log.log("exe: " + exe->string());
    }

    const auto profilesPath = locateStateFile("profiles.json", exeDir);
    const auto adapterStatePath = locateStateFile("adapter.json", exeDir);
    // A save cut short (a kill, a power cut) leaves its temporary beside the
    // file, and nothing else would ever remove it.
    for (const auto& path : {profilesPath, adapterStatePath}) {
        if (const int n = removeStaleTemporaries(path); n > 0) {
            log.log(fmt::format("removed {} unfinished save(s) of {}", n, path.string()));
        }
    }
    // The hooks give the store modeFlags_ and a way to set the registry's rate interval, which is
    // why the registry must exist before the store loads.
    StoreHooks hooks;
    hooks.modeFlags = &modeFlags_;
    hooks.setRateInterval = [reg = flowReg_.get()](int ms) { reg->setRateInterval(ms); };
    hooks.warn = [](const std::string& line) { consoleLine(line); };
    auto store = loadStore(profilesPath, env_.secrets, std::move(hooks));
    if (!store) {
        log.log("profiles failed to load from " + profilesPath.string() + ": " +
                store.error().message());
        return fail(Error::wrap("profiles: ", store.error()));
    }
    store_ = std::move(*store);
    log.log("profiles loaded from " + profilesPath.string() +
            " (current: " + store_->currentProfile().name + ")");

    // A token that cannot be made stops setup, whereas a failure to write it to its file below is
    // only reported.
    auto token = randomHex(32);
    if (!token) return fail(Error::wrap("could not make the access token: ", token.error()));
    token_ = std::move(*token);
    // A new token each start: one of a former start lets nobody in.
    const auto tokenPath = profilesPath.parent_path() / kTokenFileName;
    // Written atomically and as a private file beside the profiles. In service mode, the startup
    // line points other users to this file.
    if (auto r = writePrivateFileAtomic(tokenPath, token_ + "\n"); !r) {
        consoleLine("could not keep the access token: " + r.error().message());
    }

    std::error_code ec;
    // create_directories does not fail on an existing folder. A failure to set the folder's mode
    // is cleared, so only a folder that cannot be created fails setup.
    std::filesystem::create_directories("downloads", ec);
    if (!ec) {
        std::filesystem::permissions("downloads", std::filesystem::perms(0755),
                                     std::filesystem::perm_options::replace, ec);
        ec.clear();
    }
    if (ec) {
        const Error err =
            Error::withErrno("could not create the downloads folder: " + ec.message(), ec.value());
        log.log("could not create downloads dir: " + err.message());
        return fail(err);
    }
    // Downloads are saved as their caller; the user who started the program
    // through sudo is its owner and saves into the default folder too.
    if (auto owner = env_.startedBy ? env_.startedBy() : std::nullopt) {
        if (auto r = handFolderTo("downloads", *owner); !r)
            consoleLine("downloads folder: " + r.error().message());
    }
    log.log("downloads dir ready");
    // Stale temporaries of the preferences file are cleared before it loads, as was done for the
    // profiles.
    const auto appPrefsPath = locateStateFile("app_prefs.json", exeDir);
    if (const int n = removeStaleTemporaries(appPrefsPath); n > 0) {
        log.log(fmt::format("removed {} unfinished save(s) of {}", n, appPrefsPath.string()));
    }
    appPrefs_ = AppPrefs::load(appPrefsPath);
    log.log("app preferences loaded from " + appPrefsPath.string());
    const std::string probeUrl = probeURL();
    consoleLine("profiles file: " + mustAbs(profilesPath).string());
    consoleLine("adapter state file: " + mustAbs(adapterStatePath).string());
    consoleLine("downloads folder: " + mustAbs(store_->downloadDir()).string());
    consoleLine("link health probe: " + probeUrl + " (VELTRANO_PROBE_URL sets another)");

    // The store's saved modes are copied into the shared flags that the adapter later receives
    // through deps.modes.
    const Modes modes = store_->modes();
    modeFlags_.fastestLink = modes.fastestLink;
    modeFlags_.forceStable = modes.forceStable;
    modeFlags_.balancing = modes.balance;
    modeFlags_.persistence = modes.balancePersistence;
    log.log("relay modes applied (fastestLink, forceStable, balance, balancePersistence)");
    // The store only hands out valid refresh settings, and the registry
    // clamps whatever it is given.
    flowReg_->setRateInterval(store_->refreshMs());

    // Both loops start before the routes exist. They touch only the store, the registry and the
    // clock, all of which are ready by now.
    autoSwitch_ = std::jthread([this](std::stop_token stop) { autoSwitchLoop(stop); });
    usage_ = std::jthread([this](std::stop_token stop) { usageLoop(stop); });

    RouteTable routes;
    // Its callbacks reach store_ and adapter_ through this at call time. adapter_ is still null
    // here, which adapterRunning checks for.
    health_ = std::make_unique<LinkHealth>(LinkHealth::Deps{
        .discovery = discovery_,
        .currentProfile = [this] { return store_->currentProfile(); },
        .healthCheckFn =
            [probe = env_.probe(probeUrl)](std::vector<Link> links) {
                return healthCheck(std::move(links), probe, false);
            },
        .adapterRunning = [this] { return adapter_ && adapter_->isRunning(); },
        .wintunRunning = [] { return false; },
    });
    addSettingsRoutes(
        routes, ApiContext{
                    .store = *store_,
                    .exePath = *exe,
                    .isAdmin = [] { return isAdmin(); },
                    .resetLinkBytes = [reg = flowReg_.get()](
                                          const std::string& name) { reg->resetLinkBytes(name); },
                    .listLinks =
                        [this](const Profile& p) {
                            // listLinks lays cached health over a fresh enumeration, while
                            // refreshLinks asks the health monitor for a new pass.
                            return health_->applyCachedHealth(discovery_.enumerateLinks(p));
                        },
                    .linksError = [this] { return discovery_.listError(); },
                    .refreshLinks = [this] { return health_->refreshHealthNow(); },
                });

    // Needs health_ and store_, which the hotspot loop uses on every tick.
    setupHotspot(routes, profilesPath);

    // The queue file's stale temporaries are cleared in the same way before the downloader reads
    // it.
    const auto queuePath = profilesPath.parent_path() / kDownloadQueueFileName;
    if (const int n = removeStaleTemporaries(queuePath); n > 0)
        log.log(fmt::format("removed {} unfinished save(s) of {}", n, queuePath.string()));
    downloads_ = std::make_unique<Downloader>(DownloadDeps{
        .eligibleLinks = [this] { return pickLinks(*store_, discovery_, *health_, true); },
        // On Linux a link's name is its device, which the connection is bound to.
        // Its bytes show on the link's card; the downloader charges usage
        // itself, per transfer.
        .clientFor =
            [reg = flowReg_.get()](const Link& link) {
                // The link's counters are looked up once per client and captured, so each transfer
                // adds to them without finding the link again.
                auto client = clientForLink(link.ip, link.name);
                client->setTrafficSink(
                    [reg, counters = reg->linkCounters(link.name)](int64_t up, int64_t down) {
                        reg->addLinkBytes(*counters, up, down, Billing::byOwner);
                    });
                return client;
            },
        .addUsage = [this](const std::string& name,
                           uint64_t bytes) { store_->addUsage(name, bytes); },
        .downloadDir = [this] { return store_->downloadDir(); },
        .linkFlowing = [this](const std::string& name) { health_->noteFlowing(name); },
        .jobFile = profilesPath.parent_path() / kDownloadJobFileName,
        .queueFile = queuePath,
        .warn =
            [&log](const std::string& line) {
                consoleLine(line);
                log.log(line);
            },
    });
    // A job cut off by the last exit comes back paused, and its URL is printed so the user knows
    // what to resume.
    if (downloads_->restoreInterrupted()) {
        const Json s = downloads_->status();
        consoleLine("download " + s.value("url", "") +
                    " was interrupted by the program's end; it is paused, Resume goes on");
    }
    // Behind the job brought back, if any: the queue goes on once it ends.
    downloads_->restoreQueue();
    addDownloadRoutes(routes, *downloads_, *store_);
    setupTorrents(routes, exeDir);
    // The test page opens only when setupAdapter started the adapter here and the program is not
    // running as a service.
    if (setupAdapter(routes, adapterStatePath) && !serviceMode_) maybeOpenTestPage();
    // Must come after setupAdapter, whose command runner the service control and driver install
    // use.
    setupSystem(routes);
    // Diagnostics get the adapter pointer now, and the service state through admin_, which
    // setupSystem has just made.
    addDiagRoutes(routes, DiagLogSources{
                              .adapter = adapter_.get(),
                              .links = [this]() -> std::optional<std::vector<Link>> {
                                  if (!store_) return std::nullopt;
                                  return health_->applyCachedHealth(
                                      discovery_.enumerateLinks(store_->currentProfile()));
                              },
                              .linksError = [this] { return discovery_.listError(); },
                              .serviceStatus = [this]() -> Result<ServiceState> {
                                  auto s = admin_->serviceStatus();
                                  if (!s) return fail(s.error());
                                  if (!s->installed) return ServiceState::notInstalled;
                                  return s->running ? ServiceState::running : ServiceState::stopped;
                              },
                              .clock = env_.clock,
                          });
    addExtensionRoutes(routes, [] { return detectBrowsers(); });
    addAppRoutes(routes,
                 AppsContext{.flows = *flowReg_, .prefs = *appPrefs_, .currentLinks = [this] {
                                 return discovery_.enumerateLinks(store_->currentProfile());
                             }});

    if (bindsBeyondLoopback(bind_)) {
        consoleLine("the UI listens on " + bind_ +
                    " — a client elsewhere must send the secret of -secret-file");
    }
    // Added last, so the page's section list sees every optional route added above.
    addPageRoute(routes);
    routes.setAllowedHosts(allowedHostsFor(bind_));
    routes.setExtensionId(std::string(kExtensionId));
    // ApiAccess gets the token, the secret, the user who started the program and this process's
    // user, and the gate runs its check on every request head.
    auto access = std::make_shared<ApiAccess>(
        AccessConfig{.token = token_,
                     .secret = env_.secret,
                     .startedBy = env_.startedBy ? env_.startedBy() : std::nullopt,
                     .ownUser = processUserId(),
                     .accessGroupId = {}},
        env_.peerUsers());
    routes.setGate([access](HttpRequest& head) { return access->check(head); });
    // The host list, extension id and gate are all set before the table moves into the server.
    httpSrv_ = std::make_unique<HttpServer>(std::move(routes));
    log.log("binding UI on " + bind_);
    if (auto r = listenWithRetry(*httpSrv_, bind_, serviceMode_, log, env_.bindRetry,
                                 stopping_.get_token());
        !r) {
        log.log("could not bind UI on " + bind_ + ": " + r.error().message());
        return fail(Error::wrap("could not start the UI on " + bind_ + ": ", r.error(),
                                " (is another Veltrano already running?)"));
    }
    log.log("UI bound on " + bind_);
    // The service's console is the system journal, which more users may
    // read than root: there the token stays in its file.
    const std::string tokenUrl = localUrl(bind_) + "/?token=" + token_;
    if (serviceMode_) {
        consoleLine("another user of this PC opens Veltrano at " + localUrl(bind_) +
                    "/?token= followed by the token in " + mustAbs(tokenPath).string() +
                    " (readable by root alone)");
    } else {
        consoleLine("another user of this PC (or a browser that runs as one) opens Veltrano at " +
                    tokenUrl);
    }
    // The ticker starts only after the server is bound, so a failed bind leaves no ticker running.
    health_->startHealthTicker();
    log.log("health ticker started — setup complete, serving");
    return {};
}

Result<void> App::serve() {
    // Fails when setup did not get as far as creating the server.
    if (!httpSrv_) return fail("the UI server was not set up");
    return httpSrv_->serve();
}

void App::serveInBackground() {
    serving_ = std::jthread([this] { (void)serve(); });
}

void App::shutdown() {
    // Requested outside call_once, so every call still signals stop, even though the tear-down
    // below runs only once.
    stopping_.request_stop();
    // call_once lets an explicit shutdown and the destructor share one tear-down.
    std::call_once(shutdownOnce_, [this] {
        // The ticker asks the adapter and the store; it ends before them.
        if (health_) health_->stopHealthTicker();
        // The server's handlers use everything else: it returns only once
        // none of them runs any more, so nothing is stopped or destroyed
        // under a request in flight.
        bool uiClosed = false;
        // uiClosed stays false when the server is absent or its shutdown fails, and the closing
        // line then leaves the UI out.
        if (httpSrv_) {
            if (auto r = httpSrv_->shutdown(std::chrono::seconds(5)); !r) {
                consoleLine("shutdown: " + r.error().message());
            } else {
                uiClosed = true;
            }
        }
        // Read before stop, so the line can say whether there was anything to remove.
        const bool adapterWasOn = adapter_ && adapter_->isRunning();
        if (adapter_) adapter_->stop();
        // What the user's machine no longer has, so that nobody has to wonder
        // whether the network is as it was before.
        const std::string adapterLine =
            adapterWasOn ? "the adapter is off: its routes, its policy, firewall and capture rules "
                           "and its address are removed, and its device is closed"
                         : "the adapter was off: nothing of it to remove";
        const std::string line = "Veltrano stopped — " + adapterLine +
                                 (uiClosed ? "; the UI at http://" + bind_ + " is closed" : "");
        env_.serviceLog.log(line);
        consoleLine(line);
    });
}

void App::maybeOpenTestPage() {
    // exchange makes the first caller the only one that opens the page.
    if (testPageOpened_.exchange(true)) return;
    if (auto r = env_.openBrowserFunc(kTestPageUrl); !r) {
        // Without a display nobody expects a page: only the service log hears of it.
        if (r.error().kind() == ErrorKind::unavailable) {
            env_.serviceLog.log("test page not opened: " + r.error().message());
            return;
        }
        consoleLine("could not open the test page: " + r.error().message());
    } else {
        consoleLine(std::string("test page opened: ") + kTestPageUrl);
    }
}

// Creates the adapter over the shared registry, mode flags and health monitor, and adds its
// routes. It then restores or auto-starts the adapter, returning true only when a start succeeded
// here.
bool App::setupAdapter(RouteTable& routes, const std::filesystem::path& statePath) {
    ServiceLog& log = env_.serviceLog;
    // runner_ is created here and reused by setupSystem, so this function must run first.
    runner_ = env_.commandRunner();
    netcfg_ = env_.netConfig(*runner_);
    AdapterDeps deps;
    deps.registry = flowReg_.get();
    deps.modes = &modeFlags_;
    deps.net = netcfg_.get();
    deps.links = [this] {
        return health_->applyCachedHealth(discovery_.enumerateLinks(store_->currentProfile()));
    };
    deps.healthReady = [this] { return health_->healthReady(); };
    deps.healthPasses = [this] { return health_->passes(); };
    deps.waitHealthReady = [this](std::stop_token stop, std::chrono::milliseconds d) {
        (void)health_->waitReady(std::move(stop), d);
    };
    deps.healthCheckedAt = [this] { return health_->healthCheckedAt(); };
    deps.tapInfo = [this] { return discovery_.tapAdapterInfo(); };
    deps.log = [&log](const std::string& line) { log.log(line); };
    deps.console = [](const std::string& line) { consoleLine(line); };
    deps.statePath = statePath;
    deps.clock = env_.clock;
    adapter_ = std::make_unique<Adapter>(env_.adapterPlatform(std::move(deps)));
    // The device-removal route calls removeAdapterDevice, which refuses a device still held by
    // another instance.
    addAdapterRoutes(routes, adapter_.get(), [this] { return removeAdapterDevice(); });
    log.log("adapter created");

    // Logs the outcome of a start at set-up: `failed` + the error, or `started`.
    auto startAdapter = [&](const std::string& failed, const std::string& started) {
        if (auto r = adapter_->start(); !r) {
            log.log(failed + r.error().message());
            consoleLine(failed + r.error().message());
            return false;
        }
        log.log(started);
        consoleLine(started);
        return true;
    };
    // A state saved as on is restored even in service mode.
    if (adapter_->loadState()) {
        log.log("adapter was left ON — starting it");
        return startAdapter("adapter did not start (was left on): ",
                            "adapter restored (was left on)");
    }
    // A service never switches the adapter on by itself, and an adapter already running needs no
    // start.
    if (serviceMode_ || adapter_->isRunning()) {
        log.log("adapter was left OFF");
        return false;
    }
    log.log(fmt::format("Adapter auto-on at startup ({})", kVersion));
    return startAdapter("adapter auto-on failed: ", fmt::format("adapter auto-on ({})", kVersion));
}

Result<void> App::removeAdapterDevice() {
    const std::string name(kAdapterName);
    // Three failures are possible: no device (notFound), a device held by another running
    // instance, or a device still present after clean-up (both inUse).
    if (!env_.adapterExists(name)) return fail(ErrorKind::notFound, "no adapter named " + name);
    // Our own adapter is stopped by now: a device still held is another
    // instance's, running, and removing its configuration would cut it off.
    if (const auto owner = env_.adapterOwner ? env_.adapterOwner(name) : std::nullopt) {
        return fail(ErrorKind::inUse,
                    fmt::format("the adapter {} belongs to another running Veltrano "
                                "(process {}): stop or remove it there",
                                name, *owner));
    }
    // cleanup's text summary is kept as the message of the in-use error below.
    auto done = netcfg_->cleanup(name);
    if (!done) return fail(done.error());
    // The clean-up reports a device it could not delete in its summary
    // alone: the device still being there is what says the removal failed.
    if (env_.adapterExists(name)) return fail(ErrorKind::inUse, *done);
    return {};
}

// Builds the admin actions over service control, driver state and the adapter, and exposes them
// through addSystemRoutes. stopAdapter and runElevated close over this.
void App::setupSystem(RouteTable& routes) {
    auto exe = env_.executablePath();
    driverState_ = std::make_unique<DriverStateFile>(DriverStateFile::locate(exe));
    serviceControl_ = env_.serviceControl(*runner_);
    admin_ = std::make_unique<AdminActions>(AdminDeps{
        .service = *serviceControl_,
        .driverState = *driverState_,
        .executablePath = env_.executablePath,
        .installDriver = [this] { return env_.installDriver(*runner_); },
        .removeDevice = [this] { return removeAdapterDevice(); },
        .driverVersion = env_.driverVersion,
        .driverPresent = env_.driverPresent,
        .progress = writeProgress,
    });
    addSystemRoutes(routes,
                    SystemApiContext{
                        .actions = *admin_,
                        .isAdmin = env_.isAdmin,
                        .stopAdapter =
                            [this] {
                                // stopAdapter stops only a running adapter, and then saves its
                                // state as off, ahead of a driver uninstall.
                                if (adapter_ && adapter_->isRunning()) {
                                    adapter_->stop();
                                    (void)adapter_->saveState(false);
                                }
                            },
                        .adapterRunning = [this] { return adapter_ && adapter_->isRunning(); },
                        .runElevated = [this](const std::string& action) -> Result<std::string> {
                            // The path is looked up on each elevation rather than kept from setup.
                            auto self = env_.executablePath();
                            if (!self)
                                return fail(Error::wrap("could not find this program's own path: ",
                                                        self.error()));
                            return env_.elevate(action, *runner_, *self);
                        },
                        .readServiceLog = [this] { return env_.serviceLog.read(); },
                        .tasks = adminTasks_,
                        .inProcessTimeout = env_.adminTimeout,
                        .driverFilesEmbedded = tapDriverFilesEmbedded(),
                    });
}

// Moves the bytes the registry holds unbilled into the store's usage, skipping entries whose name
// is empty or an IPv4 address.
void App::chargeRelayedUsage() {
    const auto pending = flowReg_->unbilled();
    if (pending.empty()) return;
    std::map<std::string, uint64_t> bytes;
    for (const auto& [name, n] : pending) {
        // Bytes of the adapter's stand-in for a vanished link carry its
        // address, not a link's name: no link's usage.
        if (!name.empty() && !IPv4::parse(name)) bytes[name] = static_cast<uint64_t>(n);
    }
    // Charged before they leave the registry, so that nobody who looks
    // finds them in neither.
    store_->addUsage(bytes);
    flowReg_->settleUnbilled(pending);
}

// Wakes every kUsageInterval to charge, until a stop cuts the sleep short.
void App::usageLoop(std::stop_token stop) {
    while (sleepUnlessStopped(stop, kUsageInterval)) chargeRelayedUsage();
    chargeRelayedUsage();  // what the last second carried
}

// Gives the hotspot its own command runner and a platform helper rooted at the profiles folder.
void App::setupHotspot(RouteTable& routes, const std::filesystem::path& profilesPath) {
    hotspotRunner_ = env_.commandRunner();
    PlatformHotspot platform =
        makePlatformHotspot(*hotspotRunner_, mustAbs(profilesPath).parent_path());
    // An unsupported platform is only reported: the manager is still created and its routes added,
    // carrying the reason in its support.
    if (!platform.support.supported) consoleLine("hotspot: " + platform.support.reason);
    hotspot_ = std::make_unique<HotspotManager>(std::move(platform.support), store_->hotspot(),
                                                std::move(platform.ops));
    hotspot_->prefill();
    serviceLog().log("hotspot manager ready");
    addHotspotRoutes(routes, hotspot_.get(), *store_);
    // Every kHotspotInterval, the manager gets the current profile's links with cached health laid
    // over them.
    hotspotLoop_ = std::jthread([this](std::stop_token stop) {
        while (sleepUnlessStopped(stop, kHotspotInterval)) {
            hotspot_->tick(
                health_->applyCachedHealth(discovery_.enumerateLinks(store_->currentProfile())));
        }
    });
}

void App::autoSwitchLoop(std::stop_token stop) {
    while (sleepUnlessStopped(stop, kAutoSwitchInterval)) {
        // The store decides on and performs any switch using the injected clock; this loop only
        // reports one.
        const AutoSwitch s = store_->autoSwitch(env_.clock());
        if (s.switched) {
            consoleLine(
                fmt::format("profile auto-switch: {} -> {} (time window)", s.oldName, s.newName));
        }
    }
}

}  // namespace veltrano
