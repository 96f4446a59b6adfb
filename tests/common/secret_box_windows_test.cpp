#include <gtest/gtest.h>

#include "common/secret_box.h"

namespace veltrano {
namespace {

TEST(DpapiSecretBox, RoundTripAndTamperRejection) {
    auto box = makeMachineSecretBox();
    const std::string secret = "correct horse battery staple ünï";
    auto sealed = box->protect(secret);
    ASSERT_TRUE(sealed) << sealed.error().message();
    EXPECT_TRUE(box->isProtected(*sealed));
    EXPECT_FALSE(box->isProtected(secret));
    EXPECT_EQ(sealed->find(secret), std::string::npos);
    auto opened = box->unprotect(*sealed);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, secret);

    // A changed character anywhere in the sealed data is refused, never
    // opened into something else.
    const size_t prefix = std::string("veltrano-dpapi1:").size();
    for (size_t i = prefix; i + 2 < sealed->size(); i += 7) {
        std::string altered = *sealed;
        altered[i] = altered[i] == 'A' ? 'B' : 'A';
        auto r = box->unprotect(altered);
        // Opened only by a base64 change that decodes to the same bytes.
        EXPECT_TRUE(!r || *r == secret) << "position " << i;
    }
    EXPECT_FALSE(box->unprotect("veltrano-dpapi1:AAAA"));
    EXPECT_FALSE(box->unprotect("veltrano-aesgcm1:AAAA"));  // another platform's form
}

}  // namespace
}  // namespace veltrano
