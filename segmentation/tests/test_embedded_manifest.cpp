/*
 * Feeds hand-built protobuf bytes to two scanners and checks what they report: one looks up the
 * manifest text stored in an ONNX model's metadata, the other lists where a model's tensors keep
 * their data in separate files. Small builders wrap bytes into tagged fields, so a model is
 * composed from the inside out, and tables of cases hold the expected results. Output arguments
 * are often filled with stale values before a call, which shows whether the scanner clears,
 * replaces or leaves them. A further test runs the manifest lookup on real paths, including ones
 * that cannot be read as ordinary files.
 */
#include "model/embedded_manifest.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "protobuf_writer.h"
#include <sys/stat.h>

using namespace ravel;
using ravel::test::lenField;
using ravel::test::varint;

namespace {
// One metadata entry as it lies in the model: field 14 of the model wraps a message with the key
// in field 1 and the value in field 2. Both lengths come from lenField, so cases that need a wrong
// length write the inner bytes by hand.
QByteArray entry(const QByteArray& key, const QByteArray& value) {
    return lenField(14, lenField(1, key) + lenField(2, value));
}

// The field `value` is compared only where `found` is true; otherwise the output must be empty.
// `parseError` tells a damaged input from a sound one without the key, since both return false.
struct ScanCase {
    const char* name;
    QByteArray data;
    bool found;
    QByteArray value;
    bool parseError;
};
}  // namespace

TEST(EmbeddedManifest, ByteLevelCases) {
    // Fields a scanner has to step over by the width of their wire type: a varint, a
    // length-delimited string, four raw bytes (tag 5 << 3 | 5 = 45) and eight raw bytes (tag 6 <<
    // 3 | 1 = 49). A wrong width would make the following entry start in the middle of other data.
    const QByteArray prefix = varint(1 << 3 | 0) + varint(8) + lenField(2, "ravel-tests") + varint(5 << 3 | 5) +
                              QByteArray(4, 'x') + varint(6 << 3 | 1) + QByteArray(8, 'y');
    // The damaged inputs aim at separate checks. JSON text fails because '{' is 0x7B = 123, which
    // reads as field 15 with wire type 3, a group start. A length of 2^63 turns negative in a
    // signed 64-bit type, and 2^64-1 added to a position wraps round to one less, so a check by
    // plain addition would let it pass. The overlong varints have ten bytes that all announce
    // another, one more than 64 bits can need.
    const ScanCase cases[] = {
        {"empty", QByteArray(), false, {}, false},
        {"json text", QByteArray("{\"model_name\": \"x\"}"), false, {}, true},
        {"one entry after other fields", prefix + entry("ravel.manifest", "{}"), true, "{}", false},
        {"first of two entries wins", entry("ravel.manifest", "first") + entry("ravel.manifest", "second"), true,
         "first", false},
        {"key without value", lenField(14, lenField(1, "ravel.manifest")), false, {}, false},
        {"empty value matches", entry("ravel.manifest", ""), true, "", false},
        {"zero-length entry skipped", lenField(14, {}) + entry("ravel.manifest", "v"), true, "v", false},
        {"longer key", entry("ravel.manifest2", "v"), false, {}, false},
        {"other case", entry("Ravel.Manifest", "v"), false, {}, false},
        {"later key field replaces earlier", lenField(14, lenField(1, "x") + lenField(1, "ravel.manifest") +
                                                              lenField(2, "v")),
         true, "v", false},
        {"length beyond the data", varint(3 << 3 | 2) + varint(100) + "abc", false, {}, true},
        {"length 2^63 refused", varint(3 << 3 | 2) + varint(uint64_t{1} << 63) + "abc", false, {}, true},
        {"length 2^64-1 refused", varint(3 << 3 | 2) + varint(~uint64_t{0}) + "abc", false, {}, true},
        {"overlong tag varint", QByteArray(10, '\x80') + QByteArray(1, '\x01'), false, {}, true},
        {"overlong value varint", varint(1 << 3 | 0) + QByteArray(10, '\xff') + QByteArray(1, '\x01'), false, {},
         true},
        {"field number 0", varint(0 << 3 | 0) + varint(1), false, {}, true},
        {"group wire type", varint(2 << 3 | 3), false, {}, true},
        {"truncated fixed64", varint(2 << 3 | 1) + "abc", false, {}, true},
        {"entry length past the entry", lenField(14, varint(1 << 3 | 2) + varint(50) + "ravel"), false, {}, true},
        {"fault stops before a later match", varint(2 << 3 | 7) + entry("ravel.manifest", "v"), false, {}, true},
    };
    for (const ScanCase& c : cases) {
        // Neither output starts empty, so a scan that returns false without clearing the value
        // fails here, and so does one that touches the error text when the bytes were merely
        // without a manifest.
        QByteArray value = "stale";
        QString error = "untouched";
        const bool found = scanEmbeddedManifestBytes(c.data, &value, &error);
        EXPECT_EQ(found, c.found) << c.name;
        if (c.found) EXPECT_EQ(value, c.value) << c.name;
        else EXPECT_TRUE(value.isEmpty()) << c.name;
        // A missing key is no error: the message is written for unparsable bytes alone, and in the
        // other cases the caller's text stays as it was.
        EXPECT_EQ(error, c.parseError ? QString("the model file is not a parsable ONNX protobuf") : QString("untouched"))
            << c.name;
    }
}

