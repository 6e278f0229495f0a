#include "system_error_text.h"

#include <cerrno>
#include <climits>
#include <cstring>

namespace kz::detail {
namespace {

// strerror_r comes in two flavours: the GNU one returns the text (possibly
// not in buf), the POSIX one fills buf and returns 0 on success.
[[maybe_unused]] const char* pickText(const char* result, const char*) { return result; }
[[maybe_unused]] const char* pickText(int result, const char* buf) { return result == 0 ? buf : nullptr; }

}  // namespace

std::string systemErrorText(unsigned long code) {
    const int savedErrno = errno;  // looking the text up must not disturb the caller's errno
    char buf[256] = {};
    const char* text = nullptr;
    if (code <= static_cast<unsigned long>(INT_MAX))
        text = pickText(strerror_r(static_cast<int>(code), buf, sizeof buf), buf);
    std::string result = text && *text ? std::string(text) : "Unknown error " + std::to_string(code);
    errno = savedErrno;
    return result;
}

}  // namespace kz::detail
