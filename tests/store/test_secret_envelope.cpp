// The secret envelope of saved keys: what is written, the older forms that must
// still be read, and what comes back unchanged or fails.
#include "desktop_app/platform/base64.h"
#include "desktop_app/platform/secret_protection.h"
#include "desktop_app/store/secret_envelope.h"
#include "desktop_app/store/store_error.h"
#include "tests/store/store_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace pavro {
namespace {

using Envelope = testing::StoreTest;  // for its private key folder

// Standard Base64 with its padding. The output is pure ASCII, so reading it as Latin-1 loses
// nothing.
QString b64(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toBase64());
}

// Round trip through protect_secret and unprotect_secret, with a look at the envelope in between:
// it must carry this platform's prefix and show the secret neither as text nor as Base64.
TEST_F(Envelope, ProtectedKeysReadBack) {
    // The length 3 is given for "a\0b" because the text would otherwise end at its NUL and the
    // case would test only "a".
    const QString secrets[] = {
        "sk-abc123",
        "",
        "中文密钥",
        QString::fromUtf8("emoji 🔑 key"),
        QString::fromUtf8("a\0b", 3),
        QString(5000, QChar('x')),
    };
    for (const QString& secret : secrets) {
        const QString envelope = protect_secret(secret);
        EXPECT_TRUE(envelope.startsWith(QString::fromLatin1(
            USER_SECRET_PREFIX.data(), static_cast<qsizetype>(USER_SECRET_PREFIX.size()))));
        EXPECT_FALSE(envelope.startsWith("b64:"));
        // Every string contains the empty string, so these two checks would fail for an empty
        // secret whatever the envelope holds.
        if (!secret.isEmpty()) {
            EXPECT_FALSE(envelope.contains(secret));
            EXPECT_FALSE(envelope.contains(b64(secret.toUtf8())));
        }
        EXPECT_EQ(unprotect_secret(envelope), secret);
    }
}

// Two older forms are read here: Base64 behind "b64:", and bare Base64 with no prefix. Nothing
// after the prefix is a valid empty secret, not damage.
TEST_F(Envelope, OlderFormsReadBackAsTheirText) {
    struct Case {
        QString stored;
        QString expected;
    };
    const Case cases[] = {
        {"b64:" + b64("sk-old-key"), "sk-old-key"},
        {"b64:" + b64("旧密钥"), "旧密钥"},
        {"b64:", ""},
        {b64("sk-bare-key"), "sk-bare-key"},
        {b64("密钥"), "密钥"},
        {"77u/YWJj", QString::fromUtf8("\xEF\xBB\xBF"
                                       "abc")},  // a byte-order mark is kept
    };
    for (const Case& c : cases) {
        EXPECT_EQ(unprotect_secret(c.stored), c.expected) << c.stored.toStdString();
    }
}

// The "b64:" prefix says that the rest is an envelope, so a bad rest must raise an error. Without
// the prefix the same text could be a key typed in clear and is returned as it stands: "b64:YQ"
// fails here, while "YQ" comes back unchanged in the test after this one.
TEST_F(Envelope, DamagedLegacyBase64Fails) {
    // The first four break the Base64 itself, the others decode to bytes that are not UTF-8. In
    // "YR==" the R stands for 010001, of which the byte needs only the first two bits; the last
    // four must be zero, as they are in "YQ==".
    const QString damaged[] = {
        "b64:not base64!",  // outside the alphabet
        "b64:c2stb2xk LQ==",
        "b64:YQ",        // padding missing
        "b64:YR==",      // bits after the last byte
        "b64:wK8=",      // overlong UTF-8 for '/'
        "b64:7aCA",      // UTF-16 surrogate in UTF-8
        "b64:/w==",      // 0xFF
        "b64:4oI=",      // truncated three-byte sequence
        "b64:9JCAgA==",  // beyond U+10FFFF
    };
    for (const QString& value : damaged) {
        try {
            const QString result = unprotect_secret(value);
            ADD_FAILURE() << value.toStdString() << " read as " << result.toStdString();
        } catch (const StoreError& e) {
            EXPECT_TRUE(e.message().startsWith("无法读取已保存的密钥")) << e.what();
        }
    }
}

