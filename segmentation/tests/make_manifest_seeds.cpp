// Writes starting inputs for fuzz_ravel_manifest into <folder>/fuzz_ravel_manifest: the sample
// model's manifest as shipped, and variants of it that reach each part of the manifest reader
// (each adapter's keys, every subsampling, normalisation, output and provider word, label lists
// that do not fit, versions and sizes it refuses).
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <cstdio>
#include <utility>
#include <vector>

namespace {

// `object` with the value at a '/'-separated key path set (or, for an undefined value, removed),
// making the objects on the way.
QJsonObject with(QJsonObject object, const QString& path, const QJsonValue& value) {
    // The recursion takes one key off the front of the path: for "adapter/caps/C" this level keeps
    // "adapter" and hands "caps/C" down, and the call that finds no slash sets or removes the
    // value itself.
    const qsizetype slash = path.indexOf('/');
    if (slash < 0) {
        if (value.isUndefined())
            object.remove(path);
        else
            object.insert(path, value);
        return object;
    }
    const QString key = path.left(slash);
    // toObject() gives an empty object when the key is missing or holds something else, so absent
    // levels are made on the way down and a plain value in the way is replaced.
    object.insert(key, with(object.value(key).toObject(), path.mid(slash + 1), value));
    return object;
}

QJsonArray numbers(std::initializer_list<double> values) {
    QJsonArray a;
    for (double v : values) a.append(v);
    return a;
}

// The windows, quantisation steps and capacities of a SphereFormer model of `points` points, as
// the test models declare them.
QJsonObject sphereAdapter(int points) {
    // Each list is flat, three axis values for each of five levels, 15 numbers in all. The scale s
    // doubles per level (1, 2, 4, 8, 16), so car_window runs from 0.4 to 6.4 and the third
    // sph_window value from 0.5 to 8.
    QJsonArray carWindow, carQuant, sphWindow, sphQuant;
    for (int level = 0; level < 5; ++level) {
        const double s = 1 << level;
        for (int axis = 0; axis < 3; ++axis) {
            carWindow.append(0.4 * s);
            carQuant.append(0.05 * s);
        }
        for (double v : {20.0, 20.0, 0.5}) sphWindow.append(v * s);
        for (double v : {2.0, 2.0, 0.05}) sphQuant.append(v * s);
    }
    QJsonObject w, m;
    for (const char* branch : {"car", "sph"})
        for (int level = 0; level < 5; ++level) {
            // Keys run from car0 to car4 and sph0 to sph4. For 64 points W holds 64 and M 4096;
            // the cast to double comes before the multiplication, so the square cannot overflow
            // int.
            const QString key = QString::fromLatin1(branch) + QString::number(level);
            w.insert(key, points);
            m.insert(key, double(points) * points);
        }
    // The default-constructed QJsonValue is written as JSON null, so level 0 of C carries no
    // number and the other four levels get the point count.
    QJsonObject caps{{"C", QJsonArray{QJsonValue(), points, points, points, points}}, {"W", w}, {"M", m}};
    QJsonObject window{{"car_window", carWindow}, {"car_quant", carQuant}, {"sph_window", sphWindow},
                       {"sph_quant", sphQuant}};
    return QJsonObject{{"window", window}, {"caps", caps}};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <seed folder>\n", argv[0]);
        return 1;
    }
    const QDir dir(QFile::decodeName(argv[1]) + QStringLiteral("/fuzz_ravel_manifest"));
    if (!QDir().mkpath(dir.path())) {
        std::fprintf(stderr, "cannot make %s\n", qPrintable(dir.path()));
        return 1;
    }
    QFile sampleFile(QStringLiteral(RAVEL_SAMPLE_MANIFEST));
    if (!sampleFile.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", RAVEL_SAMPLE_MANIFEST);
        return 1;
    }
    const QByteArray sampleText = sampleFile.readAll();
    const QJsonObject sample = QJsonDocument::fromJson(sampleText).object();
    // fromJson() gives a null document for malformed text and object() an empty object for
    // anything but an object, so this one test catches both, as well as a literal {}.
    if (sample.isEmpty()) {
        std::fprintf(stderr, "%s is not a JSON object\n", RAVEL_SAMPLE_MANIFEST);
        return 1;
    }

