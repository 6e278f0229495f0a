#include "embedded_manifest.h"

#include "engine/regular_file.h"

#include <QFile>

#include <cstring>
#include <limits>
#include <utility>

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

// Nesting followed in a model's bytes (subgraphs of subgraphs, groups in groups); a protobuf
// parser refuses deeper messages by default as well.
constexpr int kMaxNesting = 100;

// The answer of a visitor of walkMessage after one field, and the outcome of a walk: Next (go on;
// the walk reached the end), Stop (the visitor has what it wants), Malformed (not a well-formed
// message), TooDeep (nested beyond kMaxNesting).
enum class Step { Next, Stop, Malformed, TooDeep };

// Skips a group whose start tag (field `field`) has been read, up to its matching end tag,
// as a protobuf parser does with an unknown group; `depth` is the nesting of the group.
Step skipGroup(const uint8_t*& pos, const uint8_t* end, uint64_t field, int depth) {
    uint64_t open[kMaxNesting + 1];
    size_t count = 0;
    open[count++] = field;
    while (count > 0) {
        uint64_t tag = 0;
        if (!readVarint(pos, end, tag) || (tag >> 3) == 0) return Step::Malformed;
        const uint32_t wire = static_cast<uint32_t>(tag & 7);
        if (wire == 3) {
            if (depth + static_cast<int>(count) >= kMaxNesting) return Step::TooDeep;
            open[count++] = tag >> 3;
        } else if (wire == 4) {
            if (open[count - 1] != (tag >> 3)) return Step::Malformed;
            --count;
        } else if (!skipProtobufField(pos, end, wire)) {
            return Step::Malformed;
        }
    }
    return Step::Next;
}

// Walks the fields of one protobuf message held in [pos, end), nested `depth` messages deep:
// each length-delimited field is handed to visit(field number, payload start, payload end), which
// answers with a Step, and each varint field to visitVarint(field number, value); fields of the
// other scalar wire types and groups are skipped. Returns Next when the walk reached the end, or
// the first answer other than Next; Malformed for a truncated varint or length, field number 0, a
// stray end of group or an unknown wire type.
template <class Visit, class VisitVarint>
Step walkMessage(const uint8_t* pos, const uint8_t* end, int depth, Visit&& visit, VisitVarint&& visitVarint) {
    while (pos < end) {
        uint64_t tag = 0;
        if (!readVarint(pos, end, tag) || (tag >> 3) == 0) return Step::Malformed;
        const uint32_t wire = static_cast<uint32_t>(tag & 7);
        if (wire == 3) {
            const Step skipped = skipGroup(pos, end, tag >> 3, depth + 1);
            if (skipped != Step::Next) return skipped;
            continue;
        }
        if (wire == 0) {
            uint64_t value = 0;
            if (!readVarint(pos, end, value)) return Step::Malformed;
            visitVarint(tag >> 3, value);
            continue;
        }
        if (wire != 2) {
            if (!skipProtobufField(pos, end, wire)) return Step::Malformed;
            continue;
        }
        uint64_t length = 0;
        if (!readVarint(pos, end, length) || !fits(pos, end, length)) return Step::Malformed;
        const uint8_t* payload = pos;
        pos += length;
        const Step step = visit(tag >> 3, payload, pos);
        if (step != Step::Next) return step;
    }
    return Step::Next;
}

// walkMessage with the varint fields skipped.
template <class Visit>
Step walkMessage(const uint8_t* pos, const uint8_t* end, int depth, Visit&& visit) {
    return walkMessage(pos, end, depth, std::forward<Visit>(visit), [](uint64_t, uint64_t) {});
}

// The key and value of a StringStringEntryProto (key 1, value 2; a later field replaces an
// earlier one, as a protobuf parser has it).
struct Entry {
    const uint8_t* key = nullptr;
    const uint8_t* keyEnd = nullptr;
    const uint8_t* value = nullptr;
    const uint8_t* valueEnd = nullptr;
    bool keyIs(const char* text) const {
        const size_t length = std::strlen(text);
        return key && static_cast<size_t>(keyEnd - key) == length && std::memcmp(key, text, length) == 0;
    }
};
Step readEntry(const uint8_t* pos, const uint8_t* end, int depth, Entry& entry) {
    return walkMessage(pos, end, depth, [&](uint64_t field, const uint8_t* b, const uint8_t* e) {
        if (field == 1) {
            entry.key = b;
            entry.keyEnd = e;
        } else if (field == 2) {
            entry.value = b;
            entry.valueEnd = e;
        }
        return Step::Next;
    });
}

