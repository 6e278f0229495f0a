#pragma once
// Tool window that edits an axis-aligned box (one corner or the centre plus three widths),
// compares it with a reference box, keeps it cubic on request and exchanges its centre and
// three orientation axes with other programs as a 4 x 4 matrix on the clipboard.

#include "oxTypes.h"

#include <QDialog>

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QFrame;
class QGridLayout;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QSpacerItem;
class QVBoxLayout;

namespace Ui {
class BoundingBoxEditorDialog {
public:
    QVBoxLayout* verticalLayout;
    QLabel* rasterGridImageLabel;
    QFrame* gridFrame;
    QGridLayout* gridLayout;
    QComboBox* pointTypeComboBox;
    QComboBox* widthComboBox;
    QLabel* xLabel;
    QLabel* yLabel;
    QLabel* zLabel;
    QDoubleSpinBox* xDoubleSpinBox;
    QDoubleSpinBox* yDoubleSpinBox;
    QDoubleSpinBox* zDoubleSpinBox;
    QDoubleSpinBox* dxDoubleSpinBox;
    QDoubleSpinBox* dyDoubleSpinBox;
    QDoubleSpinBox* dzDoubleSpinBox;
    QLabel* warningLabel;
    QGroupBox* oriGroupBox;
    QGridLayout* gridLayout_2;
    QCheckBox* oriXCheckBox;
    QCheckBox* oriYCheckBox;
    QCheckBox* oriZCheckBox;
    QFrame* xOriFrame;
    QVBoxLayout* verticalLayout_2;
    QDoubleSpinBox* xOriXDoubleSpinBox;
    QDoubleSpinBox* xOriYDoubleSpinBox;
    QDoubleSpinBox* xOriZDoubleSpinBox;
    QFrame* yOriFrame;
    QVBoxLayout* verticalLayout_4;
    QDoubleSpinBox* yOriXDoubleSpinBox;
    QDoubleSpinBox* yOriYDoubleSpinBox;
    QDoubleSpinBox* yOriZDoubleSpinBox;
    QFrame* zOriFrame;
    QVBoxLayout* verticalLayout_5;
    QDoubleSpinBox* zOriXDoubleSpinBox;
    QDoubleSpinBox* zOriYDoubleSpinBox;
    QDoubleSpinBox* zOriZDoubleSpinBox;
    QPushButton* fromClipboardPushButton;
    QPushButton* toClipboardPushButton;
    QSpacerItem* verticalSpacer;
    QFrame* buttonFrame;
    QHBoxLayout* horizontalLayout;
    QCheckBox* keepSquareCheckBox;
    QSpacerItem* horizontalSpacer;
    QPushButton* defaultPushButton;
    QPushButton* lastPushButton;
    QPushButton* okPushButton;
    QPushButton* cancelPushButton;

    void setupUi(QDialog* dialog);
    void retranslateUi(QDialog* dialog);
};
} // namespace Ui

class oxBoundingBoxEditorDlg : public QDialog, public Ui::BoundingBoxEditorDialog {
    Q_OBJECT

public:
    oxBoundingBoxEditorDlg(bool showAxes, bool showGridImage, QWidget* parent = nullptr);
    ~oxBoundingBoxEditorDlg() override;

    // The box the edited box is compared with; when mustContain is set, OK stays disabled
    // while the edited box does not contain it. Also restores it as the edited box.
    void setReferenceBox(const oxBBox& box, bool mustContain);
    const oxBBox& editedBox() const { return currentBox; }

    // Remembers the box it is opened with, so Cancel can restore it.
    int exec() override;

    // Makes the box cubic from the anchor (0 minimum corner, 1 centre, 2 maximum corner),
    // with the width along `dimension` as side (negative: the largest width, x before y before
    // z on ties). A box whose widths are all equal is left as it is.
    static void makeCubic(oxBBox& box, int anchor, int dimension);

    // Box of the last edit closed with OK by any editor of the process (invalid until then).
    static const oxBBox& lastBox();

protected:
    void onKeepSquareToggled(bool checked);
    void acceptBox();
    void cancelEditing();
    void restoreReferenceBox();
    void restoreLastBox();
    void pasteMatrix();
    void copyMatrix();
    void displayBox();
    void readBoxFromFields();
    void onXWidthChanged() { onWidthChanged(0); }
    void onYWidthChanged() { onWidthChanged(1); }
    void onZWidthChanged() { onWidthChanged(2); }
    void completeAxes();

private:
    void onWidthChanged(int dimension);
    void updateInclusionState();
    int anchor() const;
    oxVec3d axis(int index) const;
    void setAxis(int index, const oxVec3d& v, bool blockSignals);

    oxBBox referenceBox;
    bool mustContainReference = false;
    oxBBox currentBox;
    oxBBox boxAtOpening;
    bool showInclusionWarning = true;

    static oxBBox lastAcceptedBox;
};