    // with() works on its own copy, so sample stays unchanged for the variants below. The adapter
    // object is replaced whole, not merged with the sample's.
    const QJsonObject fkaconv = with(with(sample, "model_name", "FKAConv"), "adapter",
                                     QJsonObject{{"stage_npoints", QJsonArray{64, 16, 8, 4}},
                                                 {"num_neighbors", 8},
                                                 {"feature_mode", "i"}});
    const QJsonObject sphere = with(with(with(sample, "model_name", "SphereFormer"), "num_points", 64), "adapter",
                                    sphereAdapter(64));
    // Each entry is applied alone to the sample, so a path can occur several times without one
    // value overwriting another.
    const std::vector<std::pair<QString, QJsonValue>> edits = {
        {"preprocessing/subsampling", QJsonObject{{"type", "none"}}},
        {"preprocessing/subsampling", QJsonObject{{"type", "random"}, {"target", 256}}},
        {"preprocessing/subsampling", QJsonObject{{"type", "fps"}}},
        {"preprocessing/subsampling", QJsonObject{{"type", "grid"}}},
        {"preprocessing/augment",
         QJsonObject{{"recenter", 0.5},
                     {"normalize", QJsonObject{{"points", QJsonObject{{"x", 1}}},
                                               {"feat", QJsonObject{{"bias", -1}, {"scale", 2}}}}}}},
        {"preprocessing/feature_columns", QJsonArray{"r", "g", "b", "intensity"}},
        {"preprocessing/voxel_size", 0.05},
        {"output/kind", "probabilities"},
        {"output/kind", "scores"},
        {"execution/provider", "cuda"},
        {"execution/provider", "tpu"},
        {"schema_version", "1"},
        {"schema_version", "2.0"},
        {"schema_version", "1.x"},
        {"labels/values", numbers({1, 2, 3})},
        {"labels/names", QJsonArray{"only"}},
        {"labels", QJsonValue::Undefined},
        {"num_classes", 70000},
        {"in_channels", -1},
        {"num_points", 1 << 25},
        {"adapter", QJsonObject{{"id", "SphereFormerRavel"}}},
        {"adapter", QJsonObject{{"id", "NoSuchNet"}}},
        {"adapter", QJsonObject{{"stage_npoints", QJsonArray{64, 0}}, {"num_neighbors", 5000}}},
    };
    std::vector<QJsonObject> variants{fkaconv, sphere};
    for (const auto& [path, value] : edits) variants.push_back(with(sample, path, value));
    // Top-level label values of the older form, beside no "labels" object.
    variants.push_back(with(with(sample, "labels", QJsonValue::Undefined), "label_values", numbers({10, 20})));
    // A SphereFormer adapter whose lists and capacities break each rule once.
    QJsonObject badSphere = sphere;
    // The four changes pile up in one document: 3 quantisation values where sphereAdapter() writes
    // 15, a number where it writes null, a W with one key of ten, and a number in place of the M
    // object.
    badSphere = with(badSphere, "adapter/window/car_quant", numbers({1, 2, 3}));
    badSphere = with(badSphere, "adapter/caps/C", QJsonArray{1, 2, 3, 4, 5});
    badSphere = with(badSphere, "adapter/caps/W", QJsonObject{{"car0", 1}});
    badSphere = with(badSphere, "adapter/caps/M", -1);
    variants.push_back(badSphere);

    // seed0 is the sample byte for byte; the variants are written compact. They follow in order:
    // seed1 and seed2 are the two adapters, seed3 to seed25 the edits, seed26 the top-level label
    // values and seed27 the broken SphereFormer.
    std::vector<QByteArray> texts{sampleText};
    for (const QJsonObject& v : variants) texts.push_back(QJsonDocument(v).toJson(QJsonDocument::Compact));
    for (size_t i = 0; i < texts.size(); ++i) {
        QFile out(dir.filePath(QStringLiteral("seed%1.json").arg(i)));
        // Truncate drops the tail of a longer file left by an earlier run. A short write counts as
        // a failure, and flush() brings out errors that buffering would hold back.
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(texts[i]) != texts[i].size() ||
            !out.flush()) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(out.fileName()));
            return 1;
        }
        out.close();
        // close() returns nothing, so an error from closing shows only in error().
        if (out.error() != QFileDevice::NoError) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(out.fileName()));
            return 1;
        }
    }
    return 0;
}
