#pragma once
// Test helper: whether two grids hold bit-identical cells (same level count, same level sizes,
// same sums), for the tests that compare fills made in different ways.

#include "FWFGrid.h"

#include <cstring>

namespace fwftest {

inline bool sameCells(const FWFGrid& a, const FWFGrid& b)
{
    if (a.levels.size() != b.levels.size()) return false;
    for (size_t k = 0; k < a.levels.size(); ++k)
        if (a.levels[k].size() != b.levels[k].size() ||
            std::memcmp(a.levels[k].data(), b.levels[k].data(), a.levels[k].size() * sizeof(FWFGridCell)) != 0)
            return false;
    return true;
}

} // namespace fwftest
