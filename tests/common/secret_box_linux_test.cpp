/*
 * Tests the Linux machine secret box built from a machine-id file. Sealed text is a prefix ending
 * in ':' followed by base64 of nonce, ciphertext and tag. Each test gets a fresh temporary folder,
 * writes id files into it with writeId, and builds boxes over them with box() or
 * makeMachineSecretBox. decode and encode use OpenSSL's base64 block functions to split that
 * payload apart and re-wrap altered bytes, so tamper tests reach every byte of it.
 */
#include "common/secret_box.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

namespace veltrano {
namespace {

namespace fs = std::filesystem;

class MachineSecretBoxTest : public ::testing::Test {
protected:
    MachineSecretBoxTest() {
        // The random number and the process-wide counter keep folders apart between tests and
        // between test processes running at once.
        static std::atomic<int> counter{0};
        dir_ = fs::temp_directory_path() /
               ("veltrano-secret-" + std::to_string(std::random_device{}()) + "-" +
                std::to_string(counter++));
        fs::create_directories(dir_);
    }
    ~MachineSecretBoxTest() override {
        std::error_code ec;
        // The error_code overload keeps a failed cleanup from throwing out of the destructor.
        fs::remove_all(dir_, ec);
    }

    fs::path writeId(const std::string& file, const std::string& content) {
        const fs::path p = dir_ / file;
        // Binary mode writes "\r\n" unchanged. The temporary stream closes at the end of the
        // statement, so the file is complete before a box reads it.
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }

    std::unique_ptr<SecretBox> box(
        const std::string& file = "machine-id",
        const std::string& content = "4c4c4544003510598033b7c04f4e3732\n") {
        return makeMachineSecretBox(writeId(file, content));
    }

    fs::path dir_;
};

// If there is no ':', find returns npos, and npos + 1 wraps to 0, so the prefix is empty.
std::string prefixOf(const std::string& sealed) { return sealed.substr(0, sealed.find(':') + 1); }

std::vector<unsigned char> decode(const std::string& b64) {
    // Every 4 characters decode to at most 3 bytes. For example, 48 characters give 36 bytes.
    std::vector<unsigned char> out(b64.size() / 4 * 3);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(b64.data()),
                                  static_cast<int>(b64.size()));
    size_t len = n < 0 ? 0 : static_cast<size_t>(n);
    // EVP_DecodeBlock counts '=' padding as zero bytes, so the '=' among the last two characters
    // are taken off the length.
    len -= static_cast<size_t>(
        std::count(b64.end() - std::min<size_t>(2, b64.size()), b64.end(), '='));
    out.resize(len);
    return out;
}

std::string encode(const std::vector<unsigned char>& data) {
    // Each started group of 3 bytes takes 4 characters, plus one for the NUL that EVP_EncodeBlock
    // writes. For example, 36 bytes need 49 characters; the returned count leaves the NUL out.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                                  static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

TEST_F(MachineSecretBoxTest, RoundTripsAcrossInstancesOnTheSameMachine) {
    // The embedded NUL needs its length given explicitly; built from a C string, it would end at
    // the NUL.
    const std::string plains[] = {
        "",
        "a",
        "correct horse battery staple",
        "p\xC3\xA4sswort \xE2\x9C\x93",
        std::string("nul\0inside", 10),
        std::string(5000, 'x'),
    };
    auto writer = box();
    auto reader = box();  // the service and the desktop instance each have their own
    for (const std::string& plain : plains) {
        SCOPED_TRACE("plain of " + std::to_string(plain.size()) + " bytes");
        auto sealed = writer->protect(plain);
        ASSERT_TRUE(sealed) << sealed.error().message();
        EXPECT_TRUE(writer->isProtected(*sealed));
        EXPECT_TRUE(reader->isProtected(*sealed));
        for (char c : *sealed) {
            // Every character must be printable ASCII other than space.
            EXPECT_TRUE(c >= 0x21 && c <= 0x7E) << "unprintable byte " << int(c);
        }
        // A plaintext of one or two bytes could show up in base64 by chance, so only longer ones
        // are checked.
        if (plain.size() >= 3) {
            EXPECT_EQ(sealed->find(plain), std::string::npos);
        }
        auto opened = reader->unprotect(*sealed);
        ASSERT_TRUE(opened) << opened.error().message();
        EXPECT_EQ(*opened, plain);
    }
}

TEST_F(MachineSecretBoxTest, EveryProtectUsesAFreshNonce) {
    auto b = box();
    auto one = b->protect("hunter22");
    auto two = b->protect("hunter22");
    ASSERT_TRUE(one && two);
    EXPECT_NE(*one, *two);
    EXPECT_EQ(b->unprotect(*two).value_or("?"), "hunter22");
}

TEST_F(MachineSecretBoxTest, SurroundingWhiteSpaceOfTheMachineIdDoesNotChangeTheKey) {
    auto sealed = box("a", "0123456789abcdef\n")->protect("hunter22");
    ASSERT_TRUE(sealed);
    // The id is trimmed of spaces, "\r" and blank lines before the key is derived from it.
    auto opened = box("b", "  0123456789abcdef \r\n\n")->unprotect(*sealed);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, "hunter22");
}

TEST_F(MachineSecretBoxTest, AnotherMachineCannotOpenIt) {
    auto sealed = box("a", "11111111111111111111111111111111\n")->protect("hunter22");
    ASSERT_TRUE(sealed);
    auto opened = box("b", "22222222222222222222222222222222\n")->unprotect(*sealed);
    ASSERT_FALSE(opened);
    // A failed open must not echo the plaintext in its message.
    EXPECT_EQ(opened.error().message().find("hunter22"), std::string::npos);
}

TEST_F(MachineSecretBoxTest, EverySingleByteTamperOfThePayloadFails) {
    auto b = box();
    auto sealed = b->protect("hunter22");
    ASSERT_TRUE(sealed);
    const std::string prefix = prefixOf(*sealed);
    const std::vector<unsigned char> payload = decode(sealed->substr(prefix.size()));
    // "hunter22" is 8 bytes, so the payload is 12 + 8 + 16 = 36 bytes.
    ASSERT_EQ(payload.size(), 12u + 8u + 16u);  // nonce, ciphertext, tag
    // Re-encoding the untouched payload gives the same text, so any failure below comes from the
    // flipped bit alone.
    ASSERT_EQ(prefix + encode(payload), *sealed);
    for (size_t i = 0; i < payload.size(); ++i) {
        for (unsigned char flip : {0x01, 0x80, 0xFF}) {
            auto altered = payload;
            altered[i] ^= flip;
            auto opened = b->unprotect(prefix + encode(altered));
            EXPECT_FALSE(opened) << "byte " << i << " xor " << int(flip) << " went unnoticed";
        }
    }
}

TEST_F(MachineSecretBoxTest, EveryAlteredCharacterOfTheTextFails) {
    auto b = box();
    // Three lengths so that the text ends with no, one and two padding
    // characters; swapping a character for its neighbour in the alphabet
    // then also reaches the spare low bits before the padding.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (const char* plain : {"hunter22", "hunter2", "hunter222"}) {
        auto sealed = b->protect(plain);
        ASSERT_TRUE(sealed);
        const size_t start = prefixOf(*sealed).size();
        for (size_t i = start; i < sealed->size(); ++i) {
            std::string altered = *sealed;
            const size_t at = alphabet.find(altered[i]);
            // Characters outside the alphabet, such as '=', become 'A'. Payloads of 36, 35 and 37
            // bytes encode to 48 characters with no padding, 48 with one '=', and 52 with two '='.
            altered[i] = at == std::string::npos ? 'A' : alphabet[(at + 1) % alphabet.size()];
            EXPECT_FALSE(b->unprotect(altered))
                << plain << ": character " << i << " went unnoticed";
        }
    }
    auto sealed = b->protect("hunter22");
    ASSERT_TRUE(sealed);
    // The broken forms are: one group and one character cut off, stray white space, an extra
    // group, the prefix alone or with too short a payload, and the first character lost.
    const std::string broken[] = {
        sealed->substr(0, sealed->size() - 4),
        sealed->substr(0, sealed->size() - 1),
        *sealed + "\n",
        " " + *sealed,
        *sealed + "AAAA",
        prefixOf(*sealed),
        prefixOf(*sealed) + "AAAA",
        sealed->substr(1),
    };
    for (const std::string& text : broken) {
        EXPECT_FALSE(b->unprotect(text)) << text;
    }
}

