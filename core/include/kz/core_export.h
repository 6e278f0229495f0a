#pragma once

// Core is built with hidden visibility; everything callers may use is marked
// with KZ_CORE_API so that it is exported (and its type information shared).
#define KZ_CORE_API __attribute__((visibility("default")))
