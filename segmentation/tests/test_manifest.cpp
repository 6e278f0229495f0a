/*
 * Checks how a model's manifest is read from two sources, JSON text stored inside the model file
 * and a sidecar named after the model, and how text quoted in messages is cut and escaped. Some
 * tests write small files to a temporary directory and go through loadModelInfo; others pass a
 * JSON string to parseManifest or applyManifestJson. Both routes end in a ModelInfo, where the
 * tests look at the values, the bits in given and manifest_errors, while milder complaints arrive
 * separately as notes. Many expectations compare complete message texts, so rewording a message
 * means changing it here too.
 */
#include "engine/message_text.h"
#include "model/adapter.h"
#include "model/manifest.h"

#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "protobuf_writer.h"

using namespace ravel;
using ravel::test::lenField;
using ravel::test::varint;

namespace {

// A "model" file made of nothing but its metadata entry: enough for the raw scan.
struct ModelFiles {
    // The directory and its contents are deleted with this struct, so a path returned by model()
    // is good only while the ModelFiles object lives.
    QTemporaryDir dir;
    // A null embedded leaves the model file empty and a null sidecar writes no sidecar. Both texts
    // are written unchecked, so a test can supply broken JSON. Use a new name for each call: the
    // model file is truncated on reuse, but a sidecar left by an earlier call would still lie
    // beside it.
    QString model(const char* name, const char* embedded, const char* sidecar) {
        const QString path = dir.filePath(name);
        QFile m(path);
        m.open(QIODevice::WriteOnly);
        // In ONNX's ModelProto, field 14 is a metadata entry, itself a message with the key in
        // field 1 and the value in field 2, hence the nested lenField calls.
        if (embedded) m.write(lenField(14, lenField(1, "ravel.manifest") + lenField(2, embedded)));
        m.close();
        // The suffix is appended to the full file name, extension included: "both.onnx" gets
        // "both.onnx.meta.json".
        if (sidecar) {
            QFile s(path + ".meta.json");
            s.open(QIODevice::WriteOnly);
            s.write(sidecar);
        }
        return path;
    }
};

// Runs the key rules alone, without files, on a ModelInfo that still has its defaults. Text that
// is not a JSON object turns into an empty object here, so a typo in a test's JSON behaves like an
// empty manifest instead of failing. *notes is replaced, not appended to, which lets a test reuse
// one list; a call without notes leaves the earlier content of that list in place.
ModelInfo parse(const char* json, QStringList* notes = nullptr) {
    ModelInfo info;
    QStringList n;
    parseManifest(QJsonDocument::fromJson(json).object(), info, n);
    if (notes) *notes = n;
    return info;
}
}  // namespace

TEST(Manifest, DefaultsOfADescription) {
    const ModelInfo m;
    EXPECT_EQ(m.model_name, "FKAConv");
    EXPECT_EQ(m.in_channels, 3);
    EXPECT_EQ(m.num_classes, 2);
    EXPECT_EQ(m.num_points, 2500);
    EXPECT_EQ(m.num_neighbors, 16);
    EXPECT_EQ(m.feature_mode, "xyz");
    EXPECT_TRUE(m.recenter);
    EXPECT_FALSE(m.shift_min);
    EXPECT_EQ(m.feat_scale, 1.0);
    // No bit is set until a manifest key has been accepted, which is how a default is told apart
    // from a manifest value that happens to equal it.
    EXPECT_EQ(m.given, 0u);
    // Appending to the copy's error list must not show up in the original, so descriptions can be
    // copied and then changed independently.
    ModelInfo copy = m;
    copy.manifest_errors << "x";
    EXPECT_TRUE(m.manifest_errors.isEmpty());
}