// Paths that cannot be read as a model give false and no message, while a file that is too large
// gives false with one. The error string is shared by the calls and never reset, so the check that
// expects a message has to stay last.
TEST(EmbeddedManifest, FilesOnDisk) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QString error;
    QByteArray value;
    EXPECT_FALSE(scanEmbeddedManifest(dir.filePath("missing.onnx"), &value, &error));
    EXPECT_TRUE(error.isEmpty());

    // Paths that are not regular files are unreadable models: never blocked on, never read.
    const QByteArray fifo = QFile::encodeName(dir.filePath("pipe.onnx"));
    // Opening a pipe for reading blocks until a writer appears, and none ever does here, so a
    // scanner that simply opened the path would hang the test.
    ASSERT_EQ(::mkfifo(fifo.constData(), 0600), 0);
    // The device /dev/zero opens at once but has no end, so reading it whole would never finish;
    // the directory covers a path that exists but holds no bytes of its own.
    for (const QString& path : {QString::fromLocal8Bit(fifo), QStringLiteral("/dev/zero"), dir.path()}) {
        EXPECT_FALSE(scanEmbeddedManifest(path, &value, &error)) << path.toStdString();
        EXPECT_TRUE(error.isEmpty()) << path.toStdString();
    }

    // A generated model carries its manifest as metadata.
    const QString models = qEnvironmentVariable("RAVEL_MODEL_DIR");
    // Runs only where RAVEL_MODEL_DIR names the generated models; without it this part is passed
    // over and the test can still succeed. The second model has no manifest, which must leave the
    // error empty.
    if (!models.isEmpty()) {
        EXPECT_TRUE(scanEmbeddedManifest(models + "/io_shapes.onnx", &value, &error));
        EXPECT_EQ(value, QByteArray("{\"model_name\": \"PointNet\"}"));
        EXPECT_FALSE(scanEmbeddedManifest(models + "/typed.onnx", &value, &error));
        EXPECT_TRUE(error.isEmpty());
    }

    // A file over the limit is not read (sparse, so it costs no disk space).
    QFile big(dir.filePath("big.onnx"));
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    // One byte over the limit is the smallest size that must be refused, so this also pins the
    // limit itself as still allowed to be no larger than the constant.
    ASSERT_TRUE(big.resize(kMaxScannedModelBytes + 1));
    big.close();
    EXPECT_FALSE(scanEmbeddedManifest(big.fileName(), &value, &error));
    EXPECT_EQ(error, QString("model file is too large to scan for embedded metadata"));
}

