/*
 * Lets the user edit an axis-aligned box and, when shown, three orientation axes. currentBox is
 * the box being edited: readBoxFromFields builds it from the typed values, and displayBox writes
 * it to the fields with their signals blocked, so showing a box does not read it back. The anchor
 * choice decides which point of the box the position fields stand for. Restoring, pasting and
 * making a cube change currentBox first and then call displayBox. The axes are kept in their spin
 * boxes, reached through axis and setAxis. An accepted box goes to lastAcceptedBox, which all
 * dialogs of the process share.
 */
#include "oxBoundingBoxEditorDlg.h"

#include "oxLog.h"

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QCoreApplication>
#include <QDoubleSpinBox>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpacerItem>
#include <QVBoxLayout>

#include <cmath>

namespace {

// The order of the calls matters: QDoubleSpinBox rounds limits and value to the decimals in force
// and clamps the value to the current range. With the Qt defaults of two decimals and 0 to 99.99,
// setting the value first would cut off negative, large or finer values.
QDoubleSpinBox* makeSpinBox(QWidget* parent, const char* name, double min, double max, double value = 0.0)
{
    auto* s = new QDoubleSpinBox(parent);
    s->setObjectName(QString::fromLatin1(name));
    s->setDecimals(8);
    s->setRange(min, max);
    s->setValue(value);
    return s;
}

// Builds the three fields of one axis, one below the other, and hands the layout and the boxes
// back through the reference parameters. The component at unitIndex starts at 1 and the others at
// 0, so index 1 gives (0, 1, 0).
QFrame* makeAxisFrame(QWidget* parent, const char* name, const char* layoutName, QVBoxLayout*& layout,
                      QDoubleSpinBox* (&boxes)[3], const char* const (&names)[3], int unitIndex)
{
    auto* frame = new QFrame(parent);
    frame->setObjectName(QString::fromLatin1(name));
    layout = new QVBoxLayout(frame);
    layout->setObjectName(QString::fromLatin1(layoutName));
    for (int k = 0; k < 3; ++k) {
        boxes[k] = makeSpinBox(frame, names[k], -1e9, 1e9, k == unitIndex ? 1.0 : 0.0);
        layout->addWidget(boxes[k]);
    }
    return frame;
}

} // namespace

