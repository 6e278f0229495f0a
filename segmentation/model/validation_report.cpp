/*
 * Builds an HTML report on one model file by running the checks in sequence and collecting a
 * marked line for each result. Manifest, architecture and cloud checks need only the loaded model
 * description; the graph and provider checks follow when ONNX Runtime is available. One ModelInfo
 * passes through all of them, and the graph check adds to it. ReportLines holds the shared
 * verdict: a single fail line turns the whole report into a failure, while warnings leave it
 * unchanged.
 */
#include "validation_report.h"

#include "../engine/inference_session.h"
#include "adapter.h"
#include "manifest.h"
#include "validation.h"

#include <QStringList>

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

namespace ravel {

namespace {
const QString kPassMark = QStringLiteral("<span style=\"color: #2e7d32; font-weight: bold;\">&#10003;</span>");
const QString kFailMark = QStringLiteral("<span style=\"color: #b00020; font-weight: bold;\">&#10007;</span>");
const QString kWarnMark = QStringLiteral("<span style=\"color: #b36b00; font-weight: bold;\">&#9888;</span>");
const QString kPassedHeader =
    QStringLiteral("<b><span style=\"color: #2e7d32;\">&#10003; Model validation PASSED</span></b>");
const QString kFailedHeader =
    QStringLiteral("<b><span style=\"color: #b00020;\">&#10007; Model validation FAILED</span></b>");

// Collects the report lines. Fixed texts begin with their own space and follow the mark
// directly; texts from elsewhere (notes, errors, adapter answers) are escaped and joined to
// the mark with one space, so nothing a model file carries can inject markup.
class ReportLines {
public:
    void pass(const QString& fixed) { lines_ << kPassMark + fixed; }
    void fail(const QString& fixed) {
        lines_ << kFailMark + fixed;
        // Stays set once raised: no later pass or warn line clears it, so one failed check decides
        // both the header and the returned result.
        failed_ = true;
    }
    void warn(const QString& fixed) { lines_ << kWarnMark + fixed; }
    void failText(const QString& text) { fail(QStringLiteral(" ") + text.toHtmlEscaped()); }
    void warnText(const QString& text) { warn(QStringLiteral(" ") + text.toHtmlEscaped()); }

