#include "FWFCommands.h"

#include "BinFilter.h"
#include "FWFGrid.h"
#include "FWFPeakDetector.h"
#include "FWFPeakExtraction.h"
#include "LasVlr.h"
#include "oxPointCloud.h"

#include <QFileInfo>
#include <QSettings>

#include <cmath>
#include <limits>
#include <memory>

namespace {

const QString LAS_FILTER = QStringLiteral("LAS file (*.las *.laz)");

// Parameters shared by both commands.
struct ExtractionParameters {
    std::unique_ptr<FWFPeakDetectorInterface> detector;
    double minAmplitude = 0.0;
    int maxReturnCount = 1;
    int bitsPerSample = 16;
    int numberOfSamples = 64;
    QString format = QStringLiteral("BIN");
};

// Header, file argument and the checks every command starts with. Gives the open settings,
// or null after the error was reported (then *result holds the command's result).
std::unique_ptr<QSettings> openParameters(oxCommandLineInterface& cmd, const QString& keyword,
                                          const QString& header, bool* result)
{
    cmd.printMessage(header);
    *result = false;
    if (cmd.argumentList().isEmpty()) {
        *result = cmd.reportError(QStringLiteral("Missing parameter: parameters filename after \"-%1\"").arg(keyword));
        return nullptr;
    }
    const QString path = cmd.argumentList().takeFirst();
    cmd.printMessage(QStringLiteral("Settings file: '%1'").arg(path));
    // A folder, a device or a dangling link is no parameters file: QSettings would silently
    // read nothing from it and the command would run on defaults.
    if (!QFileInfo(path).isFile()) {
        *result = cmd.reportError(QStringLiteral("File '%1' does not exist").arg(path));
        return nullptr;
    }
    auto settings = std::make_unique<QSettings>(path, QSettings::IniFormat);
    if (settings->status() != QSettings::NoError) {
        *result = cmd.reportError(QStringLiteral("Failed to read file '%1'").arg(path));
        return nullptr;
    }
    return settings;
}

// A positive value of the Projection group; false when it is missing, not a number or <= 0.
bool positiveValue(QSettings& settings, const char* key, double& value)
{
    bool ok = false;
    value = settings.value(QLatin1String(key)).toDouble(&ok);
    return ok && value > 0.0;
}

// An integer key of the current group. QSettings' own reading is kept for any number inside
// the int range (a decimal such as 2.5 reads as 0), but text that is no number and values
// beyond the range are refused: the reader would wrap those (2^40 reads as 0, 2^32 + 1 as 1)
// or give 0, silently turning a mistake into a valid-looking count.
// `text` receives the value as written (a value with commas is a list to QSettings).
enum class IntegerValue { Read, NotANumber, OutOfRange };
IntegerValue integerValue(QSettings& settings, const QString& key, int defaultValue, int& value,
                          QString* text = nullptr)
{
    value = defaultValue;
    const QVariant v = settings.value(key);
    if (!v.isValid()) return IntegerValue::Read;
    const QString written = v.toStringList().join(QLatin1Char(','));
    if (text) *text = written;
    bool ok = false;
    const double d = written.toDouble(&ok);
    if (!ok || std::isnan(d)) return IntegerValue::NotANumber;
    if (!(d >= double(std::numeric_limits<int>::min()) && d <= double(std::numeric_limits<int>::max())))
        return IntegerValue::OutOfRange;
    value = v.toInt();
    return IntegerValue::Read;
}

// The WaveformExtraction and Export groups, then the format and the detector. False after an
// error was reported.
bool readExtraction(QSettings& settings, oxCommandLineInterface& cmd, bool ortho, ExtractionParameters& p,
                    bool* result)
{
    settings.beginGroup(QStringLiteral("WaveformExtraction"));
    const QString detectorName = settings.value(QStringLiteral("Detector"), QStringLiteral("NAIVE")).toString().toUpper();
    p.minAmplitude = settings.value(QStringLiteral("MinAmplitude"), 0.0).toDouble();
    QString returnsText;
    const IntegerValue returns =
        integerValue(settings, QStringLiteral("MaxReturnCount"), 1, p.maxReturnCount, &returnsText);
    // A width or count the reader could not take stays out of the accepted values below.
    if (ortho && integerValue(settings, QStringLiteral("BitPerSample"), 16, p.bitsPerSample) != IntegerValue::Read)
        p.bitsPerSample = 0;
    if (ortho && integerValue(settings, QStringLiteral("NumberOfSamples"), 64, p.numberOfSamples) != IntegerValue::Read)
        p.numberOfSamples = 0;
    settings.endGroup();

    settings.beginGroup(QStringLiteral("Export"));
    p.format = settings.value(QStringLiteral("Format"), QStringLiteral("BIN")).toString();
    settings.endGroup();

    if (returns == IntegerValue::NotANumber) {
        *result = cmd.reportError(
            QStringLiteral("Wrong parameter: maximum return count (MaxReturnCount=%1 is not a number)").arg(returnsText));
        return false;
    }
    if (returns == IntegerValue::OutOfRange) {
        *result = cmd.reportError(QStringLiteral("Wrong parameter: maximum return count (MaxReturnCount=%1 lies "
                                                 "beyond the integer range -2147483648 to 2147483647)")
                                      .arg(returnsText));
        return false;
    }
    // The descriptor stores the bit count in one byte and the waveform writer handles only
    // these three widths: anything else would be truncated or yield no cloud at all.
    if (ortho && p.bitsPerSample != 8 && p.bitsPerSample != 16 && p.bitsPerSample != 32) {
        *result = cmd.reportError(QStringLiteral("Wrong parameter: bits per sample (choices are 8, 16 or 32)"));
        return false;
    }
    if (ortho && p.numberOfSamples < 1) {
        *result = cmd.reportError(QStringLiteral("Wrong parameter: number of samples"));
        return false;
    }
    if (p.format != QLatin1String("BIN") && p.format != QLatin1String("LAS") && p.format != QLatin1String("LAZ")) {
        *result = cmd.reportError(QStringLiteral("Unhandled export format: %1").arg(p.format));
        return false;
    }
    p.detector.reset(createPeakDetector(detectorName));
    if (!p.detector) {
        *result = cmd.reportError(QStringLiteral("Unknown peak detector type"));
        return false;
    }
    return true;
}

// Before the loop over the clouds: a run without any loaded cloud is told so rather than
// ending in silence. The command still succeeds, as it does once every cloud was tried.
bool anyCloud(oxCommandLineInterface& cmd)
{
    for (const oxCommandLineInterface::CloudDesc& record : cmd.loadedClouds())
        if (record.cloud) return true;
    cmd.printWarning(QStringLiteral("No cloud loaded: nothing to process"));
    return false;
}

// Why FWF_ORTHO has no grid for a cloud: `fault` from checkGridSize, None when the sized grid
// did not fit in memory.
QString gridFailure(FWFGridSizeFault fault, const oxBBox& box, double hStep, double vStep, const double counts[3])
{
    const QString failed = QStringLiteral("Failed to initialize the grid: ");
    switch (fault) {
    case FWFGridSizeFault::InvalidBox:
        return failed + QStringLiteral("the cloud has no valid waveform");
    case FWFGridSizeFault::BadStep: {
        const bool horizontal = !(hStep > 0.0 && std::isfinite(hStep));
        return failed + QStringLiteral("the %1 step %2 is not a positive finite number")
                            .arg(horizontal ? QStringLiteral("horizontal") : QStringLiteral("vertical"))
                            .arg(horizontal ? hStep : vStep, 0, 'g', -1);
    }
    case FWFGridSizeFault::NoExtent: {
        const oxVec3f d = box.getDiagVec();
        return failed + QStringLiteral("the waveforms span %1 x %2 x %3, no extent along an axis")
                            .arg(double(d.x), 0, 'g', -1)
                            .arg(double(d.y), 0, 'g', -1)
                            .arg(double(d.z), 0, 'g', -1);
    }
    case FWFGridSizeFault::TooLarge:
    case FWFGridSizeFault::None:
        break;
    }
    // The cells alone; counts beyond 32 bits may take more bytes than a double holds.
    const double gib = counts[0] * counts[1] * counts[2] * double(sizeof(FWFGridCell)) / 1073741824.0;
    const QString bytes = std::isfinite(gib) ? QStringLiteral(" (%1 GiB)").arg(gib, 0, 'g', 3) : QString();
    return failed + QStringLiteral("a grid of %1 x %2 x %3 cells%4 does not fit in memory")
                        .arg(counts[0], 0, 'g', 15)
                        .arg(counts[1], 0, 'g', 15)
                        .arg(counts[2], 0, 'g', 15)
                        .arg(bytes);
}

} // namespace

