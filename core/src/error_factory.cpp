#include <stdexcept>

#include "json_fields.h"
#include "kz/errors.h"

namespace kz {

namespace {

// Nesting of factory calls on this thread (one per level of "Cause").
thread_local std::size_t tlReadDepth = 0;

template <class X>
void add(std::map<std::string, IErrorFactory::Constructor>& registry) {
    registry.emplace(X::TYPE_NAME, [](const Json::Value& json) -> std::unique_ptr<IError> { return X::fromJson(json); });
}

std::map<std::string, IErrorFactory::Constructor> makeRegistry() {
    std::map<std::string, IErrorFactory::Constructor> registry;
    add<CancellationError>(registry);
    add<ReadError>(registry);
    add<WriteError>(registry);
    add<UnknownResourceError>(registry);
    add<NotAllowedError>(registry);
    add<MissingElementError>(registry);
    add<InvalidValueError>(registry);
    add<DuplicateIdentifierError>(registry);
    add<OutOfMemoryError>(registry);
    add<NoProjectOpenedError>(registry);
    add<UnsupportedError>(registry);
    add<LegacyError>(registry);
    add<CustomError>(registry);
    add<MoveError>(registry);
    add<NetworkError>(registry);
    add<ValidationError>(registry);
    add<Warning>(registry);
    add<WindowsSystemError>(registry);
    // InvalidElementError, LimitExceededError and UnexpectedError are not rebuilt by the factory.
    return registry;
}

}  // namespace

const char* const IErrorFactory::UNKNOWN_TYPE_ID = "B67AA613-29D9-40F9-B9E5-B0795F521DC0";
const char* const IErrorFactory::REBUILD_FAILED_ID = "202584FF-EE4A-473F-B44E-AE501C209EC5";
const char* const IErrorFactory::NO_RESULT_ID = "C7B1024F-4C16-486F-AC78-61F48DD8786D";

const std::map<std::string, IErrorFactory::Constructor> IErrorFactory::constructors = makeRegistry();

std::unique_ptr<IError> IErrorFactory::fromJson(const Json::Value& json) {
    if (json.empty())  // null, {} or []
        return nullptr;
    // A chain nested deeper than any error we write is cut here instead of
    // being followed until the stack runs out.
    if (tlReadDepth > kMaxCauseDepth)
        return std::make_unique<UnexpectedError>(REBUILD_FAILED_ID);
    const detail::DepthGuard guard(tlReadDepth);
    try {
        // Arrays and scalars carry no "Type": they read like an object without it.
        const std::string type = detail::readString(json, BaseError::ATTR_TYPE);
        const Constructor& construct = constructors.at(type);
        if (construct) {
            if (std::unique_ptr<IError> error = construct(json))
                return error;
        }
        return std::make_unique<UnexpectedError>(NO_RESULT_ID);
    } catch (const std::out_of_range&) {
        return std::make_unique<UnexpectedError>(UNKNOWN_TYPE_ID);
    } catch (const std::exception&) {
        return std::make_unique<UnexpectedError>(REBUILD_FAILED_ID);
    }
}

}  // namespace kz