// The ONNX messages that lead to tensors, and the fields through which they do.
enum class Message { Model, TrainingInfo, Function, Graph, Node, Attribute, SparseTensor, Tensor };
bool childMessage(Message parent, uint64_t field, Message& child) {
    struct Link {
        Message parent;
        uint64_t field;
        Message child;
    };
    static constexpr Link kLinks[] = {
        {Message::Model, 7, Message::Graph},              // graph
        {Message::Model, 20, Message::TrainingInfo},      // training_info
        {Message::Model, 25, Message::Function},          // functions
        {Message::TrainingInfo, 1, Message::Graph},       // initialization
        {Message::TrainingInfo, 2, Message::Graph},       // algorithm
        {Message::Function, 7, Message::Node},            // node
        {Message::Function, 11, Message::Attribute},      // attribute_proto
        {Message::Graph, 1, Message::Node},               // node
        {Message::Graph, 5, Message::Tensor},             // initializer
        {Message::Graph, 15, Message::SparseTensor},      // sparse_initializer
        {Message::Node, 5, Message::Attribute},           // attribute
        {Message::Attribute, 5, Message::Tensor},         // t
        {Message::Attribute, 6, Message::Graph},          // g
        {Message::Attribute, 10, Message::Tensor},        // tensors
        {Message::Attribute, 11, Message::Graph},         // graphs
        {Message::Attribute, 22, Message::SparseTensor},  // sparse_tensor
        {Message::Attribute, 23, Message::SparseTensor},  // sparse_tensors
        {Message::SparseTensor, 1, Message::Tensor},      // values
        {Message::SparseTensor, 2, Message::Tensor},      // indices
    };
    for (const Link& l : kLinks)
        if (l.parent == parent && l.field == field) {
            child = l.child;
            return true;
        }
    return false;
}

// How the runtime comes to the tensors beneath a message. Main: the message belongs to the
// main graph, outside any subgraph. FromMemory, ByPath, Unread: the tensors beneath it are taken
// from the in-memory files, looked for by path, or never read.
enum class Reach { Main, FromMemory, ByPath, Unread };
Reach childReach(Message parent, Reach reach, uint64_t field, bool constantNode) {
    if (reach != Reach::Main) return reach;
    switch (parent) {
    case Message::Model:
        return field == 7 ? Reach::Main : field == 20 ? Reach::Unread : Reach::ByPath;
    case Message::Graph:
        return field == 1 ? Reach::Main : field == 5 ? Reach::FromMemory : Reach::ByPath;
    case Message::Node:
        // The runtime makes the main graph's Constant nodes initializers before it reads them.
        return constantNode ? Reach::Main : Reach::ByPath;
    case Message::Attribute:
        return field == 5 ? Reach::FromMemory : Reach::ByPath;
    default:
        return Reach::ByPath;
    }
}

// Whether the node in [pos, end) is a Constant node; its op_type is read as a protobuf parser
// reads it, the last one written winning, wherever it stands among the fields.
Step readIsConstant(const uint8_t* pos, const uint8_t* end, int depth, bool& constant) {
    constant = false;
    return walkMessage(pos, end, depth, [&](uint64_t field, const uint8_t* b, const uint8_t* e) {
        if (field == 4) constant = e - b == 8 && std::memcmp(b, "Constant", 8) == 0;
        return Step::Next;
    });
}

uint64_t saturatedProduct(uint64_t a, uint64_t b) {
    if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
    return a * b;
}

// The bytes that `elements` elements of the ONNX data type `type` take in external data: the
// packed four-bit types take half a byte each, a string or a type unknown here no fixed size
// (UINT64_MAX).
uint64_t tensorDataBytes(uint64_t type, uint64_t elements) {
    switch (type) {
    case 2: case 3: case 9: case 17: case 18: case 19: case 20: case 24:  // (u)int8, bool, float8 types
        return elements;
    case 4: case 5: case 10: case 16:  // (u)int16, float16, bfloat16
        return saturatedProduct(elements, 2);
    case 1: case 6: case 12:  // float, int32, uint32
        return saturatedProduct(elements, 4);
    case 7: case 11: case 13: case 14:  // int64, double, uint64, complex64
        return saturatedProduct(elements, 8);
    case 15:  // complex128
        return saturatedProduct(elements, 16);
    case 21: case 22: case 23:  // uint4, int4, float4e2m1
        return elements / 2 + elements % 2;
    default:
        return std::numeric_limits<uint64_t>::max();
    }
}

// An external data entry's number (offset, length) as the runtime reads it: decimal digits only;
// false for anything else.
bool readEntryNumber(const Entry& entry, uint64_t& value) {
    if (entry.value == entry.valueEnd) return false;
    uint64_t v = 0;
    for (const uint8_t* p = entry.value; p < entry.valueEnd; ++p) {
        if (*p < '0' || *p > '9' || v > (std::numeric_limits<uint64_t>::max() - (*p - '0')) / 10) return false;
        v = v * 10 + (*p - '0');
    }
    value = v;
    return true;
}