void saveCommandResult(oxCommandLineInterface::CloudDesc& record, const QString& format, oxCommandLineInterface& cmd)
{
    const QString previousFormat = cmd.cloudSaveFormat();
    const QString previousExtension = cmd.cloudSaveExtension();
    if (format == QLatin1String("BIN"))
        cmd.setCloudSaveFormat(BinFilter::GetFileFilter(), QStringLiteral("bin"));
    else if (format == QLatin1String("LAS"))
        cmd.setCloudSaveFormat(LAS_FILTER, QStringLiteral("las"));
    else if (format == QLatin1String("LAZ"))
        cmd.setCloudSaveFormat(LAS_FILTER, QStringLiteral("laz"));

    const QString error = cmd.saveEntity(record, QString(), nullptr, 0);
    if (!error.isEmpty()) cmd.printWarning(error);

    cmd.setCloudSaveFormat(previousFormat, previousExtension);
}

// ---------------------------------------------------------------------------------------------

CommandComputeOrthoFWF::CommandComputeOrthoFWF()
    : Command(QStringLiteral("Extract FWF peaks"), QStringLiteral("FWF_ORTHO"))
{
}

bool CommandComputeOrthoFWF::execute(oxCommandLineInterface& cmd)
{
    bool result = false;
    std::unique_ptr<QSettings> settings =
        openParameters(cmd, keyword(), QStringLiteral("[COMPUTE ORTHO FWF]"), &result);
    if (!settings) return result;

    double hStep = 0, vStep = 0, radius = 0;
    settings->beginGroup(QStringLiteral("Projection"));
    if (!positiveValue(*settings, "HorizStep", hStep))
        return cmd.reportError(QStringLiteral("Missing or wrong parameter: horizontal step"));
    if (!positiveValue(*settings, "VertStep", vStep))
        return cmd.reportError(QStringLiteral("Missing or wrong parameter: vertical step"));
    if (!positiveValue(*settings, "InterpRadius", radius))
        return cmd.reportError(QStringLiteral("Missing or wrong parameter: interpolation radius"));
    const QString methodName = settings->value(QStringLiteral("InterpMethod")).toString().toUpper();
    int method = FWF_INTERP_LINEAR;
    if (methodName.isEmpty() || methodName == QLatin1String("LINEAR"))
        method = FWF_INTERP_LINEAR;
    else if (methodName == QLatin1String("INV_SQUARE"))
        method = FWF_INTERP_INV_SQUARE;
    else if (methodName == QLatin1String("INV_EXP"))
        method = FWF_INTERP_INV_EXP;
    else
        return cmd.reportError(QStringLiteral(
            "Wrong parameter: interpolation method (choices are 'LINEAR', 'INV_SQUARE' or 'INV_EXP')"));
    settings->endGroup();

    ExtractionParameters p;
    if (!readExtraction(*settings, cmd, true, p, &result)) return result;
    if (!anyCloud(cmd)) return true;

    for (oxCommandLineInterface::CloudDesc& record : cmd.loadedClouds()) {
        oxPointCloud* cloud = record.cloud;
        if (!cloud) continue;
        cmd.printMessage(QStringLiteral("Cloud: ") + cloud->getName());
        if (!cloud->hasFWF()) {
            cmd.printWarning(QStringLiteral("Cloud %1 has no associated FWF data").arg(cloud->getName()));
            continue;
        }

        const oxBBox box = computeFWFBoundingBox(cloud, nullptr);
        double counts[3];
        FWFGridSize size;
        const FWFGridSizeFault fault = checkGridSize(box, hStep, vStep, counts, &size);
        const double step[3] = {hStep, hStep, vStep};
        const double minCorner[3] = {box.minCorner().x, box.minCorner().y, box.minCorner().z};
        FWFGrid grid;
        if (fault != FWFGridSizeFault::None || !grid.init(size, step, minCorner)) {
            cmd.printWarning(gridFailure(fault, box, hStep, vStep, counts));
            continue;
        }
        if (!grid.fill(cloud, radius, method, cmd.dialogParent())) {
            cmd.printWarning(QStringLiteral("Failed to fill the grid"));
            continue;
        }

        WaveformDescriptor descriptor;
        descriptor.bitsPerSample = uint8_t(p.bitsPerSample);
        descriptor.numberOfSamples = uint32_t(p.numberOfSamples);
        double lo = 0.0, hi = 0.0;
        cloud->computeFWFAmplitude(lo, hi, nullptr);
        const double offset = lo <= 0.0 ? lo : 0.0;
        descriptor.digitizerOffset = offset;
        descriptor.digitizerGain = (hi - offset) / std::ldexp(1.0, p.bitsPerSample);

        bool found = false;
        const uint64_t period = undra::orthoSamplingPeriod(*cloud, vStep, &found);
        if (found) {
            descriptor.samplingRate_ps = uint32_t(period);
            if (descriptor.samplingRate_ps > 100000u)
                cmd.printWarning(QStringLiteral(
                    "High sampling rate detected. Accuracy may be jeopardized (the vertical grid step may be too high)."));
        }

        // Without an application the export's own messages stay silent; exhausted memory is
        // reported all the same, as everywhere in the plug-in (the waveform store grows with
        // NumberOfSamples and MaxReturnCount).
        bool outOfMemory = false;
        oxPointCloud* ortho = Grid2FWF(grid, p.detector.get(), p.maxReturnCount, descriptor, p.minAmplitude,
                                       cmd.dialogParent(), nullptr, &outOfMemory);
        if (!ortho) {
            if (outOfMemory) cmd.printWarning(QStringLiteral("Not enough memory"));
            cmd.printWarning(QStringLiteral("No result for cloud %1").arg(cloud->getName()));
            continue;
        }
        ortho->copyGlobalShiftAndScale(*cloud);
        ortho->setMetaData(cloud->metaData(), true);
        makeWaveformVlr(cloud, ortho, descriptor);
        delete cloud;
        record.cloud = ortho;
        record.basename += QStringLiteral("_ORTHO_FWF");
        if (cmd.autoSaveMode()) saveCommandResult(record, p.format, cmd);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------

CommandExtractFWFPeaks::CommandExtractFWFPeaks()
    : Command(QStringLiteral("Extract FWF peaks"), QStringLiteral("FWF_PEAKS"))
{
}

bool CommandExtractFWFPeaks::execute(oxCommandLineInterface& cmd)
{
    bool result = false;
    std::unique_ptr<QSettings> settings = openParameters(cmd, keyword(), QStringLiteral("[EXTRACT PEAKS]"), &result);
    if (!settings) return result;

    ExtractionParameters p;
    if (!readExtraction(*settings, cmd, false, p, &result)) return result;
    if (!anyCloud(cmd)) return true;

    for (oxCommandLineInterface::CloudDesc& record : cmd.loadedClouds()) {
        oxPointCloud* cloud = record.cloud;
        if (!cloud) continue;
        if (!cloud->hasFWF()) {
            cmd.printWarning(QStringLiteral("Cloud %1 has no associated FWF data").arg(cloud->getName()));
            continue;
        }
        // Exhausted memory is reported without an application too (the record buffer grows
        // with MaxReturnCount).
        bool outOfMemory = false;
        oxPointCloud* peaks =
            ExtractNewPeaks(cloud, p.detector.get(), p.maxReturnCount, p.minAmplitude, nullptr, &outOfMemory);
        if (!peaks) {
            if (outOfMemory) cmd.printWarning(QStringLiteral("Not enough memory"));
            cmd.printWarning(QStringLiteral("No result for cloud %1").arg(cloud->getName()));
            continue;
        }
        delete cloud;
        record.cloud = peaks;
        record.basename += QStringLiteral("_FWF_PEAKS");
        if (cmd.autoSaveMode()) saveCommandResult(record, p.format, cmd);
    }
    return true;
}

void registerFWFCommands(oxCommandLineInterface* cmd)
{
    if (!cmd) return;
    cmd->addCommand(oxCommandLineInterface::Command::Shared(new CommandExtractFWFPeaks));
    cmd->addCommand(oxCommandLineInterface::Command::Shared(new CommandComputeOrthoFWF));
}