TEST(Manifest, SourcesNotesAndConflicts) {
    ModelFiles f;
    struct Case {
        const char* name;
        const char* embedded;
        const char* sidecar;
        bool fromSidecar, fromEmbedded;
        // Expected values once both sources have been applied; 2 and 2500 are the defaults from
        // the previous test.
        int numClasses, numPoints;
        QStringList errors;       // with the source prefix stripped of the sidecar path
        // Null means the note is not checked for that case.
        const char* noteContains;
    };
    // In "both.onnx" the sidecar wins: 300 points replace 400 and 5 classes replace 4. The four
    // embedded labels fitted the embedded class count but not the final 5, so they are dropped
    // with a note. An unsupported sidecar version is an error while unparsable JSON is just a
    // note, yet in both cases the embedded 400 still applies and from_sidecar stays false.
    const Case cases[] = {
        {"none.onnx", nullptr, nullptr, false, false, 2, 2500, {}, "No manifest '"},
        {"sidecar.onnx", nullptr, R"({"num_points": 300, "num_classes": 2, "labels": {"values": [1, 2]}})", true, false,
         2, 300, {}, nullptr},
        {"embedded.onnx", R"({"num_points": 400})", nullptr, false, true, 2, 400, {}, nullptr},
        {"both.onnx", R"({"num_points": 400, "num_classes": 4, "labels": {"values": [1, 2, 3, 4]}})",
         R"({"num_points": 300, "num_classes": 5})", true, true, 5, 300, {},
         "embedded metadata: labels.values has 4 entries but the model has 5 classes - not applied"},
        {"newschema.onnx", R"({"num_points": 400})", R"({"schema_version": "2.0", "num_points": 300})", false, true, 2,
         400,
         {"schema version 2.0 is not supported (this plugin understands 1.x); the manifest's contents were ignored"},
         nullptr},
        {"garbage.onnx", R"({"num_points": 400})", "not json {", false, true, 2, 400, {},
         "is not a valid JSON object - ignoring it"},
        {"badembedded.onnx", "[1, 2]", nullptr, false, false, 2, 2500, {},
         "the embedded model metadata is not a valid JSON object - ignored"},
    };
    for (const Case& c : cases) {
        const QString path = f.model(c.name, c.embedded, c.sidecar);
        QString note;
        const ModelInfo m = loadModelInfo(path, &note);
        EXPECT_EQ(m.from_sidecar, c.fromSidecar) << c.name;
        EXPECT_EQ(m.from_embedded, c.fromEmbedded) << c.name;
        EXPECT_EQ(m.num_classes, c.numClasses) << c.name;
        EXPECT_EQ(m.num_points, c.numPoints) << c.name;
        // This has to be an ASSERT because the loop below indexes manifest_errors by the expected
        // count; a shorter list would be read past its end.
        ASSERT_EQ(m.manifest_errors.size(), c.errors.size()) << c.name << m.manifest_errors.join("|").toStdString();
        // The sidecar path is known only at run time, so the table holds the message without its
        // prefix. Passing both strings to one arg() call replaces them in a single pass, so a
        // percent sign in the path cannot be taken for a placeholder.
        for (qsizetype i = 0; i < c.errors.size(); ++i)
            EXPECT_EQ(m.manifest_errors[i], QString("manifest '%1.meta.json': %2").arg(path, c.errors[i])) << c.name;
        if (c.noteContains) {
            EXPECT_TRUE(note.contains(c.noteContains)) << c.name << ": " << note.toStdString();
        }
    }
    // Without any manifest: the no-manifest text, then the assumed defaults and the labels text.
    QString note;
    // Whether this list is passed decides where the assumed defaults are reported: without it they
    // are joined to the note after " | ", as the next check expects, and with it they are kept out
    // of the note.
    QStringList assumed;
    loadModelInfo(f.model("plain.onnx", nullptr, nullptr), &note);
    EXPECT_TRUE(note.endsWith(
        " | the model does not specify all preprocessing steps - assuming defaults: shift_min = false (points are "
        "shifted by the cloud minimum before subsampling), recenter = true (each patch is recentered on its mean), "
        "the model does not provide labels.values - the output scalar field will contain the model's class indices "
        "(0..1), not dataset labels"))
        << note.toStdString();
    // The two entries are the preprocessing defaults, gathered in one text, and the missing
    // labels.values. The note then has no " | " part.
    const ModelInfo m = loadModelInfo(f.model("plain2.onnx", nullptr, nullptr), &note, &assumed);
    EXPECT_EQ(assumed.size(), 2);
    EXPECT_FALSE(note.contains(" | "));
    // A SphereFormer manifest that gives shift_min keeps every other default; without it the
    // adapter's defaults apply.
    const ModelInfo sg = loadModelInfo(
        f.model("sg.onnx", nullptr, R"({"model_name": "SphereFormer", "preprocessing": {"shift_min": true}})"));
    // Compare with sd below: giving shift_min alone also changes recenter, from the adapter's
    // false back to the general true.
    EXPECT_TRUE(sg.shift_min);
    EXPECT_TRUE(sg.recenter);
    const ModelInfo sd = loadModelInfo(f.model("sd.onnx", nullptr, R"({"model_name": "SphereFormer"})"));
    EXPECT_FALSE(sd.shift_min);
    EXPECT_FALSE(sd.recenter);
    // A model name from embedded metadata selects adapter defaults just as one from a sidecar
    // does: shift_min is true here although a bare ModelInfo has false.
    const ModelInfo pn = loadModelInfo(f.model("pn.onnx", R"({"model_name": "PointNet"})", nullptr));
    EXPECT_TRUE(pn.shift_min);
}

