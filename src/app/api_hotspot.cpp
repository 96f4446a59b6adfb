/*
 * Serves the hotspot's HTTP endpoints: a status read, a settings save, and start and stop actions.
 * Each handler is wrapped so that a missing manager answers 503 instead of being dereferenced. The
 * save handler validates the body, merges it into the manager's current settings, and hands the
 * result first to the manager and then to the store.
 */
#include <string>

#include "app/api.h"
#include "common/json.h"

namespace veltrano {
namespace {

// Only the fields that pass the checks change. An empty SSID or key keeps the value already set,
// while s.autoStart always takes the request's value.
void apiHotspotSave(HotspotManager& mgr, Store& store, const HttpRequest& req, HttpResponse& res) {
    std::string ssid, key, returnBehaviour;
    bool autoStart = false;
    BodyReader body(req.body);
    body.get("ssid", ssid).get("key", key).get("auto", autoStart);
    body.get("returnBehaviour", returnBehaviour);
    if (!body.ok()) {
        writeError(res, 400, "bad request: " + *body.error());
        return;
    }
    if (ssid.size() > 32) {
        writeError(res, 400, "SSID must be 1-32 characters");
        return;
    }
    if (!key.empty() && (key.size() < 8 || key.size() > 63)) {
        writeError(res, 400, "password must be 8-63 characters");
        return;
    }
    HotspotSettings s = mgr.hotspotSettings();
    if (!ssid.empty()) s.ssid = ssid;
    // An empty key keeps the present one: the page never gets it to send back.
    if (!key.empty()) s.key = key;
    s.autoStart = autoStart;
    // Any other return behaviour, including none, leaves the stored one as it is.
    if (returnBehaviour == "off" || returnBehaviour == "keep-on")
        s.returnBehaviour = returnBehaviour;
    mgr.setSettings(s);
    store.setHotspot(s);
    writeJSON(res, table({{"ok", true}}));
}

// Answers a start or stop with ok, adding the error's message when the Result holds one.
void answerAction(const Result<void>& r, HttpResponse& res) {
    Json j;
    j["ok"] = r.has_value();
    if (!r) j["error"] = r.error().message();
    writeJSON(res, j);
}

}  // namespace

void addHotspotRoutes(RouteTable& routes, HotspotManager* mgr, Store& store) {
    // Wraps a handler that takes the manager, so that the null check runs on every request rather
    // than once at registration.
    auto guarded = [mgr](auto handler) {
        return [mgr, handler](const HttpRequest& req, HttpResponse& res) {
            if (!mgr) {
                writeError(res, 503, "hotspot not initialised");
                return;
            }
            handler(*mgr, req, res);
        };
    };
    routes.add({.path = "/api/hotspot",
                .handler = guarded([](HotspotManager& m, const HttpRequest&, HttpResponse& res) {
                    writeJSON(res, hotspotStatusJson(m.status()));
                }),
                .maxBody = kNoBody});
    routes.add(
        {.path = "/api/hotspot/save",
         .handler = guarded([&store](HotspotManager& m, const HttpRequest& req, HttpResponse& res) {
             apiHotspotSave(m, store, req, res);
         }),
         .changesState = true});
    routes.add({.path = "/api/hotspot/start",
                .handler = guarded([](HotspotManager& m, const HttpRequest&, HttpResponse& res) {
                    answerAction(m.start(), res);
                }),
                .maxBody = kNoBody,
                .changesState = true});
    routes.add({.path = "/api/hotspot/stop",
                .handler = guarded([](HotspotManager& m, const HttpRequest&, HttpResponse& res) {
                    answerAction(m.stop(), res);
                }),
                .maxBody = kNoBody,
                .changesState = true});
}

}  // namespace veltrano