// Creates all widgets first, then sets the texts and connects the axis check boxes last. Parents
// own the widgets, and the layouts own the spacers.
void Ui::BoundingBoxEditorDialog::setupUi(QDialog* dialog)
{
    if (dialog->objectName().isEmpty()) dialog->setObjectName(QStringLiteral("BoundingBoxEditorDialog"));
    dialog->resize(600, 650);
    verticalLayout = new QVBoxLayout(dialog);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));

    rasterGridImageLabel = new QLabel(dialog);
    rasterGridImageLabel->setObjectName(QStringLiteral("rasterGridImageLabel"));
    rasterGridImageLabel->setMinimumSize(QSize(0, 270));
    rasterGridImageLabel->setPixmap(QPixmap(QStringLiteral(":/OX/images/raster_grid.jpg")));
    rasterGridImageLabel->setAlignment(Qt::AlignCenter);
    verticalLayout->addWidget(rasterGridImageLabel);

    gridFrame = new QFrame(dialog);
    gridFrame->setObjectName(QStringLiteral("gridFrame"));
    gridLayout = new QGridLayout(gridFrame);
    gridLayout->setObjectName(QStringLiteral("gridLayout"));
    pointTypeComboBox = new QComboBox(gridFrame);
    pointTypeComboBox->setObjectName(QStringLiteral("pointTypeComboBox"));
    // The empty entries are placeholders, since setItemText in retranslateUi works only on items
    // that exist. Their order is fixed: index 0 is the minimum corner, 1 the center and 2 the
    // maximum corner, and anchor() is compared with these numbers.
    pointTypeComboBox->addItems({QString(), QString(), QString()});
    gridLayout->addWidget(pointTypeComboBox, 0, 1);
    widthComboBox = new QComboBox(gridFrame);
    widthComboBox->setObjectName(QStringLiteral("widthComboBox"));
    // With its single entry this combo box serves as the heading of the width column.
    widthComboBox->addItem(QString());
    gridLayout->addWidget(widthComboBox, 0, 2);
    xLabel = new QLabel(gridFrame);
    xLabel->setObjectName(QStringLiteral("xLabel"));
    yLabel = new QLabel(gridFrame);
    yLabel->setObjectName(QStringLiteral("yLabel"));
    zLabel = new QLabel(gridFrame);
    zLabel->setObjectName(QStringLiteral("zLabel"));
    xDoubleSpinBox = makeSpinBox(gridFrame, "xDoubleSpinBox", -1e9, 1e9);
    yDoubleSpinBox = makeSpinBox(gridFrame, "yDoubleSpinBox", -1e9, 1e9);
    zDoubleSpinBox = makeSpinBox(gridFrame, "zDoubleSpinBox", -1e9, 1e9);
    // Widths start at 0, so a box built from the fields cannot have its minimum corner above its
    // maximum corner.
    dxDoubleSpinBox = makeSpinBox(gridFrame, "dxDoubleSpinBox", 0.0, 1e9);
    dyDoubleSpinBox = makeSpinBox(gridFrame, "dyDoubleSpinBox", 0.0, 1e9);
    dzDoubleSpinBox = makeSpinBox(gridFrame, "dzDoubleSpinBox", 0.0, 1e9);
    QLabel* labels[3] = {xLabel, yLabel, zLabel};
    QDoubleSpinBox* points[3] = {xDoubleSpinBox, yDoubleSpinBox, zDoubleSpinBox};
    QDoubleSpinBox* widths[3] = {dxDoubleSpinBox, dyDoubleSpinBox, dzDoubleSpinBox};
    for (int r = 0; r < 3; ++r) {
        gridLayout->addWidget(labels[r], r + 1, 0);
        gridLayout->addWidget(points[r], r + 1, 1);
        gridLayout->addWidget(widths[r], r + 1, 2);
    }
    verticalLayout->addWidget(gridFrame);

    warningLabel = new QLabel(dialog);
    warningLabel->setObjectName(QStringLiteral("warningLabel"));
    warningLabel->setStyleSheet(QStringLiteral("color: red;"));
    warningLabel->setAlignment(Qt::AlignCenter);
    verticalLayout->addWidget(warningLabel);

    oriGroupBox = new QGroupBox(dialog);
    oriGroupBox->setObjectName(QStringLiteral("oriGroupBox"));
    gridLayout_2 = new QGridLayout(oriGroupBox);
    gridLayout_2->setObjectName(QStringLiteral("gridLayout_2"));
    oriXCheckBox = new QCheckBox(oriGroupBox);
    oriXCheckBox->setObjectName(QStringLiteral("oriXCheckBox"));
    oriYCheckBox = new QCheckBox(oriGroupBox);
    oriYCheckBox->setObjectName(QStringLiteral("oriYCheckBox"));
    oriZCheckBox = new QCheckBox(oriGroupBox);
    oriZCheckBox->setObjectName(QStringLiteral("oriZCheckBox"));
    // Auto-exclusive boxes with the same parent behave like radio buttons: ticking one unticks the
    // others, and the ticked one cannot be unticked by a click. So one axis is always the computed
    // one. The "keep square" box has another parent and is not part of the group.
    for (QCheckBox* c : {oriXCheckBox, oriYCheckBox, oriZCheckBox}) c->setAutoExclusive(true);
    oriZCheckBox->setChecked(true);
    gridLayout_2->addWidget(oriXCheckBox, 0, 0);
    gridLayout_2->addWidget(oriYCheckBox, 0, 1);
    gridLayout_2->addWidget(oriZCheckBox, 0, 2);

    static const char* const xNames[3] = {"xOriXDoubleSpinBox", "xOriYDoubleSpinBox", "xOriZDoubleSpinBox"};
    static const char* const yNames[3] = {"yOriXDoubleSpinBox", "yOriYDoubleSpinBox", "yOriZDoubleSpinBox"};
    static const char* const zNames[3] = {"zOriXDoubleSpinBox", "zOriYDoubleSpinBox", "zOriZDoubleSpinBox"};
    // The helper fills arrays, while the class has one named pointer per field; the arrays only
    // carry the pointers over. The starting axes form the identity: X (1, 0, 0), Y (0, 1, 0), Z
    // (0, 0, 1).
    QDoubleSpinBox* xb[3];
    QDoubleSpinBox* yb[3];
    QDoubleSpinBox* zb[3];
    xOriFrame = makeAxisFrame(oriGroupBox, "xOriFrame", "verticalLayout_2", verticalLayout_2, xb, xNames, 0);
    yOriFrame = makeAxisFrame(oriGroupBox, "yOriFrame", "verticalLayout_4", verticalLayout_4, yb, yNames, 1);
    zOriFrame = makeAxisFrame(oriGroupBox, "zOriFrame", "verticalLayout_5", verticalLayout_5, zb, zNames, 2);
    xOriXDoubleSpinBox = xb[0]; xOriYDoubleSpinBox = xb[1]; xOriZDoubleSpinBox = xb[2];
    yOriXDoubleSpinBox = yb[0]; yOriYDoubleSpinBox = yb[1]; yOriZDoubleSpinBox = yb[2];
    zOriXDoubleSpinBox = zb[0]; zOriYDoubleSpinBox = zb[1]; zOriZDoubleSpinBox = zb[2];
    // Z was ticked before the toggled signals are connected below, so its fields have to be locked
    // by hand here.
    zOriFrame->setEnabled(false);
    gridLayout_2->addWidget(xOriFrame, 1, 0);
    gridLayout_2->addWidget(yOriFrame, 1, 1);
    gridLayout_2->addWidget(zOriFrame, 1, 2);
    fromClipboardPushButton = new QPushButton(oriGroupBox);
    fromClipboardPushButton->setObjectName(QStringLiteral("fromClipboardPushButton"));
    gridLayout_2->addWidget(fromClipboardPushButton, 2, 0);
    toClipboardPushButton = new QPushButton(oriGroupBox);
    toClipboardPushButton->setObjectName(QStringLiteral("toClipboardPushButton"));
    gridLayout_2->addWidget(toClipboardPushButton, 2, 1);
    verticalLayout->addWidget(oriGroupBox);

    verticalSpacer = new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding);
    verticalLayout->addItem(verticalSpacer);

    buttonFrame = new QFrame(dialog);
    buttonFrame->setObjectName(QStringLiteral("buttonFrame"));
    horizontalLayout = new QHBoxLayout(buttonFrame);
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    keepSquareCheckBox = new QCheckBox(buttonFrame);
    keepSquareCheckBox->setObjectName(QStringLiteral("keepSquareCheckBox"));
    horizontalLayout->addWidget(keepSquareCheckBox);
    horizontalSpacer = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    horizontalLayout->addItem(horizontalSpacer);
    defaultPushButton = new QPushButton(buttonFrame);
    defaultPushButton->setObjectName(QStringLiteral("defaultPushButton"));
    lastPushButton = new QPushButton(buttonFrame);
    lastPushButton->setObjectName(QStringLiteral("lastPushButton"));
    okPushButton = new QPushButton(buttonFrame);
    okPushButton->setObjectName(QStringLiteral("okPushButton"));
    cancelPushButton = new QPushButton(buttonFrame);
    cancelPushButton->setObjectName(QStringLiteral("cancelPushButton"));
    for (QPushButton* b : {defaultPushButton, lastPushButton, okPushButton, cancelPushButton})
        horizontalLayout->addWidget(b);
    // Return in a field closes the editor with OK. Without a default button the dialog would
    // make the first auto-default button after the focused field the default, "From clipboard",
    // and Return would silently move the box to whatever matrix the clipboard holds; the
    // clipboard buttons are never made the default either when they take the focus.
    okPushButton->setDefault(true);
    fromClipboardPushButton->setAutoDefault(false);
    toClipboardPushButton->setAutoDefault(false);
    verticalLayout->addWidget(buttonFrame);

    retranslateUi(dialog);
    // The ticked axis is computed from the other two, so its fields are locked. Moving the tick
    // from Z to X sends true for X, which disables its frame, and false for Z, which enables its
    // frame again.
    QObject::connect(oriXCheckBox, &QCheckBox::toggled, xOriFrame, &QWidget::setDisabled);
    QObject::connect(oriYCheckBox, &QCheckBox::toggled, yOriFrame, &QWidget::setDisabled);
    QObject::connect(oriZCheckBox, &QCheckBox::toggled, zOriFrame, &QWidget::setDisabled);
}

