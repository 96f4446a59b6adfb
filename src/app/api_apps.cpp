/*
 * Serves the per-application traffic view and lets a caller assign an application to a link.
 * apiApps folds the flow snapshots into one AppGroup per application name. It then merges in the
 * saved preferences, so an application with a preference but no flows still appears. apiAppsPref
 * checks a preference against the current link names before storing it through AppPrefs. Both
 * handlers use linkNames for the list of valid links.
 */
#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>

#include "app/api.h"
#include "common/format.h"
#include "common/json.h"
#include "links/procmap.h"

namespace veltrano {
namespace {

// The group key for flows that carry no application name.
constexpr const char* kUnknownApp = "— (unknown app)";

// Running totals for one application: the counters are summed over its flows, links collects the
// distinct link names, and the flags record whether any flow had an executable path and whether a
// saved preference exists.
struct AppGroup {
    int64_t flows = 0, bytesUp = 0, bytesDown = 0, rateUp = 0, rateDown = 0;
    std::set<std::string> links;
    std::string preferredLink;
    bool fromExePath = false, hasPref = false;
};

std::string lowerAscii(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Returns the current link names, sorted; the list is empty when no currentLinks callback is set.
std::vector<std::string> linkNames(const AppsContext& ctx) {
    std::vector<std::string> names;
    if (ctx.currentLinks) {
        for (const Link& l : ctx.currentLinks()) names.push_back(l.name);
    }
    std::ranges::sort(names);
    return names;
}

void apiApps(const AppsContext& ctx, const HttpRequest&, HttpResponse& res) {
    std::map<std::string, AppGroup> groups;
    // Counters add up per application: two flows with 100 and 50 bytes up give the group a bytesUp
    // of 150.
    for (const FlowSnapshot& f : ctx.flows.listFlowsCapped(FlowRegistry::kMaxListFlows)) {
        AppGroup& g = groups[f.app.empty() ? std::string(kUnknownApp) : f.app];
        ++g.flows;
        g.bytesUp += f.bytesUp;
        g.bytesDown += f.bytesDown;
        g.rateUp += f.rateUp;
        g.rateDown += f.rateDown;
        if (!f.link.empty()) g.links.insert(f.link);
        if (!f.exePath.empty()) g.fromExePath = true;
    }
    for (const auto& [key, pref] : ctx.prefs.list()) {
        // operator[] creates a group for a preferred application that has no flows; its counters
        // stay at zero.
        AppGroup& g = groups[key];
        g.preferredLink = pref.preferredLink;
        g.hasPref = true;
    }
    const AppNameRule rule = platformAppNameRule();
    Json apps = Json::array();
    for (auto& [name, g] : groups) {
        // An application missing from list() takes whatever preferredLink returns for its name.
        if (!g.hasPref) g.preferredLink = ctx.prefs.preferredLink(name);
        // A group with no links is sent as JSON null rather than an empty array; the set's
        // ordering makes the list sorted.
        Json links = nullptr;
        if (!g.links.empty())
            links = Json(std::vector<std::string>(g.links.begin(), g.links.end()));
        Json row;
        row["name"] = name;
        row["flows"] = g.flows;
        row["bytesUp"] = g.bytesUp;
        row["bytesDown"] = g.bytesDown;
        row["rateUp"] = g.rateUp;
        row["rateDown"] = g.rateDown;
        row["links"] = std::move(links);
        row["preferredLink"] = g.preferredLink;
        // Whether the name is a program of this platform that may be given
        // a link (the page offers the choice only then).
        row["canPrefer"] = isExecutableAppName(rule, name, g.fromExePath, g.hasPref);
        apps.push_back(std::move(row));
    }
    Json answer;
    answer["apps"] = std::move(apps);
    answer["links"] = linkNames(ctx);
    writeJSON(res, answer);
}

void apiAppsPref(const AppsContext& ctx, const HttpRequest& req, HttpResponse& res) {
    std::string app, link;
    BodyReader body(req.body);
    body.get("app", app).get("preferredLink", link);
    if (!body.ok()) {
        writeError(res, 400, "bad request: " + *body.error());
        return;
    }
    // Strips leading and trailing whitespace in place.
    auto trim = [](std::string& s) {
        const auto notSpace = [](unsigned char c) { return !std::isspace(c); };
        s.erase(s.begin(), std::ranges::find_if(s, notSpace));
        s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
    };
    trim(app);
    trim(link);
    if (app.empty()) {
        writeError(res, 400, kErrEmptyApp);
        return;
    }
    // An empty link goes to setPref unchecked; any other link must match a current link name
    // ignoring ASCII case, so "wifi" matches "WiFi".
    if (!link.empty()) {
        const std::vector<std::string> names = linkNames(ctx);
        const std::string wanted = lowerAscii(link);
        if (std::ranges::none_of(names,
                                 [&](const std::string& n) { return lowerAscii(n) == wanted; })) {
            writeError(res, 400, "no link named " + quote(link) + " — pick one from the list");
            return;
        }
    }
    // The link is stored as the caller typed it, not in the matching name's spelling.
    if (auto r = ctx.prefs.setPref(app, link); !r) {
        writeError(res, 400, r.error().message());
        return;
    }
    writeJSON(res, table({{"ok", true}}));
}

}  // namespace

// Each handler holds its own copy of the context, whose references must outlive the routes.
void addAppRoutes(RouteTable& routes, AppsContext ctx) {
    routes.add(
        {.path = "/api/apps",
         .handler = [ctx](const HttpRequest& req, HttpResponse& res) { apiApps(ctx, req, res); },
         .maxBody = kNoBody});
    routes.add({.path = "/api/apps/pref",
                .methods = Methods::postOnly,
                .handler = [ctx](const HttpRequest& req,
                                 HttpResponse& res) { apiAppsPref(ctx, req, res); },
                .changesState = true});
}

}  // namespace veltrano