TEST(Manifest, SidecarThatIsNotARegularFileIsIgnored) {
    // A FIFO under the sidecar's name must neither block the read nor be reported.
    ModelFiles f;
    const QString model = f.model("fifo.onnx", R"({"num_points": 400})", nullptr);
    // Opening a FIFO for reading waits until a writer appears, and none does here, so an
    // implementation that opens it without checking the file type would hang this test instead of
    // failing it. mkfifo needs a POSIX system.
    ASSERT_EQ(::mkfifo(QFile::encodeName(model + ".meta.json").constData(), 0600), 0);
    QString note;
    const ModelInfo info = loadModelInfo(model, &note, nullptr);
    EXPECT_FALSE(info.from_sidecar);
    EXPECT_TRUE(info.from_embedded);
    EXPECT_EQ(info.num_points, 400);
    EXPECT_TRUE(info.manifest_errors.isEmpty());
    EXPECT_FALSE(note.contains("meta.json")) << note.toStdString();
}

TEST(Manifest, SidecarBeyond16MiBIsRefusedUnread) {
    // Sparse sidecars of zeros: at the limit the file is read (and is no JSON, a note); one byte
    // more is a manifest error, and the embedded manifest is still read.
    ModelFiles f;
    struct Case {
        const char* name;
        qint64 size;
        bool refused;
    };
    // The limit is inclusive: 16 << 20 is 16777216 bytes, which is still read, and 16777217 is
    // refused.
    for (const Case c : {Case{"at.onnx", qint64{16} << 20, false}, Case{"beyond.onnx", (qint64{16} << 20) + 1, true}}) {
        const QString model = f.model(c.name, R"({"num_points": 400})", nullptr);
        QFile sidecar(model + ".meta.json");
        // Growing a new file with resize() writes no data, so 16 MiB costs little disk space where
        // the file system supports sparse files. The open must come first, which the &&
        // guarantees.
        ASSERT_TRUE(sidecar.open(QIODevice::WriteOnly) && sidecar.resize(c.size)) << c.name;
        sidecar.close();
        QString note;
        const ModelInfo info = loadModelInfo(model, &note);
        EXPECT_TRUE(info.from_embedded) << c.name;
        EXPECT_EQ(info.num_points, 400) << c.name;
        // The JSON complaint tells whether the content was looked at: zeros that were read fail to
        // parse and leave this note, while a refused file never gets as far as the parser.
        EXPECT_EQ(note.contains("is not a valid JSON object"), !c.refused) << c.name;
        const QStringList errors{"manifest '" + model +
                                 ".meta.json': the file is larger than 16 MiB, far beyond any manifest - refused"};
        // Comparing whole lists also proves that the refusal is reported once and that the file at
        // the limit adds no error.
        EXPECT_EQ(info.manifest_errors, c.refused ? errors : QStringList()) << c.name;
    }
}

