#pragma once
// The embedded manual and the tutorial page of the plug-in.

#include <QString>
#include <QUrl>

// Copies the embedded manual to <TempLocation>/kavel-<uid>/kavel_documentation.pdf and gives
// the copy's path. The folder is private (0700) and used only when it is a real directory of
// ours that nobody else can write into; the file is replaced by rename, so a link planted at
// its name is replaced, never followed. On failure logs "Failed to open Kavel PDF!" or
// "Failed to write temporary Kavel PDF!" and gives an empty text.
QString writeKavelManualCopy();

// The tutorial page: a documentation page of this project (doc/tutorial.md beside the plug-in
// sources), never an outside address.
QUrl kavelTutorialUrl();