// Needs the widgets and the placeholder entries from setupUi, and can be run again when the
// language changes. The item numbers must stay in step with those used by anchor().
void Ui::BoundingBoxEditorDialog::retranslateUi(QDialog* dialog)
{
    auto tr = [](const char* text) { return QCoreApplication::translate("BoundingBoxEditorDialog", text); };
    dialog->setWindowTitle(tr("Bounding Box Editor"));
    pointTypeComboBox->setItemText(0, tr("Min corner"));
    pointTypeComboBox->setItemText(1, tr("Center"));
    pointTypeComboBox->setItemText(2, tr("Max corner"));
    widthComboBox->setItemText(0, tr("Width"));
    xLabel->setText(tr("X"));
    yLabel->setText(tr("Y"));
    zLabel->setText(tr("Z"));
    warningLabel->setText(tr("Warning, this box doesn't include the cloud bounding-box!"));
    oriGroupBox->setTitle(tr("Orientation"));
    oriXCheckBox->setText(tr("X"));
    oriXCheckBox->setToolTip(tr("automatically compute X if checked"));
    oriYCheckBox->setText(tr("Y"));
    oriYCheckBox->setToolTip(tr("automatically compute Y if checked"));
    oriZCheckBox->setText(tr("Z"));
    oriZCheckBox->setToolTip(tr("automatically compute Z if checked"));
    fromClipboardPushButton->setText(tr("From clipboard"));
    toClipboardPushButton->setText(tr("To clipboard"));
    keepSquareCheckBox->setText(tr("keep square"));
    defaultPushButton->setText(tr("Default"));
    lastPushButton->setText(tr("Last"));
    okPushButton->setText(tr("OK"));
    cancelPushButton->setText(tr("Cancel"));
}

