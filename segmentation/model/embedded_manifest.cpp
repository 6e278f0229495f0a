#include "embedded_manifest.h"

#include <QFile>
#include <QFileInfo>

#include <cstring>

namespace ravel {

namespace {
// Reads a base-128 varint of at most 10 bytes that must end before `end`.
bool readVarint(const uint8_t*& pos, const uint8_t* end, uint64_t& value) {
    value = 0;
    for (int i = 0; i < 10; ++i) {
        if (pos >= end) return false;
        const uint8_t byte = *pos++;
        value |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
        if (!(byte & 0x80)) return true;
    }
    return false;
}

// Length fields are compared against the bytes left, never added to a pointer first: a
// length near 2^64 would otherwise wrap the pointer around and pass the check.
bool fits(const uint8_t* pos, const uint8_t* end, uint64_t length) {
    return length <= static_cast<uint64_t>(end - pos);
}

const QString kParseFailure = QStringLiteral("the model file is not a parsable ONNX protobuf");
}  // namespace

bool skipProtobufField(const uint8_t*& pos, const uint8_t* end, uint32_t wireType) {
    uint64_t v = 0;
    switch (wireType) {
    case 0:
        return readVarint(pos, end, v);
    case 1:
        if (!fits(pos, end, 8)) return false;
        pos += 8;
        return true;
    case 2:
        if (!readVarint(pos, end, v) || !fits(pos, end, v)) return false;
        pos += v;
        return true;
    case 5:
        if (!fits(pos, end, 4)) return false;
        pos += 4;
        return true;
    default:
        return false;
    }
}

bool scanEmbeddedManifestBytes(const QByteArray& data, QByteArray* value, QString* error) {
    if (value) value->clear();
    const auto* pos = reinterpret_cast<const uint8_t*>(data.constData());
    const uint8_t* end = pos + data.size();
    auto fail = [&] {
        if (error) *error = kParseFailure;
        return false;
    };
    static const char kKey[] = "ravel.manifest";
    const size_t keyLength = sizeof(kKey) - 1;
    while (pos < end) {
        uint64_t tag = 0;
        if (!readVarint(pos, end, tag) || (tag >> 3) == 0) return fail();
        const uint32_t wire = static_cast<uint32_t>(tag & 7);
        const uint64_t field = tag >> 3;
        if (wire != 2) {
            if (!skipProtobufField(pos, end, wire)) return fail();
            continue;
        }
        uint64_t length = 0;
        if (!readVarint(pos, end, length) || !fits(pos, end, length)) return fail();
        const uint8_t* fieldEnd = pos + length;
        if (field == 14 && length > 0) {
            const uint8_t* key = nullptr;
            uint64_t keyLen = 0;
            const uint8_t* val = nullptr;
            uint64_t valLen = 0;
            bool hasKey = false, hasValue = false;
            while (pos < fieldEnd) {
                uint64_t t = 0;
                if (!readVarint(pos, fieldEnd, t) || (t >> 3) == 0) return fail();
                const uint32_t w = static_cast<uint32_t>(t & 7);
                const uint64_t f = t >> 3;
                if (w == 2 && (f == 1 || f == 2)) {
                    uint64_t l = 0;
                    if (!readVarint(pos, fieldEnd, l) || !fits(pos, fieldEnd, l)) return fail();
                    if (f == 1) {
                        key = pos;
                        keyLen = l;
                        hasKey = true;
                    } else {
                        val = pos;
                        valLen = l;
                        hasValue = true;
                    }
                    pos += l;
                } else if (!skipProtobufField(pos, fieldEnd, w)) {
                    return fail();
                }
            }
            if (hasKey && hasValue && keyLen == keyLength && std::memcmp(key, kKey, keyLength) == 0) {
                if (value) *value = QByteArray(reinterpret_cast<const char*>(val), static_cast<qsizetype>(valLen));
                return true;
            }
        }
        pos = fieldEnd;
    }
    return false;
}

bool scanEmbeddedManifest(const QString& modelPath, QByteArray* value, QString* error) {
    if (value) value->clear();
    // Only regular files are scanned: opening a FIFO would block and a device such as
    // /dev/zero would be read without end. Such a path counts as unreadable.
    if (!QFileInfo(modelPath).isFile()) return false;
    QFile file(modelPath);
    if (!file.open(QIODevice::ReadOnly)) return false;
    if (file.size() > kMaxScannedModelBytes) {
        if (error) *error = QStringLiteral("model file is too large to scan for embedded metadata");
        return false;
    }
    const QByteArray data = file.readAll();
    return scanEmbeddedManifestBytes(data, value, error);
}

}  // namespace ravel
