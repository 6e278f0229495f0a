// The "Validate model" report: every compatibility check a segmentation run would make for
// one model file, without inferring, as one HTML line per check.
#pragma once

#include <QString>

namespace ravel {

// Fills `report` with the HTML report and returns whether the model passed. Loads the
// inference runtime when none is loaded yet; creates and releases its own CPU session.
bool buildValidationReport(const QString& modelPath, bool hasColors, bool hasIntensity, QString& report);

}  // namespace ravel