// ---------------------------------------------------------------------------------------------

oxBBox oxBoundingBoxEditorDlg::lastAcceptedBox;

// Connects the signals only after setupUi, so that filling in the starting values calls none of
// the slots. Hidden parts still exist: the axis fields can be read even when showAxes is false.
oxBoundingBoxEditorDlg::oxBoundingBoxEditorDlg(bool showAxes, bool showGridImage, QWidget* parent)
    : QDialog(parent, Qt::Tool)
{
    setupUi(this);
    oriGroupBox->setVisible(showAxes);
    rasterGridImageLabel->setVisible(showGridImage);

    // Height of what is shown, so that hiding the axes or the picture shrinks the window.
    const int margins = verticalLayout->contentsMargins().top() + verticalLayout->contentsMargins().bottom();
    // Counts the gaps between the visible rows. Grid, warning and buttons have two gaps, and each
    // optional row adds one, so with axes and picture there are 4 gaps between 5 rows.
    const int parts = 2 + (showAxes ? 1 : 0) + (showGridImage ? 1 : 0);
    int h = gridFrame->height() + warningLabel->height() + buttonFrame->height() + margins +
            parts * verticalLayout->spacing();
    if (showAxes) h += oriGroupBox->height();
    if (showGridImage) h += rasterGridImageLabel->height();
    resize(width(), h);

    for (QDoubleSpinBox* s : {xDoubleSpinBox, yDoubleSpinBox, zDoubleSpinBox}) s->setRange(-1e9, 1e9);
    for (QDoubleSpinBox* s : {dxDoubleSpinBox, dyDoubleSpinBox, dzDoubleSpinBox}) s->setRange(0.0, 1e9);

    connect(keepSquareCheckBox, &QCheckBox::toggled, this, &oxBoundingBoxEditorDlg::onKeepSquareToggled);
    connect(okPushButton, &QPushButton::clicked, this, &oxBoundingBoxEditorDlg::acceptBox);
    connect(cancelPushButton, &QPushButton::clicked, this, &oxBoundingBoxEditorDlg::cancelEditing);
    connect(defaultPushButton, &QPushButton::clicked, this, &oxBoundingBoxEditorDlg::restoreReferenceBox);
    connect(lastPushButton, &QPushButton::clicked, this, &oxBoundingBoxEditorDlg::restoreLastBox);
    connect(fromClipboardPushButton, &QPushButton::clicked, this, &oxBoundingBoxEditorDlg::pasteMatrix);
    connect(toClipboardPushButton, &QPushButton::clicked, this, &oxBoundingBoxEditorDlg::copyMatrix);
    // Changing the anchor only shows the same box by another point; currentBox itself stays as it
    // is.
    connect(pointTypeComboBox, &QComboBox::currentIndexChanged, this, &oxBoundingBoxEditorDlg::displayBox);
    for (QDoubleSpinBox* s : {xDoubleSpinBox, yDoubleSpinBox, zDoubleSpinBox})
        connect(s, &QDoubleSpinBox::valueChanged, this, &oxBoundingBoxEditorDlg::readBoxFromFields);
    // The widths have slots of their own, unlike the position fields, because keeping the box
    // cubic depends on which width was edited.
    connect(dxDoubleSpinBox, &QDoubleSpinBox::valueChanged, this, &oxBoundingBoxEditorDlg::onXWidthChanged);
    connect(dyDoubleSpinBox, &QDoubleSpinBox::valueChanged, this, &oxBoundingBoxEditorDlg::onYWidthChanged);
    connect(dzDoubleSpinBox, &QDoubleSpinBox::valueChanged, this, &oxBoundingBoxEditorDlg::onZWidthChanged);
    // The ticked axis is refreshed after each edit of a component.
    for (QDoubleSpinBox* s : {xOriXDoubleSpinBox, xOriYDoubleSpinBox, xOriZDoubleSpinBox, yOriXDoubleSpinBox,
                              yOriYDoubleSpinBox, yOriZDoubleSpinBox, zOriXDoubleSpinBox, zOriYDoubleSpinBox,
                              zOriZDoubleSpinBox})
        connect(s, &QDoubleSpinBox::valueChanged, this, &oxBoundingBoxEditorDlg::completeAxes);

    // There is nothing to go back to until setReferenceBox receives a valid box and shows the
    // button.
    defaultPushButton->setVisible(false);
    // Offered only if the shared box is valid when the dialog is created.
    lastPushButton->setVisible(lastAcceptedBox.isValid());
    updateInclusionState();
}

