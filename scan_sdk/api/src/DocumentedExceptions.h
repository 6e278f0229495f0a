// The exceptions that may leave a public operation: those QuillonAPI.h names.
#pragma once

#include "qbase/Assert.h"

#include <exception>
#include <new>

namespace quillon_api {

// Runs one public operation so that a caller catching the exceptions the header names catches
// everything but an allocation failure: the SDK's own (HVExceptionBase and below), the readers'
// ReadException structs and std::bad_alloc pass as they are; any other standard exception, one
// of a library the SDK reads or decodes with, or a thread that cannot be started, becomes an
// HVInternalException with its text, as the SDK's own refusal of malformed content is.
template <class F>
decltype(auto) onlyDocumentedExceptions(F&& operation) {
    try {
        return operation();
    } catch (const HVExceptionBase&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        throwInputException(e.what());
    }
}

} // namespace quillon_api
