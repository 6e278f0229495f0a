#pragma once
// The plug-in's help pages: the manual (PDF) and the tutorial (HTML), both embedded in the
// plug-in and opened from copies in a private temporary folder.

#include <QString>

// Copies the embedded manual to <TempLocation>/kavel-<uid>/kavel_documentation.pdf and gives
// the copy's path. The folder is private (0700) and used only when it is a real directory of
// ours that nobody else can write into; the file is replaced by rename, so a link planted at
// its name is replaced, never followed. On failure logs "Failed to open Kavel PDF!" or
// "Failed to write temporary Kavel PDF!" and gives an empty text.
QString writeKavelManualCopy();

// The same for the tutorial page: <TempLocation>/kavel-<uid>/kavel_tutorial.html, beside the
// manual's copy. On failure logs "Failed to open Kavel tutorial!" or "Failed to write temporary
// Kavel tutorial!" and gives an empty text.
QString writeKavelTutorialCopy();
