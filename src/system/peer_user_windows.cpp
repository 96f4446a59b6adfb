/*
 * Windows side of PeerUsers: finds the process that owns the client's end of the connection in the
 * system TCP table. It then reads that process's token for its user, whether it is an
 * administrator, and whether it is in the local access group. whoIs chains ownerPid into
 * userOfProcess, and groupId has nothing to look up because membership is settled from the token.
 * IPv4 clients shown as ::ffff:a.b.c.d are unmapped first so that the IPv4 table is searched.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <iphlpapi.h>
#include <sddl.h>

#include <cstring>
#include <vector>

#include "common/ipv4.h"
#include "common/wintext.h"
#include "system/peer_user.h"

namespace veltrano {
namespace {

// Closes a handle on destruction and cannot be copied. Both null and INVALID_HANDLE_VALUE count as
// holding no handle.
class OwnedHandle {
public:
    explicit OwnedHandle(HANDLE h) : h_(h) {}
    ~OwnedHandle() {
        if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
    }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    [[nodiscard]] HANDLE get() const { return h_; }
    [[nodiscard]] bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE h_;
};

std::string unmapped(const std::string& addr) {
    if (addr.rfind("::ffff:", 0) == 0 && IPv4::parse(std::string_view(addr).substr(7))) {
        return addr.substr(7);
    }
    return addr;
}

// The table keeps a port in network byte order in the low 16 bits of a DWORD, and portOf returns
// it as a host-order number.
int portOf(DWORD tablePort) { return ntohs(static_cast<u_short>(tablePort & 0xffff)); }

// The first pass runs with an empty buffer and size 0, so the call reports the size it needs. Each
// retry resizes to the last reported size.
Result<std::vector<unsigned char>> tcpTable(ULONG family) {
    std::vector<unsigned char> buf;
    DWORD size = 0;
    DWORD rc = ERROR_INSUFFICIENT_BUFFER;
    // The table may grow between the call that sizes it and the one that
    // fills it.
    for (int tries = 0; tries < 5 && rc == ERROR_INSUFFICIENT_BUFFER; ++tries) {
        buf.resize(size);
        rc = ::GetExtendedTcpTable(buf.empty() ? nullptr : buf.data(), &size, FALSE, family,
                                   TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    }
    // A table that is still growing after five tries ends as an error carrying
    // ERROR_INSUFFICIENT_BUFFER.
    if (rc != NO_ERROR) return fail(windowsError("could not read the TCP table", rc));
    return buf;
}

// The process that holds the client's end: its local end is the request's
// remote one, its remote end ours.
Result<DWORD> ownerPid(const ConnectionEnds& ends) {
    const std::string remote = unmapped(ends.remoteAddr);
    const std::string local = unmapped(ends.localAddr);
    if (IPv4::parse(remote)) {
        in_addr r{}, l{};
        if (::inet_pton(AF_INET, remote.c_str(), &r) != 1 ||
            ::inet_pton(AF_INET, local.c_str(), &l) != 1) {
            return fail("not an IP address: " + remote + " or " + local);
        }
        auto buf = tcpTable(AF_INET);
        if (!buf) return fail(buf.error());
        // Table addresses and in_addr are both in network byte order, so s_addr is compared
        // directly.
        const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf->data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const MIB_TCPROW_OWNER_PID& row = table->table[i];
            // The row's local end must be the request's remote end, and its remote end the
            // request's local one. Our accepted socket has them the other way round, so it never
            // matches.
            if (row.dwLocalAddr == r.s_addr && portOf(row.dwLocalPort) == ends.remotePort &&
                row.dwRemoteAddr == l.s_addr && portOf(row.dwRemotePort) == ends.localPort) {
                return row.dwOwningPid;
            }
        }
    } else {
        in6_addr r{}, l{};
        if (::inet_pton(AF_INET6, remote.c_str(), &r) != 1 ||
            ::inet_pton(AF_INET6, local.c_str(), &l) != 1) {
            return fail("not an IP address: " + remote + " or " + local);
        }
        auto buf = tcpTable(AF_INET6);
        if (!buf) return fail(buf.error());
        const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buf->data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const MIB_TCP6ROW_OWNER_PID& row = table->table[i];
            // IPv6 addresses are compared as 16 raw bytes; the rows' scope ids are not compared.
            if (std::memcmp(row.ucLocalAddr, &r, 16) == 0 &&
                portOf(row.dwLocalPort) == ends.remotePort &&
                std::memcmp(row.ucRemoteAddr, &l, 16) == 0 &&
                portOf(row.dwRemotePort) == ends.localPort) {
                return row.dwOwningPid;
            }
        }
    }
    return fail(ErrorKind::notFound, "no socket of this machine is the client");
}

Result<std::vector<unsigned char>> tokenInfo(HANDLE token, TOKEN_INFORMATION_CLASS what) {
    DWORD len = 0;
    ::GetTokenInformation(token, what, nullptr, 0, &len);
    std::vector<unsigned char> buf(len);
    if (len == 0 || !::GetTokenInformation(token, what, buf.data(), len, &len)) {
        return fail(windowsError("could not read the calling process's token", ::GetLastError()));
    }
    return buf;
}

std::string accountName(PSID sid) {
    wchar_t name[256];
    wchar_t domain[256];
    DWORD nameLen = 256;
    DWORD domainLen = 256;
    SID_NAME_USE use;
    if (::LookupAccountSidW(nullptr, sid, name, &nameLen, domain, &domainLen, &use)) {
        return narrow(std::wstring(domain) + L"\\" + name);
    }
    wchar_t* text = nullptr;
    if (::ConvertSidToStringSidW(sid, &text)) {
        std::string out = narrow(text);
        ::LocalFree(text);
        return out;
    }
    return "an unknown user";
}

// The SID of the local group that grants the use of Veltrano, if it exists.
std::vector<unsigned char> accessGroupSid() {
    // An empty vector means the group does not exist, and no token group is then compared with it.
    std::vector<unsigned char> sid(SECURITY_MAX_SID_SIZE);
    DWORD sidLen = static_cast<DWORD>(sid.size());
    wchar_t domain[256];
    DWORD domainLen = 256;
    SID_NAME_USE use;
    const std::wstring name = widen(kAccessGroup);
    if (!::LookupAccountNameW(nullptr, name.c_str(), sid.data(), &sidLen, domain, &domainLen,
                              &use)) {
        return {};
    }
    return sid;
}

Result<PeerUser> userOfProcess(DWORD pid) {
    const OwnedHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process.valid()) {
        return fail(windowsError("could not open the calling process", ::GetLastError()));
    }
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(process.get(), TOKEN_QUERY, &raw)) {
        return fail(windowsError("could not open the calling process's token", ::GetLastError()));
    }
    const OwnedHandle token(raw);
    auto userBuf = tokenInfo(token.get(), TokenUser);
    if (!userBuf) return fail(userBuf.error());
    // userSid points into userBuf, so userBuf must stay alive while userSid is used below.
    PSID userSid = reinterpret_cast<TOKEN_USER*>(userBuf->data())->User.Sid;
    auto groupBuf = tokenInfo(token.get(), TokenGroups);
    if (!groupBuf) return fail(groupBuf.error());
    const auto* groups = reinterpret_cast<TOKEN_GROUPS*>(groupBuf->data());

    unsigned char admins[SECURITY_MAX_SID_SIZE];
    DWORD adminsLen = sizeof admins;
    unsigned char system[SECURITY_MAX_SID_SIZE];
    DWORD systemLen = sizeof system;
    // If a well-known SID cannot be built, that check is skipped, and it cannot set admin.
    const bool haveAdmins =
        ::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &adminsLen) != 0;
    const bool haveSystem =
        ::CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &systemLen) != 0;
    std::vector<unsigned char> access = accessGroupSid();

    PeerUser user;
    user.name = accountName(userSid);
    // The LocalSystem account counts as admin from its user SID alone.
    user.admin = haveSystem && ::EqualSid(userSid, system);
    // A UAC-filtered token keeps the Administrators group for deny only:
    // its user is still an administrator of the PC, who runs the browser so.
    for (DWORD i = 0; i < groups->GroupCount; ++i) {
        // Group attributes are not examined, so a deny-only or disabled entry counts the same as
        // an enabled one.
        PSID g = groups->Groups[i].Sid;
        if (haveAdmins && ::EqualSid(g, admins)) user.admin = true;
        if (!access.empty() && ::EqualSid(g, access.data())) user.inAccessGroup = true;
    }
    return user;
}

class SystemPeerUsers final : public PeerUsers {
public:
    Result<PeerUser> whoIs(const ConnectionEnds& ends) override {
        auto pid = ownerPid(ends);
        if (!pid) return fail(pid.error());
        return userOfProcess(*pid);
    }

    // Windows answers group membership in whoIs itself.
    std::optional<std::uint32_t> groupId(std::string_view) override { return std::nullopt; }
};

}  // namespace

std::unique_ptr<PeerUsers> makeSystemPeerUsers() { return std::make_unique<SystemPeerUsers>(); }

}  // namespace veltrano
