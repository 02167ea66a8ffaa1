// Strict standard Base64: the RFC 4648 vectors, and everything a strict reader
// must refuse.
#include "desktop_app/platform/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace pavro {
namespace {

struct Vector {
    std::string bytes;
    std::string text;
};

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
    const Vector vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\0\xff\xfe", 3), "AP/+"},
        {"\xfb\xff", "+/8="},
        {"sk-test", "c2stdGVzdA=="},
    };
    for (const Vector& v : vectors) {
        EXPECT_EQ(base64_encode(v.bytes), v.text);
        const auto decoded = base64_decode(v.text);
        ASSERT_TRUE(decoded.has_value()) << v.text;
        EXPECT_EQ(*decoded, v.bytes) << v.text;
    }
}

TEST(Base64, RoundTripsEveryByteValueAndLength) {
    std::string bytes;
    for (int i = 0; i < 300; ++i) {
        bytes += static_cast<char>(i * 7 & 0xFF);
        const auto decoded = base64_decode(base64_encode(bytes));
        ASSERT_TRUE(decoded.has_value());
        ASSERT_EQ(*decoded, bytes);
    }
}

TEST(Base64, RefusesWhatAStandardEncoderWouldNotWrite) {
    const char* refused[] = {
        "Zg",         // padding missing
        "Zg=",        // padding short
        "Zm9",        // length not a multiple of four
        "Zg==Zg==",   // padding in the middle
        "=Zg=",       // padding first
        "Zh==",       // non-zero bits after the last byte
        "Zm9=",       // non-zero bits after the last byte
        "Zm9v\n",     // whitespace
        "Zm 9v",      // whitespace
        "Zm9v-_==",   // URL-safe alphabet
        "Z===",       // too much padding
        "====",       // padding only
        "Zm9v YmFy",  // space between groups
        "é===",       // non-ASCII
    };
    for (const char* text : refused) {
        EXPECT_FALSE(base64_decode(text).has_value()) << text;
    }
}

}  // namespace
}  // namespace pavro
