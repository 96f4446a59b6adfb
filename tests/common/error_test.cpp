/*
 * Tests Error: how messages are composed, how wrapping keeps a cause chain, how sysErrno is found
 * by walking that chain, and how the kind is derived from a system number or given directly.
 */
#include "common/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace veltrano {
namespace {

TEST(Error, WrappingKeepsTheCauseAndItsSystemNumber) {
    // Only the prefix is compared, because the system's text for the number follows ": " and is
    // not fixed here.
    const Error inner = errnoError("listen tcp 127.0.0.1:8765: bind", EADDRINUSE);
    EXPECT_EQ(inner.sysErrno(), EADDRINUSE);
    EXPECT_TRUE(inner.message().starts_with("listen tcp 127.0.0.1:8765: bind: "));

    // The wrapped message is prefix, then the inner message, then the suffix, and the inner error
    // stays reachable as the cause.
    const Error outer = Error::wrap("could not start the UI on 127.0.0.1:8765: ", inner,
                                    " (is another Veltrano already running?)");
    EXPECT_EQ(outer.message(), "could not start the UI on 127.0.0.1:8765: " + inner.message() +
                                   " (is another Veltrano already running?)");
    ASSERT_NE(outer.cause(), nullptr);
    EXPECT_EQ(outer.cause()->message(), inner.message());
    EXPECT_EQ(outer.sysErrno(), EADDRINUSE);  // found through the chain

    // The nearest number wins; a plain error has none.
    EXPECT_EQ(Error::wrap("x: ", Error::withErrno("y", EACCES)).sysErrno(), EACCES);
    EXPECT_EQ(Error::withErrno("z", ENOENT).sysErrno(), ENOENT);
    EXPECT_EQ(Error("plain").sysErrno(), std::nullopt);
    EXPECT_EQ(Error("plain").cause(), nullptr);

    const Result<int> failed = fail("nope");
    EXPECT_EQ(failed.error().message(), "nope");
}

TEST(Error, KindsComeFromTheSystemNumberOrTheProgramAndFollowTheChain) {
    // ENOENT and ENODEV both map to notFound, and EIO, which has no kind of its own, falls to
    // other.
    const std::pair<int, ErrorKind> numbers[] = {
        {ENOENT, ErrorKind::notFound},    {ENODEV, ErrorKind::notFound},
        {EEXIST, ErrorKind::exists},      {EADDRINUSE, ErrorKind::inUse},
        {EACCES, ErrorKind::denied},      {EPERM, ErrorKind::denied},
        {ETIMEDOUT, ErrorKind::timedOut}, {EMSGSIZE, ErrorKind::tooBig},
        {EIO, ErrorKind::other},
    };
    for (const auto& [n, kind] : numbers) EXPECT_EQ(errnoError("x", n).kind(), kind) << n;
    EXPECT_EQ(Error("plain").kind(), ErrorKind::other);
    // ofKind gives a kind without a system number, and wrapping still reports that kind.
    const Error gone = Error::ofKind(ErrorKind::notFound, "no adapter named Veltrano");
    EXPECT_EQ(gone.sysErrno(), std::nullopt);
    EXPECT_EQ(Error::wrap("remove: ", gone).kind(), ErrorKind::notFound);
    EXPECT_EQ(fail(ErrorKind::exists, "there").error().kind(), ErrorKind::exists);
}

}  // namespace
}  // namespace veltrano