namespace {
// A tensor kept as external data at `location`, with the other entries a model carries.
QByteArray externalTensor(const QByteArray& location) {
    // External data is described by key and value strings in field 13 of the tensor, one field per
    // pair, so numbers such as the offset travel as decimal text.
    auto pair = [](const QByteArray& key, const QByteArray& value) {
        return lenField(13, lenField(1, key) + lenField(2, value));
    };
    // The offset stands before the location and the length after it, so a reader cannot count on
    // having the location when it meets the other entries. The closing field 14 with value 1 marks
    // the tensor's data as external.
    return lenField(8, "w") + pair("offset", "0") + pair("location", location) + pair("length", "8") +
           varint(14 << 3 | 0) + varint(1);
}
QByteArray graphWith(const QByteArray& fields) { return lenField(7, fields); }
QByteArray nodeWithAttribute(const QByteArray& attribute) { return lenField(1, lenField(5, attribute)); }
// A node field whose op_type follows its attribute, as a parser may meet it.
QByteArray nodeOf(const QByteArray& opType, const QByteArray& attribute) {
    // Because the type comes last, a reader that decides on the tensor while reading the attribute
    // does not yet know whether the node is a Constant.
    return lenField(1, lenField(5, attribute) + lenField(4, opType));
}
// The locations of externalTensor, whose data takes 8 bytes at offset 0.
ExternalDataLocation notByPath(const char* location) { return {location, false, 0, 8}; }
// The expected result for a tensor whose data is read by path; notByPath differs only in that
// flag. The offset 0 and the 8 bytes repeat the entries externalTensor writes, so the two must be
// changed together.
ExternalDataLocation byPath(const char* location) { return {location, true, 0, 8}; }
}  // namespace

namespace ravel {
// GoogleTest finds this printer by argument-dependent lookup, which is why it stands in the
// namespace of the type and not in the unnamed one. Without it a failed comparison would show raw
// bytes.
void PrintTo(const ExternalDataLocation& l, std::ostream* os) {
    *os << "'" << l.location << "'" << (l.readByPath ? " by path" : "") << " " << l.bytes << " bytes at " << l.offset;
}
}  // namespace ravel

