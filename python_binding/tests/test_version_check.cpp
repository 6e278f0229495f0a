/*
 * Checks the version comparison on literal version strings, then the compiled version against the
 * macros of the Python headers, and finally the exact wording of the mismatch message. Nothing
 * here starts an interpreter.
 */
#include "pyvarda/version_check.h"

#include <gtest/gtest.h>

#include <Python.h>

namespace {

TEST(PyvardaVersionCheck, PrefixMustEndBeforeAnotherDigit)
{
    // The "3.130" and "3.110.0" rows begin with the compiled version and fail only because another
    // digit follows. "3.1" and the empty text are shorter than the prefix, which must give false
    // and not an out-of-range read.
    struct Case {
        const char* compiledFor;
        const char* version;
        bool matches;
    } cases[] = {
        {"3.13", "3.13.2 (main, Feb  4 2025, 14:51:09) [MSC v.1942 64 bit (AMD64)]", true},
        {"3.13", "3.13", true},
        {"3.13", "3.13rc1", true},
        {"3.13", "3.12.1", false},
        {"3.13", "3.130", false},
        {"3.13", "3.1", false},
        {"3.13", "", false},
        {"3.11", "3.11.2 (main, Apr 28 2025, 14:11:48) [GCC 12.2.0]", true},
        {"3.11", "3.110.0", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pyvarda::interpreterVersionMatches(c.compiledFor, c.version), c.matches)
            << c.compiledFor << " vs " << c.version;
}

TEST(PyvardaVersionCheck, CompiledVersionIsTheHeadersMajorMinor)
{
    const std::string expected = std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION);
    EXPECT_EQ(pyvarda::compiledPythonVersion(), expected);
    // PY_VERSION is the headers' full version string, so the match must hold with a patch level
    // after the pair.
    EXPECT_TRUE(pyvarda::interpreterVersionMatches(pyvarda::compiledPythonVersion(), PY_VERSION));
}

TEST(PyvardaVersionCheck, MismatchMessageNamesBothVersions)
{
    EXPECT_EQ(pyvarda::versionMismatchMessage("3.13", "3.12.1 (main)"),
              "Python version mismatch: module was compiled for Python 3.13, but the interpreter "
              "version is incompatible: 3.12.1 (main).");
}

} // namespace