TEST(Manifest, EmbeddedEntryBeyond16MiBIsRefusedUnparsed) {
    // The embedded entry, as the file scan or the runtime gives it, has the sidecar's bound: at the
    // limit it is read, one byte more is a manifest error and none of its keys is taken.
    struct Case {
        const char* name;
        qsizetype size;
        bool refused;
    };
    for (const Case c : {Case{"at", qsizetype{16} << 20, false}, Case{"beyond", (qsizetype{16} << 20) + 1, true}}) {
        QByteArray json = R"({"num_classes": 3, "padding": ""})";
        // The last two characters of the text are the closing quote and brace, so inserting at
        // size - 2 puts the filler inside the padding string and keeps the JSON valid. The filler
        // length is worked out before the insertion, which makes the total exactly c.size bytes.
        json.insert(json.size() - 2, QByteArray(c.size - json.size(), 'p'));
        ModelInfo info;
        EXPECT_EQ(applyManifestJson(info, json), !c.refused) << c.name;
        // num_classes comes before the padding, so an entry that was cut at the limit or partly
        // read could still show 3; the default proves that nothing was taken.
        EXPECT_EQ(info.num_classes, c.refused ? ModelInfo().num_classes : 3) << c.name;
        const QStringList errors{
            "embedded metadata: the ravel.manifest entry is larger than 16 MiB, far beyond any manifest - refused"};
        EXPECT_EQ(info.manifest_errors, c.refused ? errors : QStringList()) << c.name;
    }
}

