#pragma once

#include <string>

namespace kz::detail {

// Text of an operating-system error code (an errno value), thread-safe.
// Never fails: an unknown code gives the system's "Unknown error" text.
std::string systemErrorText(unsigned long code);

}  // namespace kz::detail
