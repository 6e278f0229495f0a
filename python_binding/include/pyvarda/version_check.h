#pragma once
// The interpreter-version test of the module's entry point, as a pure function so that it
// can be checked without an interpreter.

#include <string>
#include <string_view>

namespace pyvarda {

// "major.minor" of the Python headers the module was compiled against, e.g. "3.11".
std::string compiledPythonVersion();

// True when the interpreter's version text (Py_GetVersion(), e.g. "3.11.2 (main, ...)")
// starts with compiledFor and the character after that prefix is not a decimal digit, so
// "3.13" accepts "3.13.2" but neither "3.12.1" nor "3.130".
bool interpreterVersionMatches(std::string_view compiledFor, std::string_view versionText);

// The ImportError text for a refused interpreter.
std::string versionMismatchMessage(std::string_view compiledFor, std::string_view versionText);

} // namespace pyvarda
