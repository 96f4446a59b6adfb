#include <windows.h>

#include <gtest/gtest.h>

#include "links/procmap.h"

namespace veltrano {
namespace {

// The system's tables as this machine gives them. Wine fills them with
// owner 0 for every socket: the resolver must then name nobody, not fail.
TEST(WindowsOwnerTables, ReadAndNameWithoutFailing) {
    auto source = makeSystemOwnerSource();
    auto tcp = source->tcpTable();
    ASSERT_TRUE(tcp) << tcp.error().message();
    auto udp = source->udpTable();
    ASSERT_TRUE(udp) << udp.error().message();
    for (const OwnerRow& row : *tcp) {
        if (auto pid = source->pidOf(row.owner)) {
            EXPECT_NE(*pid, 0u);
        }
    }
    EXPECT_EQ(source->pidOf(0), std::nullopt);
    EXPECT_EQ(source->exePath(0xFFFFFFF0u), "");
    EXPECT_EQ(appNameFromPath(source->exePath(::GetCurrentProcessId())), "veltrano_tests.exe");

    auto resolver = makeSystemProcResolver();
    for (const OwnerRow& row : *tcp) {
        (void)resolver->resolve("TCP", "127.0.0.1:" + std::to_string(row.localPort),
                                "127.0.0.1:" + std::to_string(row.remotePort));
    }
    EXPECT_EQ(resolver->resolve("UDP", "127.0.0.1:9", "127.0.0.1:1").app, "");
}

}  // namespace
}  // namespace veltrano
