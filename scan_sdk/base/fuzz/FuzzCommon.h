#pragma once
#include "qbase/Assert.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Data checks end a run with HVInternalException; anything else is a finding.
template <class F>
void fuzzGuard(F&& f) {
    try {
        f();
    } catch (const HVInternalException&) {
    }
}
