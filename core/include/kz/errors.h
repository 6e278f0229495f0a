#pragma once

// Typed, chainable error objects with a JSON form.
//
// An error has a type name (its class name, also its JSON "Type"), a message,
// an optional owned cause and class-specific details. toJson() writes the
// whole chain as nested objects; X::fromJson() and IErrorFactory::fromJson()
// rebuild it. Errors are values handed around in unique pointers, not
// exceptions.

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kz/core_export.h"

namespace kz {

// Longest chain of causes written by toJson() and rebuilt by fromJson():
// a head error and at most this many nested causes. Deeper chains are cut
// there, so hostile or runaway input cannot exhaust the stack.
inline constexpr std::size_t kMaxCauseDepth = 64;

class KZ_CORE_API IError {
public:
    virtual ~IError();
    virtual Json::Value toJson() const = 0;
};

class KZ_CORE_API BaseError : public IError {
public:
    static const std::string ATTR_TYPE;     // "Type"
    static const std::string ATTR_MESSAGE;  // "Message"
    static const std::string ATTR_CAUSE;    // "Cause"

    BaseError(const BaseError&) = delete;
    BaseError& operator=(const BaseError&) = delete;

    Json::Value toJson() const override;

    const std::string& getType() const { return type; }
    const std::string& getMessage() const { return message; }
    const IError* getCause() const { return cause.get(); }

protected:
    BaseError(const std::string& type, const std::string& message, std::unique_ptr<const IError> cause);
    // Frees the cause chain iteratively, so a long chain cannot overflow the stack.
    ~BaseError() override;

private:
    std::string type;
    std::string message;
    // Mutable only so that the destructor can unlink a chain node by node.
    mutable std::unique_ptr<const IError> cause;
};

class KZ_CORE_API CancellationError final : public BaseError {
public:
    static const char* const TYPE_NAME;
    explicit CancellationError(std::unique_ptr<const IError> cause = nullptr);
    static std::unique_ptr<CancellationError> fromJson(const Json::Value& json);
};

class KZ_CORE_API CustomError final : public BaseError {
public:
    static const char* const TYPE_NAME;
    static const char* const ATTR_CUSTOM_ERROR_CODE;  // "CustomErrorCode"
    static const char* const ATTR_CUSTOM_IDENTIFIER;  // "CustomIdentifier"
    static const char* const ATTR_CUSTOM_MESSAGE;     // "CustomMessage"
    CustomError(int code, const std::string& identifier, const std::string& text,
                std::unique_ptr<const IError> cause = nullptr);
    Json::Value toJson() const override;
    static std::unique_ptr<CustomError> fromJson(const Json::Value& json);
    std::int32_t getCode() const { return code; }
    const std::string& getIdentifier() const { return identifier; }
    const std::string& getText() const { return text; }

private:
    std::int32_t code;
    std::string identifier;
    std::string text;
};

class KZ_CORE_API DuplicateIdentifierError final : public BaseError {
public:
    static const char* const TYPE_NAME;
    explicit DuplicateIdentifierError(const std::string& identifier, std::unique_ptr<const IError> cause = nullptr);
    explicit DuplicateIdentifierError(std::unique_ptr<const IError> cause = nullptr);
    static std::unique_ptr<DuplicateIdentifierError> fromJson(const Json::Value& json);

private:
    struct Rebuilt {};
    DuplicateIdentifierError(Rebuilt, const std::string& message, std::unique_ptr<const IError> cause);
};

class KZ_CORE_API InvalidElementError final : public BaseError {
public:
    static const char* const TYPE_NAME;
    explicit InvalidElementError(const std::string& element, std::unique_ptr<const IError> cause = nullptr);
    static std::unique_ptr<InvalidElementError> fromJson(const Json::Value& json);

private:
    struct Rebuilt {};
    InvalidElementError(Rebuilt, const std::string& message, std::unique_ptr<const IError> cause);
};

class KZ_CORE_API InvalidValueError final : public BaseError {
public:
    static const char* const TYPE_NAME;
    explicit InvalidValueError(const std::string& element, std::unique_ptr<const IError> cause = nullptr);
    explicit InvalidValueError(std::unique_ptr<const IError> cause = nullptr);
    static std::unique_ptr<InvalidValueError> fromJson(const Json::Value& json);
    const std::string& getElement() const { return element; }

private:
    struct Rebuilt {};
    InvalidValueError(Rebuilt, const std::string& message, std::unique_ptr<const IError> cause);
    std::string element;
};

class KZ_CORE_API LegacyError final : public BaseError {
public:
    static const char* const TYPE_NAME;
    static const char* const ATTR_ERROR_CODE;  // "ErrorCode"
    static const char* const ATTR_INFO_1;      // "Info1"
    static const char* const ATTR_INFO_2;      // "Info2"
    LegacyError(int code, const std::string& info1, const std::string& info2,
                std::unique_ptr<const IError> cause = nullptr);
    Json::Value toJson() const override;
    static std::unique_ptr<LegacyError> fromJson(const Json::Value& json);
    std::int32_t getCode() const { return code; }
    const std::string& getInfo1() const { return info1; }
    const std::string& getInfo2() const { return info2; }

private:
    std::int32_t code;
    std::string info1;
    std::string info2;
};

class KZ_CORE_API LimitExceededError final : public BaseError {
public:
    static const char* const TYPE_NAME;
    static const char* const ATTR_ELEMENT;  // "Element"
    explicit LimitExceededError(const std::string& element, std::unique_ptr<const IError> cause = nullptr);
    explicit LimitExceededError(std::unique_ptr<const IError> cause = nullptr);
    Json::Value toJson() const override;
    static std::unique_ptr<LimitExceededError> fromJson(const Json::Value& json);
    const std::string& getElement() const { return element; }

private:
    std::string element;
};

class KZ_CORE_API MissingElementError final : public BaseError {
public:
    static const char* const TYPE_NAME;
    explicit MissingElementError(const std::string& element, std::unique_ptr<const IError> cause = nullptr);
    static std::unique_ptr<MissingElementError> fromJson(const Json::Value& json);

private:
    struct Rebuilt {};
    MissingElementError(Rebuilt, const std::string& message, std::unique_ptr<const IError> cause);
};

class KZ_CORE_API MoveError final : public BaseError {
public:
    static const char* const TYPE_NAME;
    static const char* const ATTR_RESOURCE_NAME;  // "ResourceName"
    explicit MoveError(const std::string& target, std::unique_ptr<const IError> cause = nullptr);
    Json::Value toJson() const override;
    static std::unique_ptr<MoveError> fromJson(const Json::Value& json);
    const std::string& getTarget() const { return target; }

private:
    std::string target;
};

class KZ_CORE_API NetworkError final : public BaseError {
public:
    static const char* const TYPE_NAME;
    static const char* const ATTR_ROUTE;  // "Route"
    explicit NetworkError(const std::string& route, std::unique_ptr<const IError> cause = nullptr);
    Json::Value toJson() const override;
    static std::unique_ptr<NetworkError> fromJson(const Json::Value& json);
    const std::string& getRoute() const { return route; }

private:
    std::string route;
};

class KZ_CORE_API NoProjectOpenedError final : public BaseError {
public:
    static const char* const TYPE_NAME;
    explicit NoProjectOpenedError(std::unique_ptr<const IError> cause = nullptr);
    static std::unique_ptr<NoProjectOpenedError> fromJson(const Json::Value& json);
};

class KZ_CORE_API NotAllowedError final : public BaseError {
public:
    static const char* const TYPE_NAME;
    explicit NotAllowedError(std::unique_ptr<const IError> cause = nullptr);
    static std::unique_ptr<NotAllowedError> fromJson(const Json::Value& json);
};

class KZ_CORE_API OutOfMemoryError final : public BaseError {
public:
    static const char* const TYPE_NAME;
    explicit OutOfMemoryError(std::unique_ptr<const IError> cause = nullptr);
    static std::unique_ptr<OutOfMemoryError> fromJson(const Json::Value& json);
};

class KZ_CORE_API ReadError final : public BaseError {
public:
    static const char* const TYPE_NAME;
    explicit ReadError(const std::string& path, std::unique_ptr<const IError> cause = nullptr);
    static std::unique_ptr<ReadError> fromJson(const Json::Value& json);

private:
    struct Rebuilt {};
    ReadError(Rebuilt, const std::string& message, std::unique_ptr<const IError> cause);
};

class KZ_CORE_API UnexpectedError final : public BaseError {
public:
    static const char* const TYPE_NAME;
    static const char* const ATTR_UUID;  // "Uuid"
    // Address named in the message; set at build time (ORD_CORE_SUPPORT_CONTACT).
    static const char* const SUPPORT_CONTACT;
    explicit UnexpectedError(const std::string& uuid, std::unique_ptr<const IError> cause = nullptr);
    Json::Value toJson() const override;
    static std::unique_ptr<UnexpectedError> fromJson(const Json::Value& json);
    const std::string& getUuid() const { return uuid; }

private:
    std::string uuid;
};

class KZ_CORE_API UnknownResourceError final : public BaseError {
public:
    static const char* const TYPE_NAME;
    static const char* const ATTR_RESOURCE;  // "Resource"
    explicit UnknownResourceError(const std::string& resource, std::unique_ptr<const IError> cause = nullptr);
    Json::Value toJson() const override;
    static std::unique_ptr<UnknownResourceError> fromJson(const Json::Value& json);
    const std::string& getResource() const { return resource; }

private:
    std::string resource;
};

class KZ_CORE_API UnsupportedError final : public BaseError {
public:
    static const char* const TYPE_NAME;
    static const char* const ATTR_ELEMENT_NAME;  // "ElementName"
    explicit UnsupportedError(const std::string& elementName, std::unique_ptr<const IError> cause = nullptr);
    explicit UnsupportedError(std::unique_ptr<const IError> cause = nullptr);
    Json::Value toJson() const override;
    static std::unique_ptr<UnsupportedError> fromJson(const Json::Value& json);
    const std::string& getElementName() const { return elementName; }

private:
    std::string elementName;
};

class KZ_CORE_API ValidationError final : public BaseError {
public:
    static const char* const TYPE_NAME;
    static const char* const ATTR_DETAILS;  // "Details"
    explicit ValidationError(std::vector<std::string> details, std::unique_ptr<const IError> cause = nullptr);
    Json::Value toJson() const override;
    static std::unique_ptr<ValidationError> fromJson(const Json::Value& json);
    const std::vector<std::string>& getDetails() const { return details; }

private:
    std::vector<std::string> details;
};

class KZ_CORE_API Warning final : public BaseError {
public:
    static const char* const TYPE_NAME;
    static const char* const ATTR_WARNING_ID;  // "warningId"
    Warning(const std::string& warningId, const std::string& message, std::unique_ptr<const IError> cause = nullptr);
    Json::Value toJson() const override;
    static std::unique_ptr<Warning> fromJson(const Json::Value& json);
    const std::string& getWarningId() const { return warningId; }

private:
    std::string warningId;
};

// A system error of the operating system. The class and key names are those
// of the JSON wire form shared with Windows peers; on Linux the code is an
// errno value and the message the system's text for it.
class KZ_CORE_API WindowsSystemError final : public BaseError {
public:
    static const char* const TYPE_NAME;
    static const char* const ATTR_LAST_ERROR;  // "LastError"
    // Takes the calling thread's errno.
    WindowsSystemError();
    explicit WindowsSystemError(unsigned long code, std::unique_ptr<const IError> cause = nullptr);
    Json::Value toJson() const override;
    static std::unique_ptr<WindowsSystemError> fromJson(const Json::Value& json);
    std::uint32_t getCode() const { return code; }

private:
    std::uint32_t code;
};

class KZ_CORE_API WriteError final : public BaseError {
public:
    static const char* const TYPE_NAME;
    explicit WriteError(const std::string& path, std::unique_ptr<const IError> cause = nullptr);
    static std::unique_ptr<WriteError> fromJson(const Json::Value& json);

private:
    struct Rebuilt {};
    WriteError(Rebuilt, const std::string& message, std::unique_ptr<const IError> cause);
};

// Rebuilds an error of any registered class from its JSON form.
class KZ_CORE_API IErrorFactory {
public:
    using Constructor = std::function<std::unique_ptr<IError>(const Json::Value&)>;

    // Error ids of the UnexpectedError returned when an error cannot be rebuilt.
    static const char* const UNKNOWN_TYPE_ID;    // type not registered
    static const char* const REBUILD_FAILED_ID;  // malformed member or failure while rebuilding
    static const char* const NO_RESULT_ID;       // the registered function gave nothing

    // Type name -> the class's fromJson; filled when the library is loaded.
    static const std::map<std::string, Constructor> constructors;

    // Empty JSON (null, {} or []) gives an empty pointer; anything else gives
    // the rebuilt error or an UnexpectedError naming why it could not be rebuilt.
    static std::unique_ptr<IError> fromJson(const Json::Value& json);
};

}  // namespace kz
