/*
 * Gates each HTTP request before its route runs. It gathers what the request reveals about its
 * caller, asks decideAccess for a verdict, and then either marks the request with the accepted
 * caller or builds the refusal. For a loopback connection, the owner of the socket is looked up
 * through PeerUsers. By default, the access group is looked up through the same object.
 */
#include "app/api_access.h"

#include "common/console.h"

namespace veltrano {

ApiAccess::ApiAccess(AccessConfig config, std::unique_ptr<PeerUsers> users)
    : users_(std::move(users)), config_(std::move(config)) {
    if (!config_.accessGroupId) {
        // The lambda keeps a raw pointer to users_, which lives exactly as long as this object.
        config_.accessGroupId = [users = users_.get()] { return users->groupId(kAccessGroup); };
    }
}

std::optional<HttpResponse> ApiAccess::check(HttpRequest &req) const {
    AccessRequest a;
    a.loopbackPeer = isLoopbackAddress(req.remoteAddr);
    // Only a client on this machine has a socket the kernel can name the
    // owner of; a client elsewhere is nobody here, whatever it sends.
    if (a.loopbackPeer) {
        auto who = users_->whoIs(ConnectionEnds{.localAddr = req.localAddr,
                                                .localPort = req.localPort,
                                                .remoteAddr = req.remoteAddr,
                                                .remotePort = req.remotePort});
        if (who) {
            a.peer = std::move(*who);
        } else if (who.error().kind() != ErrorKind::notFound) {
            consoleLine("could not tell who is calling: " + who.error().message());
        }
    }
    const std::string cookie = req.header("Cookie");
    const std::string authorization = req.header("Authorization");
    a.query = req.query;
    a.cookieHeader = cookie;
    a.authorization = authorization;
    const AccessDecision d = decideAccess(config_, a);
    if (d.allowed) {
        req.caller = d.caller;
        // A cookie is sent back only when the decision produced one.
        if (!d.setCookie.empty()) req.extraResponseHeaders.emplace_back("Set-Cookie", d.setCookie);
        return std::nullopt;
    }
    HttpResponse res;
    writeError(res, d.status, d.message);
    if (d.status == 401) res.setHeader("WWW-Authenticate", "Bearer realm=\"Veltrano\"");
    return res;
}

}  // namespace veltrano