    bool failed() const { return failed_; }
    QString assemble() const {
        // The header is picked at assembly, because a check that runs late can still turn the
        // verdict.
        QString out = failed_ ? kFailedHeader : kPassedHeader;
        if (!lines_.isEmpty()) out += QStringLiteral("<br>") + lines_.join(QStringLiteral("<br>"));
        return out;
    }

private:
    QStringList lines_;
    bool failed_ = false;
};

QString fromUtf8(const std::string& s) { return QString::fromStdString(s); }
QString escaped(const std::string& s) { return fromUtf8(s).toHtmlEscaped(); }

void manifestLines(const ModelInfo& info, ReportLines& lines) {
    // With manifest errors the source and execution lines are withheld, so the report does not
    // present settings from a manifest that was found faulty.
    if (!info.manifest_errors.isEmpty()) {
        for (const QString& e : info.manifest_errors) lines.failText(e);
        return;
    }
    if (info.from_sidecar || info.from_embedded) {
        const char* source = info.from_sidecar && info.from_embedded ? "sidecar manifest + embedded model metadata"
                             : info.from_sidecar                     ? "sidecar manifest (<model>.onnx.meta.json)"
                                                                     : "embedded model metadata";
        // The sidecar text contains a literal <model>, which a rich text view would take for a tag
        // if it were not escaped.
        lines.pass(QStringLiteral(" model knowledge: ") + QString::fromLatin1(source).toHtmlEscaped());
    }
    switch (info.execution) {
    case 1:
        lines.pass(QStringLiteral(" execution: CPU only (declared by the model)"));
        break;
    case 2:
        lines.pass(QStringLiteral(" execution: any GPU (CUDA, then DirectML), CPU fallback"));
        break;
    case 3:
        lines.pass(QStringLiteral(" execution: CUDA family only (declared by the model), CPU fallback"));
        break;
    case 4:
        lines.pass(QStringLiteral(" execution: DirectML family only (declared by the model), CPU fallback"));
        break;
    // Other values add no line here; gpuProvidersForModel treats them like 2, with CUDA first and
    // then DirectML.
    default:
        break;
    }
}

// Session, graph contract and provider lines, with a runtime loaded.
void runtimeLines(const QString& modelPath, ModelInfo& info, ReportLines& lines) {
    // Works in two independent parts: a trial session that checks the graph, then the provider
    // lines. The second part also runs when the model failed to load, since it needs only the
    // runtime and info.execution.
    const OnnxRuntime& runtime = OnnxRuntime::instance();
    const QString version = escaped(runtime.versionString());
    {
        InferenceSession session;
        std::string error;
        try {
            // The CPU provider is enough to load the model and read its graph, so this check gives
            // an answer on machines without a usable GPU as well.
            if (session.create(modelPath.toStdString(), {"CPUExecutionProvider"}, &error)) {
                lines.pass(QStringLiteral(" ONNX Runtime %1 loads the model (provider: %2)")
                               .arg(version, escaped(session.provider)));
                info.setGraphIO(session);
                const SessionIO io = describeSessionIO(session);
                // Besides judging the graph, this call writes info.graph_patch_points, so it has
                // to run before that field is read below. An empty answer means the graph was
                // accepted.
                const std::string invalid = validateModel(info, io);
                if (!invalid.empty()) {
                    lines.failText(fromUtf8(invalid));
                } else {
                    lines.pass(QStringLiteral(" the graph IO contract matches the manifest"));
                    if (info.graph_patch_points > 0)
                        lines.pass(QStringLiteral(" the graph fixes %1 points per patch (static input axis)")
                                       .arg(info.graph_patch_points));
                }
            } else {
                // Both placeholders are filled by one arg call, so a percent sequence inside the
                // error text is not mistaken for a placeholder, as could happen with chained
                // calls. fail() takes its text as markup, hence the escaping here.
                lines.fail(
                    QStringLiteral(" ONNX Runtime %1 could not load the model: %2").arg(version, escaped(error)));
            }
        } catch (const std::exception& e) {
            // Session creation and graph reading throw on a failing runtime call (and on
            // exhausted memory); the button that shows this report must never take the host
            // down, so the throw becomes this check's fail line.
            lines.fail(QStringLiteral(" ONNX Runtime %1 could not load the model: %2").arg(version, escaped(e.what())));
        }
    }  // the session is released here, before the provider lines

    const std::vector<std::string> available = availableProviders();
    if (!available.empty()) {
        QStringList names;
        for (const std::string& id : available) names << fromUtf8(providerDisplayName(id));
        lines.pass(QStringLiteral(" this ONNX Runtime provides: ") + names.join(QStringLiteral(", ")).toHtmlEscaped());
    }
    // With an empty provider list this is false for every id, and the choice below falls to the
    // CPU.
    auto offered = [&](const std::string& id) {
        return std::find(available.begin(), available.end(), id) != available.end();
    };
    const std::vector<std::string> gpus = gpuProvidersForModel(info);
    QString choice;
    if (info.execution == 1) {
        choice = QStringLiteral("CPU (the model declares CPU execution)");
    } else {
        // The first offered entry wins, so the order from gpuProvidersForModel decides. With
        // execution 2 and only DirectML offered, CUDA is passed over and DirectML chosen; with
        // execution 3 the list holds only CUDA, so the same runtime leaves choice empty and the
        // CPU text is used.
        for (const std::string& id : gpus)
            if (offered(id)) {
                choice = fromUtf8(providerDisplayName(id)) +
                         QStringLiteral(" (probe-gated at run time; the CPU is the fallback)");
                break;
            }
        if (choice.isEmpty()) choice = QStringLiteral("CPU (no matching GPU provider in this ONNX Runtime build)");
    }
    lines.pass(QStringLiteral(" Auto would select: ") + choice.toHtmlEscaped());
    const bool wantsCuda = std::find(gpus.begin(), gpus.end(), "CUDAExecutionProvider") != gpus.end();
    // The file check is made only when the model could use CUDA and the runtime offers neither GPU
    // provider. Its answer is a warning, because the model can still run on the CPU.
    if (info.execution != 1 && wantsCuda && !offered("CUDAExecutionProvider") && !offered("DmlExecutionProvider")) {
        const std::string files = runtime.checkGpuProviderFiles();
        if (!files.empty()) lines.warn(QStringLiteral(" GPU: ") + escaped(files));
    }
}
}  // namespace

bool buildValidationReport(const QString& modelPath, bool hasColors, bool hasIntensity, QString& report) {
    ReportLines lines;
    // A blank path ends the report here, before anything is loaded, with a single fail line.
    if (modelPath.trimmed().isEmpty()) {
        lines.fail(QStringLiteral(" no model file given"));
        report = lines.assemble();
        return false;
    }
    QString note;
    QStringList assumed;
    ModelInfo info = loadModelInfo(modelPath, &note, &assumed);
    if (!note.isEmpty()) lines.warnText(note);
    manifestLines(info, lines);

    // Manifest errors do not stop the report: the architecture, cloud and graph checks still add
    // their lines, so one pass can show several problems together.
    if (const ModelAdapter* adapter = adapterForModel(info)) {
        lines.pass(
            QStringLiteral(" model architecture \"%1\"").arg(QString::fromUtf8(adapter->name()).toHtmlEscaped()));
        const std::string cloud = adapter->checkCloudFeatures(info, hasColors, hasIntensity);
        if (!cloud.empty())
            lines.failText(fromUtf8(cloud));
        else
            lines.pass(QStringLiteral(" the cloud provides the features the model needs"));
    } else {
        lines.failText(fromUtf8(unsupportedArchitectureMessage(info)));
    }
    for (const QString& a : assumed) lines.warnText(a);

    OnnxRuntime& runtime = OnnxRuntime::instance();
    // A runtime that is already loaded is kept. If loading fails, api stays null and the branch
    // below reports the graph check as not done.
    if (!runtime.api) runtime.load(runtimeLibraryCandidates());  // its refusals are not part of this report
    if (runtime.api)
        runtimeLines(modelPath, info, lines);
    else
        lines.warn(
            QStringLiteral(" ONNX Runtime is not available here - the graph IO contract was NOT checked (manifest, "
                           "model architecture and cloud features were checked)"));
    report = lines.assemble();
    // A report that holds only pass and warn lines returns true, even when the graph check was
    // skipped for lack of a runtime.
    return !lines.failed();
}

}  // namespace ravel