// Checks both which tensors are found, in the order they are met, and whether each is flagged as
// read by path. The flag is clear for initializers of the main and training graphs and for the
// tensor of a Constant node directly in them; tensors in subgraphs, functions, sparse tensors and
// other attributes carry it.
TEST(ExternalDataLocations, EveryPlaceAModelHoldsTensors) {
    const QByteArray initializer = lenField(5, externalTensor("init.bin"));
    QByteArray deep = lenField(5, externalTensor("deep.bin"));  // graph fields
    // Each pass wraps the graph fields in a graph, an attribute and a node, so 40 passes give 120
    // nested messages, past protobuf's default recursion limit of 100.
    for (int level = 0; level < 40; ++level) deep = nodeWithAttribute(lenField(6, deep));  // 3 messages a level
    QByteArray groups = varint(1 << 3 | 0) + varint(1);
    // Each pass puts a start tag in front and the matching end tag behind, giving 120 groups
    // inside one another around a single varint. They belong to an unknown field, so depth must be
    // counted even in data that is only skipped.
    for (int level = 0; level < 120; ++level) groups = varint(99 << 3 | 3) + groups + varint(99 << 3 | 4);
    struct Case {
        const char* name;
        QByteArray model;
        ExternalDataScan outcome;
        std::vector<ExternalDataLocation> locations;
    };
    // The 5 here is the tensor field of an attribute, while the 5 in `initializer` is the
    // initializer field of a graph: the same bytes mean different things by the message around
    // them.
    const QByteArray constantTensor = lenField(5, externalTensor("c.bin"));
    // In the Constant case the third node says Constant and then Identity, so its tensor is read
    // by path; the fourth says them the other way round and its tensor is not. The type must
    // therefore be settled at the end of the node, not at its first op_type.
    const Case cases[] = {
        {"graph initializer", graphWith(lenField(2, "g") + initializer), ExternalDataScan::Complete,
         {notByPath("init.bin")}},
        {"sparse initializer values and indices",
         graphWith(lenField(15, lenField(1, externalTensor("v.bin")) + lenField(2, externalTensor("i.bin")))),
         ExternalDataScan::Complete, {byPath("v.bin"), byPath("i.bin")}},
        {"attribute tensors and sparse tensors",
         graphWith(nodeWithAttribute(lenField(5, externalTensor("t.bin")) + lenField(10, externalTensor("ts.bin")) +
                                     lenField(22, lenField(1, externalTensor("s.bin"))) +
                                     lenField(23, lenField(2, externalTensor("ss.bin"))))),
         ExternalDataScan::Complete, {byPath("t.bin"), byPath("ts.bin"), byPath("s.bin"), byPath("ss.bin")}},
        // Only a Constant node's tensor is made an initializer, whatever its domain; the last
        // op_type written is the node's.
        {"Constant nodes of the main graph",
         graphWith(lenField(1, lenField(5, constantTensor + lenField(10, externalTensor("ct.bin")) +
                                               lenField(22, lenField(1, externalTensor("cs.bin")))) +
                                   lenField(4, "Constant") + lenField(7, "custom.domain")) +
                   nodeOf("ConstantOfShape", lenField(5, externalTensor("shape.bin"))) +
                   lenField(1, lenField(4, "Constant") + lenField(4, "Identity") + lenField(5, constantTensor)) +
                   lenField(1, lenField(4, "Identity") + lenField(5, constantTensor) + lenField(4, "Constant"))),
         ExternalDataScan::Complete,
         {notByPath("c.bin"), byPath("ct.bin"), byPath("cs.bin"), byPath("shape.bin"), byPath("c.bin"),
          notByPath("c.bin")}},
        {"subgraphs of a node",
         graphWith(nodeOf("If", lenField(6, initializer) + lenField(11, nodeOf("Constant", constantTensor))) +
                   nodeOf("Constant", lenField(6, initializer))),
         ExternalDataScan::Complete, {byPath("init.bin"), byPath("c.bin"), byPath("init.bin")}},
        // An inference session never reads the training graphs.
        {"functions and training graphs",
         lenField(25, lenField(7, lenField(5, lenField(5, externalTensor("f.bin"))) + lenField(4, "Constant")) +
                          lenField(11, lenField(5, externalTensor("fa.bin")))) +
             lenField(20, lenField(1, initializer) + lenField(2, nodeOf("Constant", constantTensor))),
         ExternalDataScan::Complete, {byPath("f.bin"), byPath("fa.bin"), notByPath("init.bin"), notByPath("c.bin")}},
        {"a second graph field", graphWith({}) + graphWith(initializer), ExternalDataScan::Complete,
         {notByPath("init.bin")}},
        {"other keys and other messages", lenField(14, lenField(1, "location") + lenField(2, "meta.bin")) +
                                              graphWith(lenField(11, lenField(1, "location")) +
                                                        lenField(5, lenField(13, lenField(1, "offset") + lenField(2, "9")))),
         ExternalDataScan::Complete, {}},
        {"a group is skipped, not an end", varint(30 << 3 | 3) + varint(1 << 3 | 2) + varint(1) + "x" +
                                               varint(30 << 3 | 4) + graphWith(initializer),
         ExternalDataScan::Complete, {notByPath("init.bin")}},
        {"subgraphs nested beyond the parser's depth", graphWith(deep), ExternalDataScan::TooDeep, {}},
        {"groups nested beyond the parser's depth", groups + graphWith(initializer), ExternalDataScan::TooDeep, {}},
        {"not a protobuf", QByteArray("not a graph"), ExternalDataScan::NotProtobuf, {}},
        {"group ended by another field", varint(30 << 3 | 3) + varint(31 << 3 | 4), ExternalDataScan::NotProtobuf, {}},
        {"truncated tensor", graphWith(lenField(5, externalTensor("init.bin").left(10))),
         ExternalDataScan::NotProtobuf, {}},
    };
    for (const Case& c : cases) {
        // The stale element must be gone after a complete scan, also in the case that expects no
        // locations at all.
        std::vector<ExternalDataLocation> locations{byPath("stale")};
        const auto* bytes = reinterpret_cast<const uint8_t*>(c.model.constData());
        const ExternalDataScan outcome = externalDataLocations(bytes, static_cast<size_t>(c.model.size()), locations);
        EXPECT_EQ(outcome, c.outcome) << c.name;
        // After any other outcome the list is not compared, so callers have no promise about what
        // it holds then.
        if (c.outcome == ExternalDataScan::Complete) {
            EXPECT_EQ(locations, c.locations) << c.name;
        }
    }
}