oxBoundingBoxEditorDlg::~oxBoundingBoxEditorDlg() = default;

// Returns a reference to the shared box, so the next accepted dialog changes what the caller sees
// through it; copy the box to keep it.
const oxBBox& oxBoundingBoxEditorDlg::lastBox()
{
    return lastAcceptedBox;
}

// Starts editing from the given box. The members are set before restoreReferenceBox, which copies
// referenceBox and needs mustContainReference to decide whether OK is enabled. With mustContain,
// OK stays disabled while a corner of a valid reference lies outside.
void oxBoundingBoxEditorDlg::setReferenceBox(const oxBBox& box, bool mustContain)
{
    referenceBox = box;
    boxAtOpening = box;
    mustContainReference = mustContain;
    defaultPushButton->setVisible(box.isValid());
    restoreReferenceBox();
}

// Takes the box to return to on Cancel again, since currentBox may have changed after
// setReferenceBox, for instance by being made a cube.
int oxBoundingBoxEditorDlg::exec()
{
    boxAtOpening = currentBox;
    return QDialog::exec();
}

// 0 is the minimum corner, 1 the center, 2 the maximum corner. Any other index is treated as the
// minimum corner when showing or reading the box, and makeCubic then leaves the box alone.
int oxBoundingBoxEditorDlg::anchor() const
{
    return pointTypeComboBox->currentIndex();
}

