// Test helper: writes the few protobuf pieces that model files with embedded metadata need.
#pragma once

#include <QByteArray>

#include <cstdint>

namespace ravel::test {

inline QByteArray varint(uint64_t v) {
    QByteArray out;
    do {
        uint8_t b = v & 0x7f;
        v >>= 7;
        if (v) b |= 0x80;
        out.append(static_cast<char>(b));
    } while (v);
    return out;
}
inline QByteArray lenField(uint64_t field, const QByteArray& payload) {
    return varint(field << 3 | 2) + varint(static_cast<uint64_t>(payload.size())) + payload;
}

}  // namespace ravel::test