// The range comes from the offset and length entries where they are usable, and otherwise from the
// dimensions times the element size. Where no size can be worked out, the result is the largest
// 64-bit number, meaning no known bound.
TEST(ExternalDataLocations, TheRangeATensorTakesOfItsFile) {
    // A graph initializer named by `fields` (TensorProto fields) whose data lies in "w.bin".
    const auto pair = [](const QByteArray& key, const QByteArray& value) {
        return lenField(13, lenField(1, key) + lenField(2, value));
    };
    const auto number = [](uint64_t field, uint64_t value) { return varint(field << 3 | 0) + varint(value); };
    const QByteArray at = pair("location", "w.bin");
    // Dimensions 2 and 3 with element type 1, a 4-byte float: 2 x 3 x 4 = 24 bytes, the figure
    // several cases fall back to.
    const QByteArray floats2x3 = number(1, 2) + number(1, 3) + number(2, 1);
    constexpr uint64_t kNoBound = UINT64_MAX;
    struct Case {
        const char* name;
        QByteArray fields;
        uint64_t offset, bytes;
    };
    // Some results worked out: the length entry 12 beats the 24 bytes of the dimensions; packed
    // dimensions of 8-byte integers give 2 x 3 x 8 = 48; five four-bit elements take 20 bits, so 3
    // bytes. A product of 2^40 and 2^40 is 2^80, which would wrap to 0 if multiplied unchecked.
    // Entries that are not plain decimal numbers count as absent, so "-4" leaves offset 0 and
    // "0x10" leaves 24 bytes.
    const Case cases[] = {
        {"length entry", at + pair("offset", "16") + pair("length", "12") + floats2x3, 16, 12},
        {"dimensions times the float size", floats2x3 + at + pair("offset", "4"), 4, 24},
        {"packed dimensions", lenField(1, varint(2) + varint(3)) + number(2, 7) + at, 0, 48},
        {"no dimensions: one element", number(2, 11) + at, 0, 8},
        {"a dimension 0", number(1, 0) + number(1, 5) + number(2, 1) + at, 0, 0},
        {"four-bit elements, rounded up", number(1, 5) + number(2, 22) + at, 0, 3},
        {"string elements", number(1, 2) + number(2, 8) + at, 0, kNoBound},
        {"a type unknown here", number(1, 2) + number(2, 99) + at, 0, kNoBound},
        {"a negative dimension", number(1, static_cast<uint64_t>(-1)) + number(2, 1) + at, 0, kNoBound},
        {"dimensions beyond 64 bits", number(1, uint64_t{1} << 40) + number(1, uint64_t{1} << 40) + number(2, 1) + at, 0,
         kNoBound},
        {"the later offset and length", at + pair("offset", "4") + pair("length", "4") + pair("offset", "8") +
                                            pair("length", "2"),
         8, 2},
        {"empty entries are passed over", at + pair("offset", "4") + pair("offset", "") + pair("length", "") + floats2x3,
         4, 24},
        {"an offset that is no number", at + pair("offset", "-4") + floats2x3, 0, 24},
        {"a length that is no number", at + pair("length", "0x10") + floats2x3, 0, 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray model = lenField(7, lenField(5, c.fields));
        std::vector<ExternalDataLocation> locations;
        ASSERT_EQ(externalDataLocations(reinterpret_cast<const uint8_t*>(model.constData()),
                                        static_cast<size_t>(model.size()), locations),
                  ExternalDataScan::Complete);
        // Has to stop the test on failure, because the next lines read element 0.
        ASSERT_EQ(locations.size(), 1u);
        EXPECT_EQ(locations[0].offset, c.offset);
        EXPECT_EQ(locations[0].bytes, c.bytes);
    }
    // A tensor with two location entries is read from the later one, which alone takes the range.
    const QByteArray twice = lenField(7, lenField(5, at + pair("location", "v.bin") + floats2x3));
    std::vector<ExternalDataLocation> locations;
    externalDataLocations(reinterpret_cast<const uint8_t*>(twice.constData()), static_cast<size_t>(twice.size()),
                          locations);
    EXPECT_EQ(locations, (std::vector<ExternalDataLocation>{{"w.bin", false, 0, 0}, {"v.bin", false, 0, 24}}));
}
