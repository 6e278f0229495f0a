// Internal checks of the scan SDK and their exception types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>

// Abstract base of the SDK's internal exceptions; the message lives in the one
// (virtual) std::runtime_error subobject.
class HVExceptionBase : public virtual std::runtime_error {
public:
    explicit HVExceptionBase(const std::string& message) : std::runtime_error(message) {}
    HVExceptionBase(const HVExceptionBase&) = default;
    virtual ~HVExceptionBase() = 0;
    // Writes what() with no line break and returns the same stream.
    virtual std::ostream& print(std::ostream& os) const;
};

class HVInternalException : public virtual HVExceptionBase {
public:
    explicit HVInternalException(const std::string& message)
        : std::runtime_error(message), HVExceptionBase(message) {}
    HVInternalException(const HVInternalException& other)
        : std::runtime_error(std::string(other.what())), HVExceptionBase(std::string(other.what())) {}
    ~HVInternalException() override;
};

// Raises SIGABRT; returns only when an installed handler returns.
void raiseAbortSignal();
// Builds the exception, raises the abort signal, then throws.
[[noreturn]] void throwInternalException(const std::string& message);
// The form for checks that file content or a caller's argument can reach:
// the exception is the whole report, no abort signal.
[[noreturn]] void throwInputException(const std::string& message);

namespace qbase_detail {

constexpr unsigned char kScrambleKey = 0xA7;

// Check texts are stored XOR-scrambled and only decoded when a check fails.
template <std::size_t N>
struct ScrambledText {
    char bytes[N];
    constexpr ScrambledText(const char (&text)[N]) : bytes{} {
        for (std::size_t i = 0; i < N; ++i)
            bytes[i] = static_cast<char>(static_cast<unsigned char>(text[i]) ^ kScrambleKey);
    }
    std::string decode() const {
        std::string s(N - 1, '\0');
        for (std::size_t i = 0; i + 1 < N; ++i)
            s[i] = static_cast<char>(static_cast<unsigned char>(bytes[i]) ^ kScrambleKey);
        return s;
    }
};

[[noreturn]] void failInvariant(const std::string& fixedText, const std::string& context);
[[noreturn]] void failInput(const std::string& fixedText, const std::string& context);

} // namespace qbase_detail

// Invariant of the SDK itself: abort signal, then HVInternalException.
#define HV_ASSERT_CTX(cond, text, context)                                                     \
    do {                                                                                       \
        if (!(cond)) {                                                                         \
            static constexpr ::qbase_detail::ScrambledText<sizeof(text)> hvScrambled_(text);   \
            ::qbase_detail::failInvariant(hvScrambled_.decode(), (context));                   \
        }                                                                                      \
    } while (0)
#define HV_ASSERT(cond, text) HV_ASSERT_CTX(cond, text, std::string())

// Check reachable by file content or a caller's argument: HVInternalException only.
#define HV_CHECK_INPUT_CTX(cond, text, context)                                                \
    do {                                                                                       \
        if (!(cond)) {                                                                         \
            static constexpr ::qbase_detail::ScrambledText<sizeof(text)> hvScrambled_(text);   \
            ::qbase_detail::failInput(hvScrambled_.decode(), (context));                       \
        }                                                                                      \
    } while (0)
#define HV_CHECK_INPUT(cond, text) HV_CHECK_INPUT_CTX(cond, text, std::string())