// Gives all three sides the length of one of them while the anchor point stays where it is. A
// dimension of 0 to 2 names the side to copy, a negative one asks for the longest, and above 2
// nothing happens.
void oxBoundingBoxEditorDlg::makeCubic(oxBBox& box, int anchor, int dimension)
{
    const oxVec3f w = box.getDiagVec();
    if (w.x == w.y && w.y == w.z) return;
    if (dimension < 0) {
        dimension = 0;
        // The strict comparison keeps the earlier axis on a tie: widths (2, 5, 5) select dimension
        // 1, so each side becomes 5.
        if (w.y > w[unsigned(dimension)]) dimension = 1;
        if (w.z > w[unsigned(dimension)]) dimension = 2;
    }
    if (dimension > 2) return;
    const float s = w[unsigned(dimension)];
    switch (anchor) {
    case 0:
        box.maxCorner() = box.minCorner() + oxVec3f(s, s, s);
        break;
    // Half of the side goes to each side of the center: with center 10 and s = 6 the box runs from
    // 7 to 13 on that axis.
    case 1: {
        const oxVec3f c = box.getCenter();
        const float h = s / 2.0f;
        box.minCorner() = c - oxVec3f(h, h, h);
        box.maxCorner() = c + oxVec3f(h, h, h);
        break;
    }
    case 2:
        box.minCorner() = box.maxCorner() - oxVec3f(s, s, s);
        break;
    default:
        break;
    }
}

// Writes currentBox to the position and width fields. It does not touch the warning or the OK
// button, so callers that changed the box follow it with updateInclusionState where needed.
void oxBoundingBoxEditorDlg::displayBox()
{
    oxVec3f p = currentBox.minCorner();
    if (anchor() == 1)
        p = currentBox.getCenter();
    else if (anchor() == 2)
        p = currentBox.maxCorner();
    {
        // Without the blockers, setting x would call readBoxFromFields at once, which would
        // combine the new x with the old y and z and overwrite currentBox before the rest is
        // shown.
        const QSignalBlocker bx(xDoubleSpinBox), by(yDoubleSpinBox), bz(zDoubleSpinBox);
        xDoubleSpinBox->setValue(p.x);
        yDoubleSpinBox->setValue(p.y);
        zDoubleSpinBox->setValue(p.z);
    }
    const oxVec3f d = currentBox.getDiagVec();
    const QSignalBlocker bx(dxDoubleSpinBox), by(dyDoubleSpinBox), bz(dzDoubleSpinBox);
    dxDoubleSpinBox->setValue(d.x);
    dyDoubleSpinBox->setValue(d.y);
    dzDoubleSpinBox->setValue(d.z);
}

// Rebuilds currentBox from all six fields, taking the position as the point chosen by the anchor.
// For position 10 and width 4 an axis runs from 10 to 14 for the minimum corner, 8 to 12 for the
// center and 6 to 10 for the maximum corner.
void oxBoundingBoxEditorDlg::readBoxFromFields()
{
    const oxVec3f p(float(xDoubleSpinBox->value()), float(yDoubleSpinBox->value()), float(zDoubleSpinBox->value()));
    const oxVec3f d(float(dxDoubleSpinBox->value()), float(dyDoubleSpinBox->value()), float(dzDoubleSpinBox->value()));
    oxVec3f lo = p, hi = p + d;
    if (anchor() == 1) {
        const oxVec3f h = d / 2.0f;
        lo = p - h;
        hi = p + h;
    } else if (anchor() == 2) {
        lo = p - d;
        hi = p;
    }
    currentBox = oxBBox(lo, hi, true);
    if (referenceBox.isValid()) updateInclusionState();
}

