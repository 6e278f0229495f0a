/*
 * Builds a ModelInfo from the JSON manifest beside a model and the one embedded in the model's
 * metadata. The sidecar is parsed straight into the result, then the embedded manifest is parsed
 * into a scratch ModelInfo and fills only what is still unset. The bits in given drive this: a
 * reader sets a bit once it has accepted a value, and the merge, the adapter defaults and the list
 * of assumed defaults consult those bits rather than the values. Bad values end in
 * manifest_errors, milder trouble in notes that are joined into the caller's note. The order
 * sidecar, embedded, adapter defaults, assumed defaults therefore decides which value wins.
 */
#include "manifest.h"

#include "adapter.h"
#include "embedded_manifest.h"
#include "engine/message_text.h"
#include "engine/regular_file.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

#include <cmath>

namespace ravel {

namespace {

// Value readers with the manifest's conversion rules for values of another JSON type.
QString readString(const QJsonValue& v) { return v.isString() ? v.toString() : QString(); }
bool isWholeInt32(const QJsonValue& v) {
    if (!v.isDouble()) return false;
    const double d = v.toDouble();
    return std::isfinite(d) && d == std::floor(d) && d >= -2147483648.0 && d <= 2147483647.0;
}
// Yields 0 for anything that is not a whole int32, so "7" in quotes and 7.5 both read as 0. A
// caller that must tell a real 0 from a bad value has to ask isWholeInt32 first, as readSize does,
// or treat 0 as invalid, as the stage_npoints loop does.
int32_t readInt(const QJsonValue& v) { return isWholeInt32(v) ? static_cast<int32_t>(v.toDouble()) : 0; }
double readNumber(const QJsonValue& v) { return v.isDouble() ? v.toDouble() : 0.0; }
bool readBool(const QJsonValue& v) { return v.isBool() && v.toBool(); }
QJsonObject readObject(const QJsonValue& v) { return v.isObject() ? v.toObject() : QJsonObject(); }
QJsonArray readArray(const QJsonValue& v) { return v.isArray() ? v.toArray() : QJsonArray(); }

// Accepts ASCII digits only and refuses an empty string. The latter is what rejects "1." as a
// version, since splitting it with KeepEmptyParts gives "1" and an empty part.
bool isDigits(const QString& s) {
    if (s.isEmpty()) return false;
    for (QChar c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

QString rangeError(const QString& key, qint64 value, qint64 lo, qint64 hi) {
    // INT32_MIN as the lower bound means there is none, as for num_points; only the upper limit
    // can then have been broken, so the message names just that one.
    if (lo == INT32_MIN) return QStringLiteral("%1 = %2 is too large (at most %3)").arg(key).arg(value).arg(hi);
    return QStringLiteral("%1 = %2 is out of range (%3..%4)").arg(key).arg(value).arg(lo).arg(hi);
}

// A capacity value: a finite number truncated toward zero, within 0 .. kMaxCapacity.
bool readCapacity(const QJsonValue& v, int64_t& out) {
    if (!v.isDouble()) return false;
    // Truncation comes before the range test, so 12.9 gives 12 and -0.5 gives 0, while -1 is
    // refused. The bounds are checked on the double because the cast to int64_t is only defined
    // for values that fit.
    const double d = std::trunc(v.toDouble());
    if (!std::isfinite(d) || d < 0 || d > static_cast<double>(kMaxCapacity)) return false;
    out = static_cast<int64_t>(d);
    return true;
}

// Reads four lists and reports each bad one separately, so one load shows all the faults. A good
// list is stored even when another fails, but the bit needs all four, and applyManifestJson copies
// the window only on that bit; a partial window is thus never merged from an embedded manifest.
void readWindow(const QJsonObject& window, ModelInfo& info) {
    static const char* const keys[] = {"car_window", "car_quant", "sph_window", "sph_quant"};
    // Runs parallel to keys: entry k here receives the list named by keys[k], so both arrays must
    // keep the same order.
    std::vector<float>* lists[] = {&info.car_window, &info.car_quant, &info.sph_window, &info.sph_quant};
    bool all = true;
    for (int k = 0; k < 4; ++k) {
        const QJsonValue v = window.value(keys[k]);
        const QJsonArray a = readArray(v);
        bool ok = v.isArray() && a.size() == 15;
        for (const auto& e : a) ok = ok && e.isDouble();
        if (!ok) {
            info.manifest_errors << QStringLiteral(
                                        "adapter.window.%1 must be a flat list of 5 levels x 3 axes = 15 numbers (got %2)")
                                        .arg(keys[k])
                                        .arg(v.isArray() ? a.size() : 0);
            all = false;
            continue;
        }
        lists[k]->clear();
        for (const auto& e : a) lists[k]->push_back(static_cast<float>(e.toDouble()));
    }
    if (all) info.given |= kGivenWindow;
}

// Fills caps_c with the four capacities of levels 1..4, so level i sits at index i - 1, and caps_w
// and caps_m with ten each: car0..car4, then sph0..sph4, which puts sph2 at index 7. A failure can
// leave a list partly filled; kGivenCaps, set only when C, W and M are all complete, tells whether
// the lists may be relied on.
void readCaps(const QJsonObject& caps, ModelInfo& info) {
    bool cOk = false;
    const QJsonValue cv = caps.value("C");
    const QJsonArray c = readArray(cv);
    // Level 0 has to be written as an explicit null. The size is tested first, so the later at(i)
    // calls stay within the array.
    if (!cv.isArray() || c.size() != 5 || !c.at(0).isNull()) {
        info.manifest_errors << QStringLiteral(
            "adapter.caps.C must be a list of 5 entries with null at level 0 and the row capacities of levels 1..4");
    } else {
        info.caps_c.clear();
        cOk = true;
        for (int i = 1; i < 5; ++i) {
            int64_t value = 0;
            if (!readCapacity(c.at(i), value)) {
                info.manifest_errors << QStringLiteral(
                                            "adapter.caps.C[%1] must be an integer row capacity (levels 1..4); level 0 "
                                            "must be null (the patch point count)")
                                            .arg(i);
                cOk = false;
                break;
            }
            info.caps_c.push_back(value);
        }
    }
    bool wmOk = true;
    for (const char* which : {"W", "M"}) {
        const QJsonValue v = caps.value(which);
        // The reference picks the destination by the first letter of the key, so the same checks
        // serve both objects.
        std::vector<int64_t>& list = which[0] == 'W' ? info.caps_w : info.caps_m;
        if (!v.isObject()) {
            info.manifest_errors
                << QStringLiteral("adapter.caps.%1 must be an object with the keys car0..car4 and sph0..sph4").arg(which);
            wmOk = false;
            continue;
        }
        const QJsonObject o = v.toObject();
        list.clear();
        for (const char* branch : {"car", "sph"})
            for (int level = 0; level < 5; ++level) {
                const QString key = QString::fromLatin1(branch) + QString::number(level);
                int64_t value = 0;
                if (!readCapacity(o.value(key), value)) {
                    info.manifest_errors
                        << QStringLiteral("adapter.caps.%1 is missing the numeric key \"%2\"").arg(which, key);
                    wmOk = false;
                    // Leaves both inner loops at once after the first bad key, so each object
                    // reports at most one missing key, and the outer loop still goes on to check
                    // the other object.
                    goto next;
                }
                list.push_back(value);
            }
    // The label needs a statement after it, hence the lone semicolon; jumping here has the effect
    // of a continue of the outer loop.
    next:;
    }
    if (cOk && wmOk) info.given |= kGivenCaps;
}

// Reads an int32 size key that must lie in lo..hi; out-of-range values are manifest errors.
void readSize(const QJsonObject& o, const char* key, int32_t& field, uint32_t bit, ModelInfo& info, int32_t lo,
              int32_t hi) {
    if (!o.contains(key)) return;
    const QJsonValue v = o.value(key);
    if (!isWholeInt32(v)) return;  // a non-integer keeps the current value
    const int32_t value = readInt(v);
    if (value < lo || value > hi) {
        // A rejected value leaves both the field and its bit alone, so a size refused in the
        // sidecar can still be supplied by the embedded manifest, although the error stays on
        // record.
        info.manifest_errors << rangeError(QString::fromLatin1(key), value, lo, hi);
        return;
    }
    field = value;
    info.given |= bit;
}

}  // namespace

// Reads one manifest object into info, setting a bit for each group it accepts. The lists of
// columns, labels and stages are appended to, so info should come in with these empty; both
// callers pass a newly made one. The sizes must be read before the labels, whose counts are
// checked against num_classes. A refused schema version returns before any field is touched.
void parseManifest(const QJsonObject& m, ModelInfo& info, QStringList& notes) {
    if (m.contains("schema_version")) {
        // The version must be a JSON string: a bare number reads as an empty string here and fails
        // the digit check below. A manifest without the key is read as if its version were
        // supported.
        const QString version = readString(m.value("schema_version"));
        const QStringList parts = version.split('.', Qt::KeepEmptyParts);
        bool valid = parts.size() == 1 || parts.size() == 2;
        for (const QString& p : parts) valid = valid && isDigits(p);
        if (!valid) {
            info.manifest_errors << QStringLiteral(
                                        "schema_version \"%1\" is not a valid version string (expected MAJOR or "
                                        "MAJOR.MINOR, e.g. \"1.0\")")
                                        .arg(cutForMessage(version));
            return;
        }
        const QString major = parts[0];
        // Only the major part decides, so "1.7" is accepted, and so is "01", which converts to 1.
        // The length limit also turns away a 1 behind a long run of zeros; up to 19 digits always
        // fit in 64 bits.
        if (major.toULongLong() != 1 || major.size() > 19) {
            info.manifest_errors << QStringLiteral(
                                        "schema version %1.%2 is not supported (this plugin understands 1.x); the "
                                        "manifest's contents were ignored")
                                        .arg(cutForMessage(major),
                                             cutForMessage(parts.size() == 2 ? parts[1] : QStringLiteral("0")));
            return;
        }
    }
    if (m.value("model_name").isString()) {
        info.model_name = m.value("model_name").toString();
        info.given |= kGivenModelName;
    }
    readSize(m, "in_channels", info.in_channels, kGivenInChannels, info, 0, kMaxInChannels);
    readSize(m, "num_classes", info.num_classes, kGivenNumClasses, info, 0, kMaxClasses);
    // Passing INT32_MIN lets zero and negative point counts through to the field; only the upper
    // limit is enforced here, unlike for the two sizes above.
    readSize(m, "num_points", info.num_points, kGivenNumPoints, info, INT32_MIN, kMaxPatchPoints);

    const QJsonObject pre = readObject(m.value("preprocessing"));
    // An explicit null counts as no voxel size, which leaves the bit unset and the field open to
    // the embedded manifest.
    if (pre.contains("voxel_size") && !pre.value("voxel_size").isNull()) {
        info.voxel_size = readNumber(pre.value("voxel_size"));
        info.given |= kGivenVoxelSize;
    }
    const QJsonObject sub = readObject(pre.value("subsampling"));
    if (!sub.isEmpty()) {
        const QString type = readString(sub.value("type"));
        if (type == "voxel" || type == "none") {
            // The stored codes are 0 voxel, 1 none, 2 random and 3 fps.
            info.subsampling = type == "voxel" ? 0 : 1;
            info.given |= kGivenSubsampling;
        } else if (type == "random" || type == "fps") {
            // A missing or non-integer target reads as 0 and so takes the fallback below. That
            // fallback still sets the bit, so a "random" without a target settles on no
            // subsampling and the embedded manifest is not asked. An unknown type, in contrast,
            // sets no bit.
            info.subsampling_target = readInt(sub.value("target"));
            if (info.subsampling_target > 0) {
                info.subsampling = type == "random" ? 2 : 3;
            } else {
                notes << QStringLiteral(
                             "subsampling.type '%1' needs a positive subsampling.target - falling back to no subsampling")
                             .arg(type);
                info.subsampling = 1;
            }
            info.given |= kGivenSubsampling;
        } else {
            notes << QStringLiteral(
                         "unknown subsampling.type \"%1\" (supported: voxel, none, random, fps) - keeping voxel "
                         "subsampling")
                         .arg(cutForMessage(type));
        }
    }
    if (pre.contains("shift_min")) {
        // The presence of the key is what counts: a value that is not a boolean reads as false and
        // is still marked as given, which also keeps loadModelInfoFrom from applying the adapter's
        // defaults.
        info.shift_min = readBool(pre.value("shift_min"));
        info.given |= kGivenShiftMin;
    }
    const QJsonObject augment = readObject(pre.value("augment"));
    if (!augment.isEmpty()) {
        // Several JSON forms are accepted: a boolean as it stands, a number as true unless it is
        // 0, and an object as true when it has at least one member. So {} means false, and a
        // string, an array or null does too.
        if (augment.contains("recenter")) {
            const QJsonValue r = augment.value("recenter");
            if (r.isBool())
                info.recenter = r.toBool();
            else if (r.isDouble())
                info.recenter = r.toDouble() != 0 || std::isnan(r.toDouble());
            else
                info.recenter = r.isObject() && !r.toObject().isEmpty();
            info.given |= kGivenRecenter;
        }
        const QJsonObject normalize = readObject(augment.value("normalize"));
        if (!normalize.isEmpty()) {
            // The points entry acts as a switch: its contents are not read, only whether it is a
            // non-empty object.
            info.normalize_points = !readObject(normalize.value("points")).isEmpty();
            const QJsonObject feat = readObject(normalize.value("feat"));
            if (!feat.isEmpty()) {
                info.normalize_feat = true;
                // A missing bias or scale falls back to 0 and 1, the neutral values of an offset
                // and a factor, so a manifest may give just one of the two.
                info.feat_bias = feat.contains("bias") ? readNumber(feat.value("bias")) : 0.0;
                info.feat_scale = feat.contains("scale") ? readNumber(feat.value("scale")) : 1.0;
            }
            info.given |= kGivenNormalize;
        }
    }
    const QJsonArray columns = readArray(pre.value("feature_columns"));
    if (!columns.isEmpty()) {
        // An entry that is not a string is kept as an empty name instead of being dropped, so the
        // later columns hold their positions.
        for (const auto& c : columns) info.feature_columns.push_back(readString(c).toStdString());
        info.given |= kGivenFeatureColumns;
    }

    const QJsonObject labels = readObject(m.value("labels"));
    // A non-empty labels object hides the top-level label_values key completely, even when it
    // holds only names and no values.
    const QJsonArray values = !labels.isEmpty() ? readArray(labels.value("values")) : readArray(m.value("label_values"));
    for (const auto& v : values) info.label_values.push_back(readInt(v));
    if (!values.isEmpty()) info.given |= kGivenLabelValues;
    if (!labels.isEmpty()) {
        const QJsonArray names = readArray(labels.value("names"));
        for (const auto& n : names) info.label_names.push_back(readString(n).toStdString());
        if (!names.isEmpty()) info.given |= kGivenLabelNames;
    }
    // The max guards the conversion to size_t, which would turn a negative class count into a huge
    // one. With 3 values for 4 classes both values and names go, as names without their values
    // would have lost their partner list. Clearing the bits as well lets the embedded manifest
    // supply labels instead.
    if (!info.label_values.empty() && info.label_values.size() != static_cast<size_t>(std::max(info.num_classes, 0))) {
        notes << QStringLiteral("labels.values has %1 entries but the model has %2 classes - ignoring the labels")
                     .arg(info.label_values.size())
                     .arg(info.num_classes);
        info.label_values.clear();
        info.label_names.clear();
        info.given &= ~(kGivenLabelValues | kGivenLabelNames);
    }
    // Reached with names still present only if the values matched or were absent, so a mismatch of
    // the values is not followed by a second note about the names.
    if (!info.label_names.empty() && info.label_names.size() != static_cast<size_t>(std::max(info.num_classes, 0))) {
        notes << QStringLiteral("labels.names has %1 entries but the model has %2 classes - ignoring the names")
                     .arg(info.label_names.size())
                     .arg(info.num_classes);
        info.label_names.clear();
        info.given &= ~kGivenLabelNames;
    }

    const QJsonObject output = readObject(m.value("output"));
    if (output.contains("kind")) {
        const QString kind = readString(output.value("kind"));
        if (kind == "logits" || kind == "probabilities") {
            info.output_kind = kind == "logits" ? 0 : 1;
            info.given |= kGivenOutputKind;
        } else {
            info.manifest_errors
                << QStringLiteral("output.kind \"%1\" is not one of \"logits\" or \"probabilities\"")
                       .arg(cutForMessage(kind));
        }
    }
    const QJsonObject execution = readObject(m.value("execution"));
    if (execution.contains("provider")) {
        const QString p = readString(execution.value("provider"));
        // The position in this list is the number stored in execution: auto 0, cpu 1, gpu 2, cuda
        // 3, dml 4. Reordering the words would change the meaning of the stored value.
        static const char* const words[] = {"auto", "cpu", "gpu", "cuda", "dml"};
        int found = -1;
        for (int i = 0; i < 5; ++i)
            if (p == words[i]) found = i;
        if (found >= 0) {
            info.execution = found;
            info.given |= kGivenExecution;
        } else {
            info.manifest_errors << QStringLiteral(
                                        "execution.provider \"%1\" is not one of \"auto\", \"cpu\", \"cuda\", \"dml\" or "
                                        "\"gpu\"")
                                        .arg(cutForMessage(p));
        }
    }

    const QJsonObject adapter = readObject(m.value("adapter"));
    const QJsonArray stages = readArray(adapter.value("stage_npoints"));
    if (!stages.isEmpty()) {
        // Entries are gathered here first and reach info only if the whole list is good, so [1024,
        // 256, 0] leaves stage_npoints unchanged. A non-integer entry reads as 0 and fails the
        // same lower bound.
        std::vector<int32_t> read;
        bool ok = true;
        for (const auto& s : stages) {
            const int32_t v = readInt(s);
            if (v < 1 || v > kMaxPatchPoints) {
                info.manifest_errors << rangeError(QStringLiteral("adapter.stage_npoints entry"), v, 1, kMaxPatchPoints);
                ok = false;
                break;
            }
            read.push_back(v);
        }
        if (ok) {
            info.stage_npoints.insert(info.stage_npoints.end(), read.begin(), read.end());
            info.given |= kGivenStageNpoints;
        }
    }
    readSize(adapter, "num_neighbors", info.num_neighbors, kGivenNumNeighbors, info, 1, kMaxNeighbors);
    if (adapter.value("feature_mode").isString()) {
        info.feature_mode = adapter.value("feature_mode").toString();
        info.given |= kGivenFeatureMode;
    }
    const QString id = readString(adapter.value("id"));
    if (!id.isEmpty()) {
        info.adapter_id = id;
        info.given |= kGivenAdapterId;
    }
    const QJsonObject window = readObject(adapter.value("window"));
    // An empty or non-object window or caps is treated like an absent one, without an error; only
    // a non-empty object is held to the full format.
    if (!window.isEmpty()) readWindow(window, info);
    const QJsonObject caps = readObject(adapter.value("caps"));
    if (!caps.isEmpty()) readCaps(caps, info);
}

// Merges an embedded manifest into target, whose own given fields win. The result tells whether
// the manifest itself held any accepted field, not whether something was copied: it is true even
// if target already had them all. It is false for oversized or invalid JSON, and for a manifest
// with nothing accepted.
bool applyManifestJson(ModelInfo& target, const QByteArray& json, QString* note) {
    // Checked before parsing, so an oversized entry costs no JSON work. The shift by 20 in the
    // message turns bytes into MiB.
    if (static_cast<uint64_t>(json.size()) > kMaxManifestBytes) {
        target.manifest_errors << QStringLiteral("embedded metadata: the ravel.manifest entry is larger than %1 MiB, "
                                                 "far beyond any manifest - refused")
                                      .arg(kMaxManifestBytes >> 20);
        return false;
    }
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
        if (note) *note = QStringLiteral("the embedded model metadata is not a valid JSON object - ignored");
        return false;
    }
    ModelInfo source;
    // Seeded without their bits, so they do not count as given by the embedded manifest. The class
    // count lets parseManifest check embedded labels against the sidecar's num_classes when the
    // embedded manifest names none.
    source.model_name = target.model_name;
    source.num_classes = target.num_classes;
    QStringList sourceNotes;
    parseManifest(doc.object(), source, sourceNotes);
    for (const QString& e : source.manifest_errors) target.manifest_errors << QStringLiteral("embedded metadata: %1").arg(e);

    const uint32_t s = source.given;
    // Claims a field for the embedded manifest: true when the source has it and target does not,
    // and it marks the bit at once. A second call for the same bit returns false, so all the
    // members under one bit must be copied after a single call.
    auto take = [&](uint32_t bit) {
        if ((s & bit) && !(target.given & bit)) {
            target.given |= bit;
            return true;
        }
        return false;
    };
    if (take(kGivenModelName)) target.model_name = source.model_name;
    if (take(kGivenInChannels)) target.in_channels = source.in_channels;
    if (take(kGivenNumClasses)) target.num_classes = source.num_classes;
    if (take(kGivenNumPoints)) target.num_points = source.num_points;
    if (take(kGivenVoxelSize)) target.voxel_size = source.voxel_size;
    if (take(kGivenShiftMin)) target.shift_min = source.shift_min;
    if (take(kGivenRecenter)) target.recenter = source.recenter;
    if (take(kGivenNormalize)) {
        target.normalize_points = source.normalize_points;
        target.normalize_feat = source.normalize_feat;
        target.feat_bias = source.feat_bias;
        target.feat_scale = source.feat_scale;
    }
    if (take(kGivenFeatureColumns)) target.feature_columns = source.feature_columns;
    QStringList mergeNotes;
    // Taken after num_classes has been merged, because the labels must fit the count that target
    // ends up with. If the sidecar says 20 classes and the embedded manifest has 13 with 13
    // labels, the labels pass parseManifest but are not applied here.
    const size_t classes = static_cast<size_t>(std::max(target.num_classes, 0));
    // Written out instead of using take, which would set the bit before the count is known to fit.
    if ((s & kGivenLabelValues) && !(target.given & kGivenLabelValues)) {
        if (source.label_values.size() == classes) {
            target.label_values = source.label_values;
            target.given |= kGivenLabelValues;
        } else {
            mergeNotes << QStringLiteral("labels.values has %1 entries but the model has %2 classes - not applied")
                              .arg(source.label_values.size())
                              .arg(target.num_classes);
        }
    }
    if ((s & kGivenLabelNames) && !(target.given & kGivenLabelNames)) {
        if (source.label_names.size() == classes) {
            target.label_names = source.label_names;
            target.given |= kGivenLabelNames;
        } else {
            mergeNotes << QStringLiteral("labels.names has %1 entries but the model has %2 classes - not applied")
                              .arg(source.label_names.size())
                              .arg(target.num_classes);
        }
    }
    if (take(kGivenStageNpoints)) target.stage_npoints = source.stage_npoints;
    if (take(kGivenNumNeighbors)) target.num_neighbors = source.num_neighbors;
    if (take(kGivenFeatureMode)) target.feature_mode = source.feature_mode;
    if (take(kGivenOutputKind)) target.output_kind = source.output_kind;
    if (take(kGivenExecution)) target.execution = source.execution;
    // Type and target travel together, so a "random" from one manifest is never paired with the
    // target of the other.
    if (take(kGivenSubsampling)) {
        target.subsampling = source.subsampling;
        target.subsampling_target = source.subsampling_target;
    }
    if (take(kGivenAdapterId)) target.adapter_id = source.adapter_id;
    if (take(kGivenWindow)) {
        target.car_window = source.car_window;
        target.car_quant = source.car_quant;
        target.sph_window = source.sph_window;
        target.sph_quant = source.sph_quant;
    }
    if (take(kGivenCaps)) {
        target.caps_c = source.caps_c;
        target.caps_w = source.caps_w;
        target.caps_m = source.caps_m;
    }
    const QStringList all = sourceNotes + mergeNotes;
    // The note is written only when there is something to say; otherwise the caller's string keeps
    // its content, so callers start with an empty one.
    if (note && !all.isEmpty()) {
        QStringList prefixed;
        for (const QString& n : all) prefixed << QStringLiteral("embedded metadata: %1").arg(n);
        *note = prefixed.join(", ");
    }
    return s != 0;
}

// Takes the manifest from an open session instead of the file's bytes, with the same merge rule:
// fields already given stay. A failed lookup leaves a note only if the session reports an error
// text, and from_embedded is set on success but not reset on failure.
bool ModelInfo::readManifestFromSession(const InferenceSession& session, QString* note) {
    std::string value, error;
    if (!session.customMetadata("ravel.manifest", &value, &error)) {
        if (note && !error.empty()) *note = QString::fromStdString(error);
        return false;
    }
    const bool applied = applyManifestJson(*this, QByteArray::fromStdString(value), note);
    if (applied) from_embedded = true;
    return applied;
}

// Judges by the given bits alone but prints the current values. It therefore has to run after the
// adapter's defaults are applied, so that the text shows the values really in force.
QStringList describeAssumedDefaults(const ModelInfo& info) {
    QStringList parts;
    auto word = [](bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); };
    if (!(info.given & kGivenShiftMin))
        parts << QStringLiteral("shift_min = %1 (points are shifted by the cloud minimum before subsampling)")
                     .arg(word(info.shift_min));
    if (!(info.given & kGivenRecenter))
        parts << QStringLiteral("recenter = %1 (each patch is recentered on its mean)").arg(word(info.recenter));
    QStringList out;
    if (!parts.isEmpty())
        out << QStringLiteral("the model does not specify all preprocessing steps - assuming defaults: %1")
                   .arg(parts.join(", "));
    if (!(info.given & kGivenLabelValues))
        out << QStringLiteral(
                   "the model does not provide labels.values - the output scalar field will contain the model's class "
                   "indices (0..%1), not dataset labels")
                   .arg(info.num_classes - 1);
    return out;
}

namespace {
// The model's files as loadModelInfo reads them: the model and its sidecar by their paths (bytes as
// the file system takes them), or by their names in the folder open on `folder`.
struct ModelFiles {
    std::string path;
    int folder = -1;
    std::string name;
    // Opens the model's file with `suffix` appended to its name, when it is a regular file; -1
    // otherwise.
    int open(const std::string& suffix) const {
        // Nothing in this struct closes the descriptor; it passes to the reader that the caller
        // hands it to.
        return folder >= 0 ? openRegularFileAt(folder, name + suffix) : openRegularFile(path + suffix);
    }
};

ModelInfo loadModelInfoFrom(const ModelFiles& files, const QString& shownSidecar, QString* note,
                            QStringList* assumed) {
    ModelInfo info;
    QStringList notes;
    // A sidecar that is not a regular file counts as one that cannot be opened: a FIFO would
    // block the open and a device would be read without end.
    const int fd = files.open(".meta.json");
    QByteArray text;
    bool tooLarge = false;
    // A sidecar that cannot be opened leaves tooLarge false and so causes no error here; its
    // absence shows up only in the closing note, and only if the model has no embedded manifest
    // either.
    if (fd >= 0 && readWholeFile(fd, text, kMaxManifestBytes, &tooLarge)) {
        QJsonParseError parseError{};
        const QJsonDocument doc = QJsonDocument::fromJson(text, &parseError);
        if (parseError.error == QJsonParseError::NoError && doc.isObject()) {
            const qsizetype errorsBefore = info.manifest_errors.size();
            const uint32_t givenBefore = info.given;
            parseManifest(doc.object(), info, notes);
            for (qsizetype i = errorsBefore; i < info.manifest_errors.size(); ++i)
                info.manifest_errors[i] = QStringLiteral("manifest '%1': %2").arg(shownSidecar, info.manifest_errors[i]);
            // A valid JSON object that sets no field does not count as a source, so the warning
            // about default parameters still appears for it.
            info.from_sidecar = info.given != givenBefore;
        } else {
            notes << QStringLiteral("Manifest '%1' is not a valid JSON object - ignoring it").arg(shownSidecar);
        }
    } else if (tooLarge) {
        // One substitution of both: a path holding "%2" stays as it is.
        info.manifest_errors << QStringLiteral("manifest '%1': the file is larger than %2 MiB, far beyond any manifest "
                                               "- refused")
                                    .arg(shownSidecar, QString::number(kMaxManifestBytes >> 20));
    }
    QByteArray embedded;
    QString scanError;
    // The embedded manifest is read even when the sidecar was good, as it may fill fields the
    // sidecar left out. A readable model without the entry returns false with scanError empty and
    // stays silent.
    if (scanEmbeddedManifestFile(files.open({}), &embedded, &scanError)) {
        QString mergeNote;
        if (applyManifestJson(info, embedded, &mergeNote)) info.from_embedded = true;
        if (!mergeNote.isEmpty()) notes << mergeNote;
    } else if (!scanError.isEmpty()) {
        notes << scanError;
    }
    // Waits until both manifests are merged, since the adapter is looked up from the merged info.
    // An explicit shift_min in either manifest skips these defaults altogether.
    if (!(info.given & kGivenShiftMin))
        if (const ModelAdapter* a = adapterForModel(info)) a->applyDefaults(info);
    const QStringList defaults = describeAssumedDefaults(info);
    // A caller that passes assumed gets the defaults there and not in the note as well, so it can
    // show them apart without repeating them.
    if (assumed)
        *assumed = defaults;
    else
        notes += defaults;
    if (note) {
        if (info.from_sidecar || info.from_embedded) {
            // With a manifest found and no notes, the caller's string is left untouched; without
            // any manifest the warning below is written in any case.
            if (!notes.isEmpty()) *note = notes.join(", ");
        } else {
            *note = QStringLiteral(
                        "No manifest '%1' found and the model carries no embedded metadata, using default model "
                        "parameters (voxel size, eval augmentation and class labels are NOT known without them - "
                        "predictions may be wrong)")
                        .arg(shownSidecar);
            // The notes are appended after the substitution, so a percent sign in them cannot be
            // taken for a placeholder.
            if (!notes.isEmpty()) *note += " | " + notes.join(", ");
        }
    }
    return info;
}
}  // namespace

ModelInfo loadModelInfo(const QString& modelPath, QString* note, QStringList* assumed) {
    // The path is used twice: encoded in full for opening the files, and shortened for messages
    // only.
    return loadModelInfoFrom({QFile::encodeName(modelPath).toStdString(), -1, {}},
                             cutForMessage(modelPath + ".meta.json", kPathChars), note, assumed);
}

ModelInfo loadModelInfo(const std::string& modelPath, int folder, QString* note, QStringList* assumed) {
    ModelFiles files{modelPath, -1, {}};
    std::string folderPath;
    // The folder is used only when the path can be split into folder and name; otherwise
    // files.folder stays -1 and both files are opened by the full path.
    if (folder >= 0 && splitModelPath(modelPath, folderPath, files.name)) files.folder = folder;
    return loadModelInfoFrom(files, QString::fromStdString(cutForMessage(modelPath + ".meta.json", kPathChars)), note,
                             assumed);
}

}  // namespace ravel
