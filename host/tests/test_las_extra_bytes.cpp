// The host's LAS extra-bytes record: plain bytes around three shared references.
#include "LasExtraBytesRecord.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(LasExtraBytesRecord, PlainBytesSurroundTheReferences)
{
    LasExtraBytesRecord r;
    const auto* base = reinterpret_cast<const unsigned char*>(&r);
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(r.head) - base, 0);
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(r.references) - base, 208);
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(r.tail) - base, 256);
    for (const auto& ref : r.references) EXPECT_FALSE(ref);
    for (uint8_t b : r.head) EXPECT_EQ(b, 0);
    for (uint8_t b : r.tail) EXPECT_EQ(b, 0);

    // A copy takes the plain bytes and shares the references.
    std::memset(r.head, 0x5a, sizeof r.head);
    std::memset(r.tail, 0xa5, sizeof r.tail);
    r.references[1] = std::make_shared<int>(7);
    const LasExtraBytesRecord copy = r;
    EXPECT_EQ(std::memcmp(copy.head, r.head, sizeof r.head), 0);
    EXPECT_EQ(std::memcmp(copy.tail, r.tail, sizeof r.tail), 0);
    EXPECT_EQ(copy.references[1], r.references[1]);
    EXPECT_EQ(r.references[1].use_count(), 2);
}

} // namespace