// The edited width becomes the side of the cube, even if it is now the shortest. The typed values
// are read first, so that makeCubic works on the new width; displayBox then puts the other two
// widths in line.
void oxBoundingBoxEditorDlg::onWidthChanged(int dimension)
{
    readBoxFromFields();
    if (keepSquareCheckBox->isChecked()) {
        makeCubic(currentBox, anchor(), dimension);
        displayBox();
        if (referenceBox.isValid()) updateInclusionState();
    }
}

// Ticking the box grows the shorter sides to the longest one. Unticking changes nothing, and the
// earlier side lengths are not brought back.
void oxBoundingBoxEditorDlg::onKeepSquareToggled(bool checked)
{
    if (!checked) return;
    makeCubic(currentBox, anchor(), -1);
    displayBox();
}

void oxBoundingBoxEditorDlg::updateInclusionState()
{
    // Both boxes are axis-aligned, so testing two opposite corners is enough to know that the
    // whole reference lies inside. An invalid reference never counts as outside.
    const bool outside = referenceBox.isValid() &&
                         !(currentBox.contains(referenceBox.minCorner()) && currentBox.contains(referenceBox.maxCorner()));
    // The warning and the lock on OK are independent: the label also depends on
    // showInclusionWarning, while OK is disabled only if the reference must be contained.
    warningLabel->setVisible(showInclusionWarning && outside);
    okPushButton->setEnabled(!(mustContainReference && outside));
}

// With "keep square" ticked the result can differ from the reference: sides of 2, 4 and 3 become
// 4, 4 and 4 around the anchor.
void oxBoundingBoxEditorDlg::restoreReferenceBox()
{
    currentBox = referenceBox;
    if (keepSquareCheckBox->isChecked()) makeCubic(currentBox, anchor(), -1);
    displayBox();
    updateInclusionState();
}

// Only the edited box is replaced. The reference stays, so the last box, which may come from
// another cloud, is checked against the present one.
void oxBoundingBoxEditorDlg::restoreLastBox()
{
    currentBox = lastAcceptedBox;
    if (keepSquareCheckBox->isChecked()) makeCubic(currentBox, anchor(), -1);
    displayBox();
    updateInclusionState();
}

// Puts the opening box back before closing, so that code reading the dialog's box after a cancel
// does not get the abandoned edits. The axis fields are not reset.
void oxBoundingBoxEditorDlg::cancelEditing()
{
    currentBox = boxAtOpening;
    displayBox();
    updateInclusionState();
    reject();
}

// Index 0 is X, 1 is Y and 2 is Z; it is not checked and must stay in that range. Values come back
// as shown, not normalized.
oxVec3d oxBoundingBoxEditorDlg::axis(int index) const
{
    const QDoubleSpinBox* const boxes[3][3] = {{xOriXDoubleSpinBox, xOriYDoubleSpinBox, xOriZDoubleSpinBox},
                                               {yOriXDoubleSpinBox, yOriYDoubleSpinBox, yOriZDoubleSpinBox},
                                               {zOriXDoubleSpinBox, zOriYDoubleSpinBox, zOriZDoubleSpinBox}};
    return {boxes[index][0]->value(), boxes[index][1]->value(), boxes[index][2]->value()};
}

// Computed values are written with signals blocked, as each changed field would otherwise call
// completeAxes again from within itself. Pasted values are written with signals on, so that the
// computed axis follows them.
void oxBoundingBoxEditorDlg::setAxis(int index, const oxVec3d& v, bool blockSignals)
{
    QDoubleSpinBox* const boxes[3][3] = {{xOriXDoubleSpinBox, xOriYDoubleSpinBox, xOriZDoubleSpinBox},
                                         {yOriXDoubleSpinBox, yOriYDoubleSpinBox, yOriZDoubleSpinBox},
                                         {zOriXDoubleSpinBox, zOriYDoubleSpinBox, zOriZDoubleSpinBox}};
    for (unsigned k = 0; k < 3; ++k) {
        // QSignalBlocker accepts a null pointer and then blocks nothing.
        const QSignalBlocker blocker(blockSignals ? boxes[index][k] : nullptr);
        boxes[index][k]->setValue(v[k]);
    }
}