TEST_F(Envelope, TextThatIsNoEnvelopeComesBackUnchanged) {
    const QString unchanged[] = {
        "sk-plain-key-in-clear", "plain text",
        "YQ",    // Base64 without padding
        "/w==",  // Base64 of bytes that are not UTF-8
    };
    // With a key in place, text that comes back unchanged does so because it is no envelope, not
    // because there was no key to open it with.
    protect_secret("make sure this user has a key");
    for (const QString& value : unchanged) {
        EXPECT_EQ(unprotect_secret(value), value) << value.toStdString();
    }
}

// The message of the SavedKeyUnreadable that reading `value` raises; a
// failure of the test when it reads back instead.
QString unreadable_message(const QString& value) {
    // Only SavedKeyUnreadable is caught, so an exception of an unrelated type leaves this function
    // and fails the calling test.
    try {
        const QString result = unprotect_secret(value);
        ADD_FAILURE() << value.toStdString() << " read as " << result.toStdString();
    } catch (const SavedKeyUnreadable& e) {
        EXPECT_FALSE(e.message().contains(value)) << "the envelope is not handed on";
        return e.message();
    }
    // Reached only after ADD_FAILURE, which does not stop the test. The empty text then also fails
    // the caller's comparison with a real message.
    return {};
}

// One message for damage and for a wrong key, compared whole by several tests below.
const QString UNOPENABLE = QStringLiteral(
    "已保存的 Key 无法解密：它已损坏，或不是用本机当前的密钥保存的；请重新输入并保存该 Key");

TEST_F(Envelope, AnEnvelopeThatCannotBeOpenedIsAnErrorNeverTheKey) {
    protect_secret("make sure this user has a key");
    // An envelope with the prefix of the platform this build is not for. It gets a message of its
    // own, since the key may be intact and only belong elsewhere.
    const QString other_system = USER_SECRET_PREFIX == DPAPI_SECRET_PREFIX
                                     ? "sodium:" + b64(QByteArray(64, 'z'))
                                     : "dpapi:AQAAANCMnd8BFdERjHoAwE/Cl+sBAAAA";
    EXPECT_EQ(unreadable_message(other_system),
              "已保存的 Key 是在其他系统上保存的，无法在本机解密；请重新输入并保存该 Key");

    const QString ours = QString::fromLatin1(USER_SECRET_PREFIX.data(),
                                             static_cast<qsizetype>(USER_SECRET_PREFIX.size()));
    // Three kinds of damage behind the right prefix: nothing at all, text that is not Base64, and
    // good Base64 of 64 bytes that were never sealed.
    for (const QString& damaged : {ours, ours + "not base64!", ours + b64(QByteArray(64, 'z'))}) {
        EXPECT_EQ(unreadable_message(damaged), UNOPENABLE) << damaged.toStdString();
    }
}

TEST_F(Envelope, AnotherUsersOrADamagedEnvelopeIsAnError) {
    const QString theirs = protect_secret("sk-other-account");
    const qsizetype colon = theirs.indexOf(u':');
    // The envelope is taken apart at its colon and put together again below; without one, indexOf
    // gives -1 and both parts would be wrong.
    ASSERT_GT(colon, 0) << theirs.toStdString();
    const std::optional<std::string> sealed = base64_decode(theirs.mid(colon + 1).toStdString());
    ASSERT_TRUE(sealed.has_value()) << theirs.toStdString();
    std::string blob = *sealed;
    // XOR with 0x20 flips exactly one bit, so the byte is sure to change. The blob is encoded anew
    // afterwards, which keeps the Base64 valid and leaves the failure to the opening of the sealed
    // bytes.
    blob[blob.size() - 3] = static_cast<char>(blob[blob.size() - 3] ^ 0x20);
    EXPECT_EQ(
        unreadable_message(theirs.left(colon + 1) + QString::fromStdString(base64_encode(blob))),
        UNOPENABLE);

#ifndef _WIN32
    // Another user's key file; Windows keeps each account's key itself.
    data_home.set(temp / "another-user");
    // The new data folder has no key file yet, so the first error is about the file. Once
    // protect_secret has made one there, the same envelope meets a usable but different key and
    // the error becomes UNOPENABLE.
    EXPECT_TRUE(unreadable_message(theirs).startsWith("本机密钥文件不可用："));
    protect_secret("this user's own key");
    EXPECT_EQ(unreadable_message(theirs), UNOPENABLE);
#endif
}

