#pragma once
// The main-application interface that the host hands to its plug-ins. The order of the
// virtual operations is the host's slot order; slots no plug-in of ours calls have a default.

#include "oxObject.h"

#include <QString>

#include <vector>

class QWidget;
class oxColorScalesManager;

class oxMainAppInterface {
public:
    enum ConsoleLevel { STD_CONSOLE_MESSAGE = 0, WRN_CONSOLE_MESSAGE = 1, ERR_CONSOLE_MESSAGE = 2 };

    virtual ~oxMainAppInterface() = default;                                             // 0
    // Parent of the plug-ins' dialogs; may be null (no GUI).
    virtual QWidget* mainWindow() = 0;                                                    // 1
    virtual QWidget* activeView() { return nullptr; }                                     // 2
    // Hands an entity (and everything under it) to the database, which owns it from then on.
    virtual void addEntity(oxHObject* entity, bool updateZoom = false, bool autoExpandDBTree = true,
                           bool checkDimensions = false, bool autoRedraw = true) = 0;     // 3
    // Removes an entity from the database; deletes it when asked.
    virtual void removeEntity(oxHObject* entity, bool deleteIt = true) = 0;               // 4
    virtual oxHObject* dbRootObject() = 0;                                                // 5
    virtual void setSelectedInDB(oxHObject* entity, bool selected) = 0;                   // 6
    virtual void removeFromSelection(oxHObject*) {}                                       // 7
    virtual oxUniqueIDGenerator::Shared uniqueIDGenerator() = 0;                          // 8
    virtual void zoomOnSelectedEntities() {}                                              // 9
    virtual void zoomOnEntities(const std::vector<oxHObject*>&) {}                        // 10
    virtual void setTopView() {}                                                          // 11
    virtual void setFrontView() {}                                                        // 12
    virtual void setIsoView() {}                                                          // 13
    virtual bool haveSelection() const = 0;                                               // 14
    // The current selection, in selection order.
    virtual const std::vector<oxHObject*>& selectedEntities() const = 0;                  // 15
    virtual bool haveOneSelection() const { return selectedEntities().size() == 1; }      // 16
    // One console line: level 0 standard, 1 warning, 2 error.
    virtual void consoleMessage(const QString& text, int level = STD_CONSOLE_MESSAGE) = 0; // 17
    virtual void forceConsoleDisplay() {}                                                 // 18
    virtual void showHelp() {}                                                            // 19
    virtual void toggleFullScreen() {}                                                    // 20
    // Refreshes the views whose entities changed.
    virtual void refreshViews(bool onlyActive = false) = 0;                               // 21
    // Redraws the views at once.
    virtual void redrawViews(bool onlyActive = false) = 0;                                // 22
    virtual void enableStereoMode() {}                                                    // 23
    virtual void resetCamera() {}                                                         // 24
    // Updates menus and the database tree after entities changed.
    virtual void updateInterface() = 0;                                                   // 25
    // Freezes (true) or releases (false) the user interface around a modal dialog.
    virtual void freezeInterface(bool state) = 0;                                         // 26
    // The colour-scale manager; may be null.
    virtual oxColorScalesManager* colorScalesManager() = 0;                               // 27
};