void oxBoundingBoxEditorDlg::acceptBox()
{
    // isHidden reports whether the group itself was hidden, whereas isVisible would also be false
    // while the dialog is not on screen. Without the axes shown there is nothing to check.
    if (!oriGroupBox->isHidden()) {
        oxVec3d axes[3] = {axis(0), axis(1), axis(2)};
        bool colinear = false;
        for (oxVec3d& a : axes) {
            const double n = a.norm();
            // A vector of almost no length is not divided, which avoids 0 / 0 and leaves a zero
            // vector at zero for the test below. The normalized copies serve this check only; the
            // fields keep their values.
            if (n >= 2.220446049250313e-16) a = a / n;
            colinear = colinear || a.norm2() == 0.0;
        }
        // Two parallel axes show up here through the third, which is their cross product: X (1, 0,
        // 0) and Y (2, 0, 0) give Z (0, 0, 0). The dialog then stays open and the shared last box
        // is unchanged.
        if (colinear) {
            oxLog::Error(QStringLiteral("Invalid axes definition: at least two vectors are colinear"));
            return;
        }
    }
    lastAcceptedBox = currentBox;
    accept();
}

// Replaces the ticked axis by the cross product of the other two. The cyclic order y × z, z × x, x
// × y keeps the system right-handed: X (1, 0, 0) and Y (0, 1, 0) give Z (0, 0, 1). The length is
// not normalized, so X (2, 0, 0) would give Z (0, 0, 2).
void oxBoundingBoxEditorDlg::completeAxes()
{
    const oxVec3d x = axis(0), y = axis(1), z = axis(2);
    if (oriXCheckBox->isChecked())
        setAxis(0, y.cross(z), true);
    else if (oriYCheckBox->isChecked())
        setAxis(1, z.cross(x), true);
    else if (oriZCheckBox->isChecked())
        setAxis(2, x.cross(y), true);
}

// Writes the axes as the first three columns and the center of the box as the translation, the
// same arrangement that pasteMatrix reads. The size of the box is not part of the matrix.
void oxBoundingBoxEditorDlg::copyMatrix()
{
    // The clipboard needs a GUI application; under a plain QCoreApplication, or with no
    // application object, the method does nothing.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return;
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard) return;
    oxGLMatrix m;
    for (int k = 0; k < 3; ++k) {
        const oxVec3d a = axis(k);
        m.setColumn(unsigned(k), oxVec3f(float(a.x), float(a.y), float(a.z)));
    }
    m.setTranslation(currentBox.getCenter());
    const QString text = m.toString(12, QChar(' '));
    clipboard->setText(text);
    oxLog::Print(QStringLiteral("Matrix saved to clipboard:"));
    oxLog::Print(text);
}

// Text that is empty or holds no matrix is reported, and neither the box nor the axes change.
void oxBoundingBoxEditorDlg::pasteMatrix()
{
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return;
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard) return;
    const QString text = clipboard->text();
    if (text.isEmpty()) {
        oxLog::Error(QStringLiteral("Clipboard is empty"));
        return;
    }
    bool ok = false;
    const oxGLMatrix m = oxGLMatrix::FromString(text, ok);
    if (!ok) {
        oxLog::Error(QStringLiteral("Failed to extract matrix from clipboard"));
        return;
    }
    // Moves the box by the difference of the centers, so its size is kept: from center (1, 2, 3)
    // to translation (5, 2, 3) the shift is (4, 0, 0).
    currentBox += m.getTranslationAsVec3D() - currentBox.getCenter();
    displayBox();
    for (int k = 0; k < 3; ++k) {
        const oxVec3f c = m.getColumnAsVec3D(unsigned(k));
        // Signals stay on, so completeAxes runs after each changed field. The ticked axis
        // therefore ends as the cross product of the other two, not as the pasted column.
        setAxis(k, oxVec3d(c.x, c.y, c.z), false);
    }
}
