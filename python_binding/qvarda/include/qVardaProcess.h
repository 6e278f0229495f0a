#pragma once
// The qVarda computation: for every point of the chosen base cloud, the distance to the
// nearest point of the other cloud.

#include <QString>

class QWidget;
class oxMainAppInterface;
class oxPointCloud;
class qVardaDialog;

class qVardaProcess {
public:
    // Builds a new cloud with the base cloud's points, global shift and scale and a scalar
    // field "distance". The base is cloud1, cloud2 or the core points, as the dialog's export
    // option says; distances go to the nearest point of cloud2, or of cloud1 when the base is
    // cloud2. On success out holds the new cloud, which the caller owns, and the result is
    // true; on failure out is untouched and errorMessage says why. No dialog is shown:
    // allowsDialog, parent and app are accepted for the host's call form.
    static bool Compute(const qVardaDialog& dialog, QString& errorMessage, oxPointCloud*& out,
                        bool allowsDialog, QWidget* parent = nullptr, oxMainAppInterface* app = nullptr);
};