TEST_F(MachineSecretBoxTest, IsProtectedLooksOnlyAtThePrefix) {
    auto b = box();
    auto sealed = b->protect("hunter22");
    ASSERT_TRUE(sealed);
    // A box with no id file still recognises sealed text, because only the prefix is looked at.
    auto noMachine = makeMachineSecretBox(dir_ / "absent");
    EXPECT_TRUE(noMachine->isProtected(*sealed));
    EXPECT_TRUE(b->isProtected(prefixOf(*sealed) + "garbage"));
    EXPECT_FALSE(b->isProtected("hunter22"));
    EXPECT_FALSE(b->isProtected(""));
    EXPECT_FALSE(b->isProtected(sealed->substr(1)));
    // Text without the prefix is refused, not handed back as is.
    EXPECT_FALSE(b->unprotect("hunter22"));
}

TEST_F(MachineSecretBoxTest, MissingOrEmptyMachineIdIsAClearError) {
    auto sealed = box()->protect("hunter22");
    ASSERT_TRUE(sealed);
    const fs::path paths[] = {dir_ / "absent", writeId("empty", ""), writeId("blank", " \n\n")};
    for (const fs::path& path : paths) {
        SCOPED_TRACE(path.string());
        auto b = makeMachineSecretBox(path);
        // An empty id and a blank id give the same message, and both protect and unprotect report
        // it.
        const std::string want = "no machine id at " + path.string() + ": cannot protect secrets";
        auto p = b->protect("hunter22");
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error().message(), want);
        auto u = b->unprotect(*sealed);
        ASSERT_FALSE(u);
        EXPECT_EQ(u.error().message(), want);
    }
}

TEST_F(MachineSecretBoxTest, AMachineIdThatAppearsLaterIsPickedUp) {
    const fs::path path = dir_ / "late-id";
    auto b = makeMachineSecretBox(path);
    // The failure is not kept: the id file is read again on the next call.
    EXPECT_FALSE(b->protect("hunter22"));
    writeId("late-id", "0123456789abcdef\n");
    auto sealed = b->protect("hunter22");
    ASSERT_TRUE(sealed) << sealed.error().message();
    EXPECT_EQ(b->unprotect(*sealed).value_or("?"), "hunter22");
}

TEST_F(MachineSecretBoxTest, ConcurrentFirstUseDerivesOneKey) {
    auto b = box();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // Eight threads make their first calls at once, each with its own plaintext, so a mixed-up
        // key or result shows as a mismatch.
        threads.emplace_back([&, t] {
            const std::string plain = "secret-" + std::to_string(t);
            for (int i = 0; i < 20; ++i) {
                auto sealed = b->protect(plain);
                if (!sealed || b->unprotect(*sealed).value_or("") != plain) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace veltrano
