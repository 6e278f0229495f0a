/*
 * Reports failed checks: invariant and input failures both end in an HVInternalException, but the
 * invariant path raises SIGABRT before it throws.
 */
#include "qbase/Assert.h"

#include <csignal>

HVExceptionBase::~HVExceptionBase() = default;

std::ostream& HVExceptionBase::print(std::ostream& os) const {
    os << what();
    return os;
}

HVInternalException::~HVInternalException() = default;

void raiseAbortSignal() { std::raise(SIGABRT); }

void throwInternalException(const std::string& message) {
    HVInternalException e(message);
    // With the default action the process ends here; the throw is reached when SIGABRT is ignored
    // or its handler returns.
    raiseAbortSignal();
    throw e;
}

void throwInputException(const std::string& message) { throw HVInternalException(message); }

namespace qbase_detail {

void failInvariant(const std::string& fixedText, const std::string& context) {
    throwInternalException(fixedText + " " + context);
}

void failInput(const std::string& fixedText, const std::string& context) {
    throwInputException(fixedText + " " + context);
}

} // namespace qbase_detail