TEST_F(Envelope, AnEnvelopeHoldingBytesThatAreNotUtf8IsAnError) {
    // Sealed with protect_user_secret, which takes raw bytes, because protect_secret starts from a
    // QString. FF and FE occur nowhere in valid UTF-8, so the envelope opens correctly and only
    // its contents are refused.
    const QString sealed = QString::fromStdString(protect_user_secret("\xff\xfe"));
    EXPECT_EQ(unreadable_message(sealed), "已保存的 Key 无法解密：其中的内容不是有效的 UTF-8 文本");
}

TEST_F(Envelope, AnUnusableKeyFileIsReportedAndNeverReplaced) {
#ifdef _WIN32
    GTEST_SKIP() << "the user's key file is the libsodium half's; Windows protects keys with "
                    "DPAPI, which keeps no file";
#endif
    // This first save also makes the key file that the next lines spoil.
    const QString envelope = protect_secret("sk-before");
    const std::string key_path = temp / "data-home/PavroAI/secret.key";
    // The stream is a temporary, closed at the end of this statement, so the five bytes are on
    // disk before the key is read again.
    std::ofstream(key_path, std::ios::binary | std::ios::trunc) << "short";
    const QString reason =
        QString::fromStdString(key_path) + QStringLiteral("（大小为 5 字节，应为 32 字节）");
    EXPECT_EQ(unreadable_message(envelope),
              "本机密钥文件不可用：" + reason + "；已保存的 Key 暂时无法使用");
    try {
        protect_secret("sk-after");
        ADD_FAILURE() << "a key was saved over an unusable key file";
    } catch (const StoreError& e) {
        // Saving gives the same reason as reading but another ending, so the user learns which of
        // the two failed.
        EXPECT_EQ(e.message(), "本机密钥文件不可用：" + reason + "；无法保存新的 Key");
    }
    // Replacing the file would lose for good the key that older envelopes were sealed with, so it
    // must keep its five bytes.
    EXPECT_EQ(std::filesystem::file_size(key_path), 5U) << "the broken key file is not replaced";
}

TEST_F(Envelope, ADeletedKeyFileIsAnErrorUntilANewKeyIsSaved) {
#ifdef _WIN32
    GTEST_SKIP() << "the user's key file is the libsodium half's; Windows protects keys with "
                    "DPAPI, which keeps no file";
#endif
    const QString envelope = protect_secret("sk-before");
    const std::string key_path = temp / "data-home/PavroAI/secret.key";
    // Asserted because remove returns false when there was no file, and the rest would then test
    // nothing.
    ASSERT_TRUE(std::filesystem::remove(key_path));
    EXPECT_EQ(unreadable_message(envelope),
              "本机密钥文件不可用：" + QString::fromStdString(key_path) +
                  "（文件或文件夹不存在）；已保存的 Key 暂时无法使用");
    EXPECT_FALSE(std::filesystem::exists(key_path)) << "reading makes no key";

    // Saving is a first use again: a new key file is made for the new key,
    // and what the lost key sealed stays unreadable.
    const QString fresh = protect_secret("sk-after");
    EXPECT_TRUE(std::filesystem::exists(key_path));
    EXPECT_EQ(unprotect_secret(fresh), "sk-after");
    // The new file holds a different key, so the old envelope's error changes from a missing key
    // file to one that cannot be opened.
    EXPECT_EQ(unreadable_message(envelope), UNOPENABLE);
}

}  // namespace
}  // namespace pavro