TEST(Manifest, SchemaVersions) {
    // A bare major version, a higher minor version and no version at all are accepted without an
    // error.
    for (const char* ok : {R"({"schema_version": "1"})", R"({"schema_version": "1.7"})", R"({"num_points": 5})"})
        EXPECT_TRUE(parse(ok).manifest_errors.isEmpty()) << ok;
    // These fail the MAJOR or MAJOR.MINOR form itself, which gives a different message from a
    // well-formed version that is not supported. num_points is in the same object to show that the
    // version is judged before other keys are applied.
    for (const char* bad : {"1.", "1.2.3", "-1", "v1", ""}) {
        const std::string json = std::string(R"({"schema_version": ")") + bad + R"(", "num_points": 5})";
        const ModelInfo m = parse(json.c_str());
        ASSERT_EQ(m.manifest_errors.size(), 1) << bad;
        EXPECT_EQ(m.manifest_errors[0], QString("schema_version \"%1\" is not a valid version string (expected MAJOR or "
                                                "MAJOR.MINOR, e.g. \"1.0\")")
                                            .arg(bad));
        EXPECT_EQ(m.num_points, 2500);  // nothing else was read
    }
    // The version must be a JSON string; the number 1 is an error although "1" is accepted.
    EXPECT_EQ(parse(R"({"schema_version": 1})").manifest_errors.size(), 1);
}

TEST(Manifest, KeyRulesNotesAndErrors) {
    QStringList notes;
    ModelInfo m = parse(R"({"preprocessing": {"subsampling": {"type": "fps", "target": 0}}})", &notes);
    // The codes seen in this test are 0 for voxel, 1 for none and 2 for random. A known type with
    // an unusable target falls back to 1 and still counts as given, whereas the unknown type below
    // keeps 0 and leaves the bit clear.
    EXPECT_EQ(m.subsampling, 1);
    EXPECT_TRUE(m.given & kGivenSubsampling);
    EXPECT_EQ(notes, QStringList{"subsampling.type 'fps' needs a positive subsampling.target - falling back to no "
                                 "subsampling"});
    m = parse(R"({"preprocessing": {"subsampling": {"type": "grid"}}})", &notes);
    EXPECT_EQ(m.subsampling, 0);
    EXPECT_FALSE(m.given & kGivenSubsampling);
    EXPECT_EQ(notes[0], "unknown subsampling.type \"grid\" (supported: voxel, none, random, fps) - keeping voxel "
                        "subsampling");
    m = parse(R"({"preprocessing": {"subsampling": {"type": "random", "target": 500}}})");
    EXPECT_EQ(m.subsampling, 2);
    EXPECT_EQ(m.subsampling_target, 500);

    // The label count is checked against the class count in effect, here the default 2. When the
    // values are rejected the names go with them, but in the next case a wrong number of names
    // costs the names alone.
    m = parse(R"({"labels": {"values": [1, 2, 3], "names": ["a", "b", "c"]}})", &notes);
    EXPECT_TRUE(m.label_values.empty());
    EXPECT_TRUE(m.label_names.empty());
    EXPECT_EQ(notes[0], "labels.values has 3 entries but the model has 2 classes - ignoring the labels");
    m = parse(R"({"num_classes": 3, "labels": {"values": [1, 2, 3], "names": ["a", "b"]}})", &notes);
    EXPECT_EQ(m.label_values.size(), 3u);
    EXPECT_TRUE(m.label_names.empty());
    EXPECT_EQ(notes[0], "labels.names has 2 entries but the model has 3 classes - ignoring the names");
    // A labels object hides the top-level label_values even when it has no values of its own;
    // without the object, as in the next case, the top-level list is used.
    m = parse(R"({"labels": {"names": ["a", "b"]}, "label_values": [4, 5]})");
    EXPECT_TRUE(m.label_values.empty());
    m = parse(R"({"label_values": [4, 5]})");
    EXPECT_EQ(m.label_values, (std::vector<int32_t>{4, 5}));

    // Values that are not booleans are converted: a non-zero number is true, even 0.5, which would
    // become 0 if cut to an integer. A string is false whatever it says, and an object with
    // content is true. The key counts as given in all five cases.
    const std::pair<const char*, bool> recenter[] = {{"0", false}, {"0.5", true}, {"\"yes\"", false},
                                                     {"{\"a\": 1}", true}, {"false", false}};
    for (const auto& [value, expected] : recenter) {
        // The value is pasted in as raw JSON, which is why the string case carries its own quotes.
        const std::string json = std::string(R"({"preprocessing": {"augment": {"recenter": )") + value + "}}}";
        m = parse(json.c_str());
        EXPECT_EQ(m.recenter, expected) << value;
        EXPECT_TRUE(m.given & kGivenRecenter);
    }
    // An object in place of a boolean switches the normalization on, and a part it leaves out
    // keeps its default: feat gives a scale but no bias, so the bias stays 0.
    m = parse(R"({"preprocessing": {"augment": {"normalize": {"points": {"x": 1}, "feat": {"scale": 2}}}}})");
    EXPECT_TRUE(m.normalize_points);
    EXPECT_TRUE(m.normalize_feat);
    EXPECT_EQ(m.feat_bias, 0.0);
    EXPECT_EQ(m.feat_scale, 2.0);

    // Unknown words for these two keys are errors, unlike the unknown subsampling type above,
    // which is a note with a fallback.
    m = parse(R"({"output": {"kind": "softmax"}, "execution": {"provider": "tpu"}})");
    EXPECT_EQ(m.manifest_errors,
              (QStringList{"output.kind \"softmax\" is not one of \"logits\" or \"probabilities\"",
                           "execution.provider \"tpu\" is not one of \"auto\", \"cpu\", \"cuda\", \"dml\" or \"gpu\""}));
    // Values quoted in messages are cut, however long the manifest makes them.
    const std::string longValue(100000, 'v');
    const std::string quotedValues = R"({"output": {"kind": ")" + longValue + R"("}, "execution": {"provider": ")" +
                                     longValue + R"("}, "preprocessing": {"subsampling": {"type": ")" + longValue +
                                     R"("}}})";
    m = parse(quotedValues.c_str(), &notes);
    // 200 characters of the value survive, followed by the mark; the quotes and the rest of the
    // message are added around the cut text and do not count.
    const QString shown = QString(200, 'v') + "...(cut)";
    EXPECT_EQ(m.manifest_errors,
              (QStringList{"output.kind \"" + shown + "\" is not one of \"logits\" or \"probabilities\"",
                           "execution.provider \"" + shown +
                               "\" is not one of \"auto\", \"cpu\", \"cuda\", \"dml\" or \"gpu\""}));
    EXPECT_EQ(notes, QStringList{"unknown subsampling.type \"" + shown +
                                 "\" (supported: voxel, none, random, fps) - keeping voxel subsampling"});
    // A major version of 100000 digits must be reported as unsupported, without failing as a
    // number. The major part is cut by itself, so the ".0" for the missing minor part follows the
    // mark.
    const std::string longVersion = R"({"schema_version": ")" + std::string(100000, '7') + R"("})";
    EXPECT_EQ(parse(longVersion.c_str()).manifest_errors,
              QStringList{"schema version " + QString(200, '7') +
                          "...(cut).0 is not supported (this plugin understands 1.x); the manifest's contents were "
                          "ignored"});

    std::string window = R"({"adapter": {"window": {)";
    for (const char* key : {"car_window", "car_quant", "sph_window", "sph_quant"}) {
        // car_quant is made one number short of 5 x 3 = 15, so exactly one of the four arrays is
        // wrong.
        const int n = std::string(key) == "car_quant" ? 14 : 15;
        window += std::string(key == std::string("car_window") ? "" : ", ") + "\"" + key + "\": [";
        for (int i = 0; i < n; ++i) window += (i ? ", " : "") + std::to_string(i);
        window += "]";
    }
    // Each list of caps meets a different fate: C breaks off at level 3 with "x", W is complete,
    // and M has car0 but none of the other keys, of which just the first missing one is reported.
    window += R"(}, "caps": {"C": [null, 64, 32, "x", 8], "W": {"car0": 1, "car1": 1, "car2": 1, "car3": 1,
              "car4": 1, "sph0": 1, "sph1": 1, "sph2": 1, "sph3": 1, "sph4": 9}, "M": {"car0": 1}}}})";
    m = parse(window.c_str());
    EXPECT_EQ(m.manifest_errors,
              (QStringList{"adapter.window.car_quant must be a flat list of 5 levels x 3 axes = 15 numbers (got 14)",
                           "adapter.caps.C[3] must be an integer row capacity (levels 1..4); level 0 must be null (the "
                           "patch point count)",
                           "adapter.caps.M is missing the numeric key \"car1\""}));
    // A failed group is not rolled back. car_window stays filled, and caps_c keeps 64 and 32 from
    // levels 1 and 2 though level 3 failed and the 8 after it was not taken. Code that uses these
    // vectors must therefore test the given bits, not whether a vector is empty.
    EXPECT_EQ(m.car_window.size(), 15u);
    EXPECT_TRUE(m.car_quant.empty());
    EXPECT_FALSE(m.given & kGivenWindow);
    EXPECT_EQ(m.caps_c, (std::vector<int64_t>{64, 32}));
    // The value of sph4 ends up last in caps_w.
    EXPECT_EQ(m.caps_w.back(), 9);
    EXPECT_FALSE(m.given & kGivenCaps);
}

