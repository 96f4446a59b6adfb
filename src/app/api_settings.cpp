/*
 * Registers the main page and the settings API: links with their health and usage, relay modes and
 * refresh interval, profiles, and the program's version. Each API handler is a plain function
 * taking the shared ApiContext. kSettingsRoutes pairs each handler with its path, body limit and
 * route flags, and addSettingsRoutes copies the context into one closure per entry. The page route
 * is built from whichever optional back ends the route table already holds, so it has to be added
 * after them.
 */
#include <algorithm>
#include <optional>
#include <string>

#include "app/api.h"
#include "app/assets.h"
#include "app/version.h"
#include "common/format.h"
#include "common/json.h"
#include "common/timefmt.h"

namespace veltrano {
namespace {

// `sections` names the optional parts of the page this build serves; the
// page reads them from its root element.
void serveUI(const std::string& sections, const HttpRequest& req, HttpResponse& res) {
    // Only the root path gets the page; any other path this handler receives answers 404.
    if (req.path != "/") {
        writeError(res, 404, "404 page not found");
        return;
    }
    std::string page(asset("ui.html"));
    const std::string from = "Veltrano — full build";
    const std::string to = "Veltrano " + std::string(kVersion) + " — full build";
    // Each occurrence of the title is stamped with kVersion. The search resumes past the inserted
    // text, so the replacement is never scanned again.
    for (size_t at = page.find(from); at != std::string::npos;
         at = page.find(from, at + to.size())) {
        page.replace(at, from.size(), to);
    }
    const std::string marker = "data-sections=\"\"";
    // Only the first empty data-sections attribute is filled; with no marker, the page goes out
    // without the section list.
    if (const size_t at = page.find(marker); at != std::string::npos) {
        page.replace(at, marker.size(), "data-sections=\"" + sections + "\"");
    }
    res.status = 200;
    res.setHeader("Content-Type", "text/html; charset=utf-8");
    res.body = std::move(page);
}

// The links of the current profile and its window, with the tether line
// when one is given.
Json linksAnswer(const ApiContext& ctx, const Profile& p, const std::vector<Link>& links,
                 std::optional<std::string> tether) {
    std::vector<std::pair<std::string, Json>> entries = {
        {"links", linksJson(links)},
        {"profile", p.name},
        {"inWindow", p.inWindow(Clock::now())},
        {"windowFrom", p.windowFrom},
        {"windowTo", p.windowTo},
    };
    // apiLinks passes a tether line and the refresh route passes nullopt, so only the plain list
    // answer carries one.
    if (tether) entries.emplace_back("tether", *tether);
    // An empty list the OS would not give says why, not just null.
    if (links.empty() && ctx.linksError) {
        // The error text is asked for only when the list is empty, and an empty text adds no
        // field.
        if (std::string why = ctx.linksError(); !why.empty())
            entries.emplace_back("linksError", std::move(why));
    }
    return table(std::move(entries));
}

Json modesAnswer(const Store& store, int refreshMs, bool withOk) {
    const Modes m = store.modes();
    std::vector<std::pair<std::string, Json>> entries = {
        {"fastestLink", m.fastestLink}, {"forceStable", m.forceStable},
        {"balance", m.balance},         {"balancePersistence", m.balancePersistence},
        {"refreshMs", refreshMs},
    };
    if (withOk) entries.emplace_back("ok", true);
    return table(std::move(entries));
}

void apiLinks(const ApiContext& ctx, const HttpRequest&, HttpResponse& res) {
    const Profile p = ctx.store.currentProfile();
    // Without a listLinks callback the answer is an empty list, to which linksAnswer may add
    // linksError.
    const std::vector<Link> links = ctx.listLinks ? ctx.listLinks(p) : std::vector<Link>{};
    std::string tether = formatTetherLine(links);
    // The formatter's line may end in a newline, which the JSON value drops.
    if (tether.ends_with('\n')) tether.pop_back();
    writeJSON(res, linksAnswer(ctx, p, links, tether));
}

void apiLinksRefresh(const ApiContext& ctx, const HttpRequest&, HttpResponse& res) {
    // Refreshing returns the list from a new probe pass, and no tether line is sent with it.
    const std::vector<Link> links = ctx.refreshLinks ? ctx.refreshLinks() : std::vector<Link>{};
    writeJSON(res, linksAnswer(ctx, ctx.store.currentProfile(), links, std::nullopt));
}

// Out-of-range numbers are clamped instead of refused: a priority of 0 becomes 1, a capMB of -5
// becomes 0, and a weight of 150 becomes 100.
void apiLinksSave(const ApiContext& ctx, const HttpRequest& req, HttpResponse& res) {
    std::string name;
    bool enabled = false;
    int64_t priority = 0, capMB = 0, weight = 0;
    BodyReader body(req.body);
    body.get("name", name).get("enabled", enabled).get("priority", priority);
    body.get("capMB", capMB).get("weight", weight);
    if (!body.ok()) {
        writeError(res, 400, "bad request: " + *body.error());
        return;
    }
    // Relayed bytes are charged every second: the usage is read and kept
    // under the store's lock, so none charged meanwhile is written over.
    ctx.store.setLinkKeepingUsage(name, {.enabled = enabled,
                                         .priority = std::max<int64_t>(priority, 1),
                                         .capMB = std::max<int64_t>(capMB, 0),
                                         .usedMB = 0,
                                         .weight = std::clamp<int64_t>(weight, 0, 100)});
    writeJSON(res, table({{"ok", true}}));
}

void apiResetUsage(const ApiContext& ctx, const HttpRequest&, HttpResponse& res) {
    ctx.store.resetUsage();
    // Store and registry are both reset, so stored usage and the registry's per-link byte counts
    // restart together.
    if (ctx.resetLinkBytes) ctx.resetLinkBytes("");
    writeJSON(res, table({{"ok", true}}));
}

void apiResetUsageOne(const ApiContext& ctx, const HttpRequest& req, HttpResponse& res) {
    std::string name;
    bool all = false;
    BodyReader body(req.body);
    body.get("name", name).get("all", all);
    if (!body.ok()) {
        writeError(res, 400, "bad request: " + *body.error());
        return;
    }
    // With all set, the name is ignored, and the same empty target goes to both the store and the
    // registry, as in apiResetUsage.
    const std::string target = all ? std::string() : name;
    ctx.store.resetLinkUsage(target);
    if (ctx.resetLinkBytes) ctx.resetLinkBytes(target);
    writeJSON(res, table({{"ok", true}}));
}

void apiMode(const ApiContext& ctx, const HttpRequest& req, HttpResponse& res) {
    // GET only reads; any other method updates. Each field is optional, so the store receives
    // nullopt for every field the body leaves out.
    if (req.method == "GET") {
        writeJSON(res, modesAnswer(ctx.store, ctx.store.refreshMs(), false));
        return;
    }
    std::optional<bool> fastest, forceStable, balance, persistence;
    std::optional<int64_t> refresh;
    BodyReader body(req.body);
    body.get("fastestLink", fastest).get("forceStable", forceStable).get("balance", balance);
    body.get("balancePersistence", persistence);
    body.get("refreshMs", refresh);
    if (!body.ok()) {
        writeError(res, 400, "bad request: " + *body.error());
        return;
    }
    ctx.store.setModes(fastest, forceStable, balance, persistence);
    // The stored interval is answered unless a new one was asked for. In that case the value
    // setRefresh returns is answered, not the one requested.
    int effective = ctx.store.refreshMs();
    if (refresh) {
        // Anything outside int's range is no valid interval either way.
        const bool fits = *refresh >= INT32_MIN && *refresh <= INT32_MAX;
        // Example: 5000000000 does not fit an int and is passed as 0, so the store decides on an
        // out-of-range request just as it would on 0.
        effective = ctx.store.setRefresh(fits ? static_cast<int>(*refresh) : 0);
    }
    writeJSON(res, modesAnswer(ctx.store, effective, true));
}

void apiProfiles(const ApiContext& ctx, const HttpRequest&, HttpResponse& res) {
    const ProfileList list = ctx.store.profileList();
    writeJSON(res, table({
                       {"current", list.current},
                       {"profiles", list.names},
                       {"autoSwitch", list.lastAutoSwitch},
                       {"autoSwitchAt", list.autoSwitchAt},
                   }));
}

void apiProfilesSwitch(const ApiContext& ctx, const HttpRequest& req, HttpResponse& res) {
    std::string name;
    BodyReader body(req.body);
    body.get("name", name);
    if (!body.ok()) {
        writeError(res, 400, "bad request");
        return;
    }
    // A false from switchTo is reported as an unknown profile. The name is used as sent, without
    // trimming.
    if (!ctx.store.switchTo(name)) {
        writeError(res, 404, "no such profile");
        return;
    }
    writeJSON(res, table({{"ok", true}, {"current", name}}));
}

void apiProfilesCreate(const ApiContext& ctx, const HttpRequest& req, HttpResponse& res) {
    std::string name, from, to;
    BodyReader body(req.body);
    body.get("name", name).get("windowFrom", from).get("windowTo", to);
    if (!body.ok()) {
        writeError(res, 400, "bad request");
        return;
    }
    // The name and both times are trimmed, so padding never reaches the store or the clock parser.
    const std::string trimmed(trimSpace(name));
    const std::string windowFrom(trimSpace(from)), windowTo(trimSpace(to));
    // A window that cannot be read would count as always open: refused, so
    // that the profile does not look as if it kept to one.
    const bool noWindow = windowFrom.empty() && windowTo.empty();
    if (!noWindow && (!parseClock(windowFrom) || !parseClock(windowTo))) {
        writeError(res, 400,
                   "a time window needs both times as HH:MM (00:00 to 23:59), or neither");
        return;
    }
    // The trimmed name is the one stored and returned; refusing an empty or taken name is left to
    // the store.
    if (!ctx.store.createProfile(trimmed, windowFrom, windowTo)) {
        writeError(res, 400, "that profile name already exists or is empty");
        return;
    }
    writeJSON(res, table({{"ok", true}, {"current", trimmed}}));
}

void apiVersion(const ApiContext& ctx, const HttpRequest&, HttpResponse& res) {
    // admin is false when the context has no isAdmin callback.
    writeJSON(res, table({
                       {"version", std::string(kVersion)},
                       {"admin", ctx.isAdmin ? ctx.isAdmin() : false},
                       {"exe", ctx.exePath.string()},
                   }));
}

// The settings endpoints, each answered by its handler.
using SettingsHandler = void (*)(const ApiContext&, const HttpRequest&, HttpResponse&);
// One row of kSettingsRoutes. Its flags go unchanged into the RouteTable entry, and rows that omit
// the trailing two leave them false.
struct SettingsRoute {
    const char* path;
    SettingsHandler handler;
    size_t maxBody;
    bool changesState;
    bool getReads = false;
    bool extensionMayCall = false;
};
// Rows are positional: path, handler, body limit, changesState, then getReads and
// extensionMayCall. /api/mode sets getReads because its handler answers GET as a read, and
// /api/version alone sets extensionMayCall.
constexpr SettingsRoute kSettingsRoutes[] = {
    {"/api/links", apiLinks, kNoBody, false},
    // A probe pass now: costly enough that no foreign page may start it.
    {"/api/links/refresh", apiLinksRefresh, kNoBody, true},
    {"/api/links/save", apiLinksSave, kJsonBodyLimit, true},
    {"/api/links/reset-usage", apiResetUsage, kNoBody, true},
    {"/api/links/reset-usage-one", apiResetUsageOne, kJsonBodyLimit, true},
    {"/api/mode", apiMode, kJsonBodyLimit, true, true},
    {"/api/profiles", apiProfiles, kNoBody, false},
    {"/api/profiles/switch", apiProfilesSwitch, kJsonBodyLimit, true},
    {"/api/profiles/create", apiProfilesCreate, kJsonBodyLimit, true},
    {"/api/version", apiVersion, kNoBody, false, false, true},
};

}  // namespace

void addPageRoute(RouteTable& routes) {
    // Each optional section with the route its back end answers on.
    constexpr std::pair<const char*, const char*> kOptional[] = {
        {"monitor", "/api/apps"},
        {"hotspot", "/api/hotspot"},
        {"torrents", "/api/torrents"},
        {"extension", "/extension"},
    };
    // Example: with the hotspot and torrent routes present and the others absent, sections becomes
    // "hotspot torrents", space-separated in kOptional's order.
    std::string sections;
    for (const auto& [name, route] : kOptional) {
        if (!routes.has(route)) continue;
        if (!sections.empty()) sections += ' ';
        sections += name;
    }
    // sections is computed once, here, and copied into the closure, so routes added later never
    // appear in it.
    routes.add({.path = "/",
                .handler = [sections](const HttpRequest& req,
                                      HttpResponse& res) { serveUI(sections, req, res); },
                .maxBody = kNoBody});
}

void addSettingsRoutes(RouteTable& routes, const ApiContext& ctx) {
    // Each handler gets its own copy of ctx, callbacks included, so the routes do not depend on
    // the argument outliving this call.
    for (const SettingsRoute& r : kSettingsRoutes) {
        routes.add(
            {.path = r.path,
             .handler = [ctx, handler = r.handler](const HttpRequest& req,
                                                   HttpResponse& res) { handler(ctx, req, res); },
             .maxBody = r.maxBody,
             .changesState = r.changesState,
             .getReads = r.getReads,
             .extensionMayCall = r.extensionMayCall});
    }
}

}  // namespace veltrano
