// Exchange files through the exported facade alone: open reads their records with the scene
// reader, openFrame unpacks their keyframes, and a broken keyframe is status 7.
#include "QuillonAPI.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

class Writer {
public:
    template <class T>
    Writer& put(T v) {
        char b[sizeof(T)];
        std::memcpy(b, &v, sizeof(T));
        s.append(b, sizeof(T));
        return *this;
    }
    Writer& raw(const std::string& b) {
        s += b;
        return *this;
    }
    std::string s;
};

// One keyframe record body: identity rotation, translation (tx, 0, 0), every optional header
// field, a 32 x 24 colour image and a 32 x 24 depth image, padded to the minimum length.
std::string keyframeBody(double tx, const char* colourTag) {
    Writer w;
    const double rot[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    for (double v : rot)
        w.put(v);
    w.put(tx).put(0.0).put(0.0);
    w.put<std::int32_t>(48);
    for (float v : {500.0f, 500.0f, 15.5f, 11.5f, 0.0f, 0.0f, 0.0f})
        w.put(v);
    w.put<std::uint32_t>(32).put<std::uint32_t>(24).put<std::uint32_t>(0).put<std::uint32_t>(0).put<std::uint32_t>(1);
    w.put<std::uint32_t>(0).put<std::uint32_t>(32).put<std::uint32_t>(24).put<std::uint32_t>(32).put<std::uint32_t>(24);
    w.raw(std::string(colourTag, 8)).put<std::uint32_t>(32).put<std::uint32_t>(24);
    for (int i = 0; i < 32 * 24; ++i)
        w.put<std::uint8_t>(static_cast<std::uint8_t>(i)).put<std::uint8_t>(100).put<std::uint8_t>(200);
    w.raw("DEPTH16_").put<std::uint32_t>(32).put<std::uint32_t>(24);
    for (int i = 0; i < 32 * 24; ++i)
        w.put<std::uint16_t>(1500);
    if (w.s.size() < 10001)
        w.s.append(10001 - w.s.size(), '\0');
    return w.s;
}

std::string exchangeFile(const char* secondColourTag) {
    Writer w;
    w.raw("QL_TARVOLINDE___");
    w.put<std::uint32_t>(0).put<std::uint32_t>(4).put<std::uint32_t>(2);
    for (const auto& [id, body] : {std::pair<std::uint32_t, std::string>{1000, keyframeBody(1.0, "RGB8____")},
                                   std::pair<std::uint32_t, std::string>{1001, keyframeBody(2.0, secondColourTag)}})
        w.put(id).put(static_cast<std::uint32_t>(body.size())).raw(body);
    return w.s;
}

struct TempPath {
    std::string path;
    explicit TempPath(const std::string& bytes) {
        char name[] = "/tmp/sdkexchangeXXXXXX";
        const int fd = mkstemp(name);
        close(fd);
        path = name;
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    ~TempPath() { std::remove(path.c_str()); }
};

} // namespace

TEST(ExchangeCaller, FramesOpenThroughTheFacade) {
    TempPath file(exchangeFile("RGB8____"));
    QuillonAPI api;
    ASSERT_EQ(api.open(file.path.c_str(), nullptr), 0);
    EXPECT_EQ(api.getFrameCount(), 2);
    ASSERT_EQ(api.openFrame(1), 0);
    EXPECT_EQ(api.getFrameSizeX(), 32);
    unsigned char r = 0, g = 0, b = 0;
    // Green and blue are the same in every pixel of the record.
    ASSERT_EQ(api.getColourAtPixel(10, 10, r, g, b), 0);
    EXPECT_EQ(g, 100);
    EXPECT_EQ(b, 200);
}

TEST(ExchangeCaller, BrokenKeyframeIsStatusSeven) {
    TempPath file(exchangeFile("RGB8___?"));
    QuillonAPI api;
    ASSERT_EQ(api.open(file.path.c_str(), nullptr), 0);
    EXPECT_EQ(api.openFrame(0), 0);
    EXPECT_EQ(api.openFrame(1), 7);
    // The exchange reader's exception type is part of the public header, so callers of the
    // operations that let it pass can catch it by type.
    try {
        throw tarvolinde_interface::ReadException{2};
    } catch (const tarvolinde_interface::ReadException& e) {
        EXPECT_EQ(e.code, 2);
    }
}