TEST(Manifest, SizesThatCannotBeAllocatedAreRefused) {
    // Lower bounds differ: zero is within range for num_classes and in_channels, but num_neighbors
    // and the stage_npoints entries start at 1. The 1e30 does not fit a 64-bit integer and is
    // reported as not being an integer, not as out of range.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"num_classes": -3})", "num_classes = -3 is out of range (0..65536)"},
        {R"({"num_classes": 2000000000})", "num_classes = 2000000000 is out of range (0..65536)"},
        {R"({"in_channels": -1})", "in_channels = -1 is out of range (0..65536)"},
        {R"({"num_points": 1000000000})", "num_points = 1000000000 is too large (at most 16777216)"},
        {R"({"adapter": {"num_neighbors": 0}})", "num_neighbors = 0 is out of range (1..4096)"},
        {R"({"adapter": {"stage_npoints": [512, -128, 32, 8]}})",
         "adapter.stage_npoints entry = -128 is out of range (1..16777216)"},
        {R"({"adapter": {"caps": {"C": [null, 1e30, 1, 1, 1]}}})",
         "adapter.caps.C[1] must be an integer row capacity (levels 1..4); level 0 must be null (the patch point "
         "count)"},
    };
    for (const auto& [json, error] : cases) {
        const ModelInfo m = parse(json);
        ASSERT_FALSE(m.manifest_errors.isEmpty()) << json;
        EXPECT_EQ(m.manifest_errors[0], error) << json;
        // A refused value leaves the default in place, without clamping. One bad entry discards
        // the whole of stage_npoints: 512 is not kept although it comes before -128.
        const ModelInfo defaults;
        EXPECT_EQ(m.num_classes, defaults.num_classes);
        EXPECT_EQ(m.num_neighbors, defaults.num_neighbors);
        EXPECT_TRUE(m.stage_npoints.empty());
    }
    // The same errors from embedded metadata carry their source.
    ModelInfo target;
    // The return value is false once an error is recorded. The "embedded metadata: " prefix is
    // added on this route; the same error from parse() above has none.
    EXPECT_FALSE(applyManifestJson(target, R"({"num_classes": -3})"));
    EXPECT_EQ(target.manifest_errors, QStringList{"embedded metadata: num_classes = -3 is out of range (0..65536)"});
}