// The location entries of the tensor held in [pos, end), each an entry of `locations`, the last of
// which (the one the runtime takes) gets the range of the file that the tensor's data takes.
Step collectTensor(const uint8_t* pos, const uint8_t* end, Reach reach, int depth,
                   std::vector<ExternalDataLocation>& locations) {
    const size_t first = locations.size();
    uint64_t elements = 1, type = 0, offset = 0, length = 0;
    bool lengthGiven = false;
    const auto dimension = [&](uint64_t d) {
        // A negative dimension, which the runtime refuses, counts as one of no bound.
        elements = saturatedProduct(elements, d > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                                                  ? std::numeric_limits<uint64_t>::max()
                                                  : d);
    };
    const Step walked = walkMessage(
        pos, end, depth,
        [&](uint64_t field, const uint8_t* b, const uint8_t* e) {
            if (field == 1) {  // dims, packed
                while (b < e) {
                    uint64_t d = 0;
                    if (!readVarint(b, e, d)) return Step::Malformed;
                    dimension(d);
                }
                return Step::Next;
            }
            if (field != 13) return Step::Next;  // external_data
            Entry entry;
            const Step read = readEntry(b, e, depth + 1, entry);
            if (read != Step::Next) return read;
            if (entry.keyIs("location")) {
                locations.push_back({std::string(reinterpret_cast<const char*>(entry.value),
                                                 static_cast<size_t>(entry.valueEnd - entry.value)),
                                     reach == Reach::ByPath});
                return Step::Next;
            }
            // The runtime passes over an offset or length with an empty value; a later one
            // replaces an earlier one.
            if (entry.value == entry.valueEnd) return Step::Next;
            if (entry.keyIs("offset")) {
                if (!readEntryNumber(entry, offset)) offset = 0;
            } else if (entry.keyIs("length")) {
                lengthGiven = readEntryNumber(entry, length);
            }
            return Step::Next;
        },
        [&](uint64_t field, uint64_t value) {
            if (field == 1)
                dimension(value);
            else if (field == 2)
                type = value;  // data_type
        });
    if (walked != Step::Next) return walked;
    if (locations.size() > first) {
        locations.back().offset = offset;
        locations.back().bytes = lengthGiven ? length : tensorDataBytes(type, elements);
    }
    return Step::Next;
}

Step collectLocations(const uint8_t* pos, const uint8_t* end, Message kind, Reach reach, int depth,
                      std::vector<ExternalDataLocation>& locations) {
    if (depth > kMaxNesting) return Step::TooDeep;
    if (kind == Message::Tensor) return collectTensor(pos, end, reach, depth, locations);
    bool constantNode = false;
    if (kind == Message::Node && reach == Reach::Main) {
        const Step read = readIsConstant(pos, end, depth, constantNode);
        if (read != Step::Next) return read;
    }
    return walkMessage(pos, end, depth, [&](uint64_t field, const uint8_t* b, const uint8_t* e) {
        Message child;
        if (!childMessage(kind, field, child)) return Step::Next;
        return collectLocations(b, e, child, childReach(kind, reach, field, constantNode), depth + 1, locations);
    });
}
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
    const auto* begin = reinterpret_cast<const uint8_t*>(data.constData());
    bool found = false;
    // metadata_props (14) entries; the first with the key wins.
    const Step walked = walkMessage(begin, begin + data.size(), 0, [&](uint64_t field, const uint8_t* b,
                                                                     const uint8_t* e) {
        if (field != 14) return Step::Next;
        Entry entry;
        const Step read = readEntry(b, e, 1, entry);
        if (read != Step::Next) return read;
        if (!entry.value || !entry.keyIs("ravel.manifest")) return Step::Next;
        if (value)
            *value = QByteArray(reinterpret_cast<const char*>(entry.value),
                                static_cast<qsizetype>(entry.valueEnd - entry.value));
        found = true;
        return Step::Stop;
    });
    if (walked != Step::Next && walked != Step::Stop) {
        if (error) *error = kParseFailure;
        return false;
    }
    return found;
}

bool scanEmbeddedManifest(const QString& modelPath, QByteArray* value, QString* error) {
    // Only regular files are scanned: opening a FIFO would block and a device such as
    // /dev/zero would be read without end. Such a path counts as unreadable.
    return scanEmbeddedManifestFile(openRegularFile(QFile::encodeName(modelPath).toStdString()), value, error);
}

bool scanEmbeddedManifestFile(int fd, QByteArray* value, QString* error) {
    if (value) value->clear();
    if (fd < 0) return false;
    QByteArray data;
    bool tooLarge = false;
    if (!readWholeFile(fd, data, static_cast<uint64_t>(kMaxScannedModelBytes), &tooLarge)) {
        if (tooLarge && error) *error = QStringLiteral("model file is too large to scan for embedded metadata");
        return false;
    }
    return scanEmbeddedManifestBytes(data, value, error);
}

ExternalDataScan externalDataLocations(const uint8_t* data, size_t size, std::vector<ExternalDataLocation>& locations) {
    locations.clear();
    switch (collectLocations(data, data + size, Message::Model, Reach::Main, 0, locations)) {
    case Step::Malformed:
        return ExternalDataScan::NotProtobuf;
    case Step::TooDeep:
        return ExternalDataScan::TooDeep;
    default:
        return ExternalDataScan::Complete;
    }
}

}  // namespace ravel
