/*
 * Compares the major.minor pair this code was compiled against with an interpreter's version text,
 * and words the import error that PyInit_pyvarda raises when the two differ.
 */
#include "pyvarda/version_check.h"

#include <Python.h>

namespace pyvarda {

std::string compiledPythonVersion()
{
    return std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION);
}

bool interpreterVersionMatches(std::string_view compiledFor, std::string_view versionText)
{
    if (versionText.substr(0, compiledFor.size()) != compiledFor) return false;
    // Returning here on an exact match keeps the index below inside the text.
    if (versionText.size() == compiledFor.size()) return true;
    // "3.11" accepts "3.11.2" but refuses "3.110.0".
    const char next = versionText[compiledFor.size()];
    return next < '0' || next > '9';
}

std::string versionMismatchMessage(std::string_view compiledFor, std::string_view versionText)
{
    std::string text = "Python version mismatch: module was compiled for Python ";
    text += compiledFor;
    text += ", but the interpreter version is incompatible: ";
    text += versionText;
    text += ".";
    return text;
}

} // namespace pyvarda