TEST(MessageText, CutAfter200CharactersBetweenCharacters) {
    // Characters of 1 to 4 bytes in UTF-8 (1 or 2 units in UTF-16): the cut never splits one.
    struct Case {
        const char* name;
        QString character;
    };
    const Case cases[] = {{"ascii", "a"},
                          {"two bytes", QString::fromUtf8("\u00e9")},
                          {"three bytes", QString::fromUtf8("\u20ac")},
                          {"four bytes", QString::fromUtf8("\U0001D11E")}};
    for (const Case& c : cases) {
        // Exactly 200 characters is the longest text returned without a mark. In the four-byte
        // case that is 800 bytes in the std::string and 400 units in the QString, so a limit
        // counted in bytes or units would cut it.
        const QString fits = c.character.repeated(200);
        EXPECT_EQ(cutForMessage(fits), fits) << c.name;
        EXPECT_EQ(cutForMessage(fits.toStdString()), fits.toStdString()) << c.name;
        const QString longer = c.character.repeated(100000);
        EXPECT_EQ(cutForMessage(longer), fits + "...(cut)") << c.name;
        EXPECT_EQ(cutForMessage(longer.toStdString()), fits.toStdString() + "...(cut)") << c.name;
        // A character beyond 200 that only starts at the last unit or byte is cut whole.
        const QString oneMore = QString(199, 'a') + c.character + c.character;
        // There are 201 characters here, of which the 200th is kept whole and the 201st dropped.
        // With the four-byte character the cut falls after 199 + 4 = 203 bytes, or 199 + 2 = 201
        // UTF-16 units.
        EXPECT_EQ(cutForMessage(oneMore), QString(199, 'a') + c.character + "...(cut)") << c.name;
        EXPECT_EQ(cutForMessage(oneMore.toStdString()), (QString(199, 'a') + c.character + "...(cut)").toStdString())
            << c.name;
    }
    // Bytes that are not UTF-8 still count, one character each: a long run of continuation bytes
    // is cut as well.
    const std::string stray(100000, '\x80');
    std::string strayShown;
    // The limit applies to characters of the input, not to the output: 200 stray bytes become 800
    // characters of escapes before the mark.
    for (size_t i = 0; i < kMessageTextChars; ++i) strayShown += "\\x80";
    EXPECT_EQ(cutForMessage(stray), strayShown + kCutMark);
    EXPECT_EQ(cutForMessage(std::string()), "");
    // A runtime text keeps more characters.
    EXPECT_EQ(cutForMessage(std::string(100000, 'r'), kRuntimeTextChars), std::string(kRuntimeTextChars, 'r') + kCutMark);
}

