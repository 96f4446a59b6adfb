// The API's gate for who is calling: every request passes it before its
// route sees it (see access.h for who passes).
#pragma once

#include <memory>
#include <optional>

#include "app/access.h"
#include "common/http_server.h"
#include "system/peer_user.h"

namespace veltrano {

class ApiAccess {
public:
    // Without its own accessGroupId, `config` asks `users` for the group.
    ApiAccess(AccessConfig config, std::unique_ptr<PeerUsers> users);

    // nullopt lets the request pass, with `req.caller` set to the user it
    // acts as and, after a "?token=" visit, the cookie added to the answer;
    // otherwise the refusal to send. Thread-safe: the configuration is fixed
    // and the system lookups are.
    [[nodiscard]] std::optional<HttpResponse> check(HttpRequest &req) const;

private:
    const std::unique_ptr<PeerUsers> users_;
    AccessConfig config_;  // fixed after construction
};

}  // namespace veltrano