TEST(MessageText, CharactersThatWouldBreakTheLineAreEscaped) {
    // Line breaks, terminal controls and bidirectional formatting would let a quoted name forge
    // lines or change how the message reads; they and bytes that are not UTF-8 show as escapes.
    // Other characters, of any script, stay.
    struct Case {
        const char* name;
        std::string text, shown;
        bool utf16;  // also a QString's case (the others are not valid UTF-8)
    };
    // The string with a NUL is built with an explicit length of 8, as it would otherwise end at
    // its first byte. The printable neighbours lie next to or near the escaped ranges, such as
    // U+00A0 after U+009F and U+206A after U+2069, and so catch a range that reaches too far. In
    // the sequence cut short, the two bytes before z are escaped one by one and z itself is kept.
    const Case cases[] = {
        {"line breaks and tab", "a\nb\r\tc", "a\\nb\\r\\tc", true},
        {"other C0 and DEL", std::string("\0\x01\x1b[31m\x7f", 8), "\\x00\\x01\\x1b[31m\\x7f", true},
        {"C1 (NEL, CSI)", "\xc2\x85\xc2\x9b", "\\u0085\\u009b", true},
        {"bidi overrides and isolates", "\xe2\x80\xae\xe2\x80\xaa\xe2\x81\xa6\xe2\x81\xa9", "\\u202e\\u202a\\u2066\\u2069",
         true},
        {"bidi marks, line and paragraph separators", "\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c\xe2\x80\xa8\xe2\x80\xa9",
         "\\u200e\\u200f\\u061c\\u2028\\u2029", true},
        {"printable neighbours stay", "~\xc2\xa0\xc3\xa9\xe2\x80\x8b\xe2\x81\xaa\xe2\x82\xac\xf0\x9d\x84\x9e",
         "~\xc2\xa0\xc3\xa9\xe2\x80\x8b\xe2\x81\xaa\xe2\x82\xac\xf0\x9d\x84\x9e", true},
        {"stray and invalid bytes", "a\x80\xff\xc0\xaf", "a\\x80\\xff\\xc0\\xaf", false},
        {"surrogate and beyond U+10FFFF", "\xed\xa0\x80\xf4\x90\x80\x80", "\\xed\\xa0\\x80\\xf4\\x90\\x80\\x80", false},
        {"sequence cut short", "\xe2\x82z\xe2", "\\xe2\\x82z\\xe2", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cutForMessage(c.text), c.shown) << c.name;
        // Converting invalid UTF-8 to a QString puts replacement characters in place of the bad
        // bytes, so the byte escapes could not be expected from that overload.
        if (c.utf16) {
            EXPECT_EQ(cutForMessage(QString::fromStdString(c.text)), QString::fromStdString(c.shown)) << c.name;
        }
    }
    // A lone surrogate has no UTF-8 form; in UTF-16 it is escaped.
    EXPECT_EQ(cutForMessage(QString(QChar(0xD800)) + "x"), "\\ud800x");
    // An escape counts as the one character it shows.
    EXPECT_EQ(cutForMessage(std::string(300, '\n')), [] {
        // Of the 300 line breaks 200 are kept, each shown as a backslash and an n, which makes 400
        // characters before the mark. Counting the output instead would stop after 100.
        std::string s;
        for (size_t i = 0; i < kMessageTextChars; ++i) s += "\\n";
        return s + kCutMark;
    }());
}
