/*
 * Builds the error classes and converts them to and from JSON. Each class passes a type name, a
 * message and an owned cause to BaseError, whose toJson() writes these common members before a
 * subclass adds its own. In the other direction a class's fromJson() checks the type name,
 * rebuilds the cause through IErrorFactory and then reads its own members. Classes that store
 * their details compute the message again from them, while those that keep no details restore the
 * message text through a constructor tagged Rebuilt. Causes form a singly owned chain, so both
 * writing and destroying it are kept from recursing without bound.
 */
#include "kz/errors.h"

#include <cerrno>
#include <utility>

#include "json_fields.h"
#include "system_error_text.h"

#ifndef KZ_SUPPORT_CONTACT
// The #ifndef lets a build define another contact on the compiler command line; the text ends up
// in the message of UnexpectedError.
#define KZ_SUPPORT_CONTACT "support@ordalis.example"
#endif

namespace kz {

using detail::hasType;
using detail::member;
using detail::readInt;
using detail::readInt64;
using detail::readString;
using detail::readStringList;

namespace {

// Nesting of toJson() calls on this thread; bounds the causes written.
thread_local std::size_t tlWriteDepth = 0;

// Goes back through the factory, so the cause may be of another class than the error that holds
// it. A missing "Cause" arrives there as a JSON null, for which the factory gives no error, and
// the result is a null pointer.
std::unique_ptr<const IError> causeOf(const Json::Value& json) {
    return IErrorFactory::fromJson(member(json, BaseError::ATTR_CAUSE));
}

}  // namespace

// ---------------------------------------------------------------- base

const std::string BaseError::ATTR_TYPE = "Type";
// These keys are std::string objects constructed at program start, unlike the TYPE_NAME pointers,
// which are constant-initialised. Static initialisers in other translation units may run earlier
// and must not read or write error JSON.
const std::string BaseError::ATTR_MESSAGE = "Message";
const std::string BaseError::ATTR_CAUSE = "Cause";

// Causes are deleted through IError pointers, so destruction has to dispatch to the concrete
// class.
IError::~IError() = default;

// Parameters and members share their names: inside the parentheses the parameter is meant. The new
// error takes sole ownership of the cause, and a null cause marks the end of the chain.
BaseError::BaseError(const std::string& type, const std::string& message, std::unique_ptr<const IError> cause)
    : type(type), message(message), cause(std::move(cause)) {}

BaseError::~BaseError() {
    // Unlink the chain node by node: letting each unique_ptr free its cause
    // would recurse once per link.
    std::unique_ptr<const IError> next = std::move(cause);
    // For a chain A, B, C, destroying A first takes B; C is then moved out of B, B is freed
    // without a cause, and C follows in the next round.
    while (next) {
        // The next link can be detached only where the node is a BaseError, because IError itself
        // offers no access to a cause here.
        const auto* node = dynamic_cast<const BaseError*>(next.get());
        if (!node)
            break;  // another IError implementation frees its own causes
        // The node is const, so this move depends on the cause member being declared mutable.
        std::unique_ptr<const IError> rest = std::move(node->cause);
        // This assignment frees the old node. Its cause has to be moved out before, otherwise its
        // destructor would start on the rest of the chain from inside this one.
        next = std::move(rest);
    }
}

// Subclasses call this first and add their own members to the object it returns. The cause is
// written through the virtual toJson(), so it brings its class-specific members along.
Json::Value BaseError::toJson() const {
    Json::Value json(Json::objectValue);
    json[ATTR_TYPE] = type;
    // An empty message is left out, which loses nothing: readString() gives "" for a missing
    // member.
    if (!message.empty())
        json[ATTR_MESSAGE] = message;
    // The outermost call sees depth 0 and the n-th cause sees depth n, so at most kMaxCauseDepth
    // causes follow the head. With a cap of 2, the second cause sees depth 2 and leaves out its
    // own cause without raising an error.
    if (cause && tlWriteDepth < kMaxCauseDepth) {
        // The guard must live across the nested call and lowers the counter again even if that
        // call throws; a counter left raised would shorten later chains on this thread.
        const detail::DepthGuard guard(tlWriteDepth);
        json[ATTR_CAUSE] = cause->toJson();
    }
    return json;
}

// ---------------------------------------------------------------- CancellationError

const char* const CancellationError::TYPE_NAME = "CancellationError";

// The message is fixed, so the type name and the cause are enough to restore this error from JSON.
CancellationError::CancellationError(std::unique_ptr<const IError> cause)
    : BaseError(TYPE_NAME, "The operation was cancelled by the user.", std::move(cause)) {}

// Returns null when the JSON names another class, so a mismatch is not an exception. A "Type" of a
// wrong JSON type does raise, from within hasType(). The other classes' fromJson() functions
// follow the same pattern.
std::unique_ptr<CancellationError> CancellationError::fromJson(const Json::Value& json) {
    if (!hasType(json, TYPE_NAME))
        return nullptr;
    // Rebuilt after the type check, so the JSON of another class costs no walk down its causes.
    auto cause = causeOf(json);
    return std::make_unique<CancellationError>(std::move(cause));
}

// ---------------------------------------------------------------- CustomError

const char* const CustomError::TYPE_NAME = "CustomError";
const char* const CustomError::ATTR_CUSTOM_ERROR_CODE = "CustomErrorCode";
const char* const CustomError::ATTR_CUSTOM_IDENTIFIER = "CustomIdentifier";
const char* const CustomError::ATTR_CUSTOM_MESSAGE = "CustomMessage";

// Code 7, identifier "AB" and text "x" give the message "Custom Error AB-7: x". The parts are also
// stored separately, because they could not be split reliably out of the message again.
CustomError::CustomError(int code, const std::string& identifier, const std::string& text,
                         std::unique_ptr<const IError> cause)
    : BaseError(TYPE_NAME, "Custom Error " + identifier + "-" + std::to_string(code) + ": " + text, std::move(cause)),
      code(code), identifier(identifier), text(text) {}

Json::Value CustomError::toJson() const {
    Json::Value json = BaseError::toJson();
    // These three members are written even when they are 0 or empty, so a reader finds the
    // complete set.
    json[ATTR_CUSTOM_ERROR_CODE] = Json::Int(code);
    json[ATTR_CUSTOM_IDENTIFIER] = identifier;
    json[ATTR_CUSTOM_MESSAGE] = text;
    return json;
}

// The stored "Message" is not read; the constructor composes it again from code, identifier and
// text. A change to the wording therefore also shows in errors rebuilt from older JSON.
std::unique_ptr<CustomError> CustomError::fromJson(const Json::Value& json) {
    if (!hasType(json, TYPE_NAME))
        return nullptr;
    auto cause = causeOf(json);
    // The readers may throw on a member of the wrong JSON type; the cause is then still held by
    // its unique_ptr and gets freed.
    return std::make_unique<CustomError>(readInt(json, ATTR_CUSTOM_ERROR_CODE), readString(json, ATTR_CUSTOM_IDENTIFIER),
                                         readString(json, ATTR_CUSTOM_MESSAGE), std::move(cause));
}

// ---------------------------------------------------------------- DuplicateIdentifierError

const char* const DuplicateIdentifierError::TYPE_NAME = "DuplicateIdentifierError";

// The identifier goes into the message and is not stored separately, so JSON carries it only as
// part of that text.
DuplicateIdentifierError::DuplicateIdentifierError(const std::string& identifier, std::unique_ptr<const IError> cause)
    : BaseError(TYPE_NAME, "The requested identifier " + identifier + " is already used by another object.",
                std::move(cause)) {}

DuplicateIdentifierError::DuplicateIdentifierError(std::unique_ptr<const IError> cause)
    : BaseError(TYPE_NAME, "The requested identifier is already used by another object.", std::move(cause)) {}

// The tag is needed because a finished message has the same parameter types as an identifier.
// Without it the text would be wrapped a second time, as in "The requested identifier The
// requested identifier ...".
DuplicateIdentifierError::DuplicateIdentifierError(Rebuilt, const std::string& message,
                                                   std::unique_ptr<const IError> cause)
    : BaseError(TYPE_NAME, message, std::move(cause)) {}

std::unique_ptr<DuplicateIdentifierError> DuplicateIdentifierError::fromJson(const Json::Value& json) {
    if (!hasType(json, TYPE_NAME))
        return nullptr;
    auto cause = causeOf(json);
    // Restores the message exactly as written, so it makes no difference which of the two public
    // constructors made the original. A missing "Message" gives an empty text, not the default
    // wording.
    return std::unique_ptr<DuplicateIdentifierError>(
        new DuplicateIdentifierError(Rebuilt{}, readString(json, ATTR_MESSAGE), std::move(cause)));
}

// ---------------------------------------------------------------- InvalidElementError

const char* const InvalidElementError::TYPE_NAME = "InvalidElementError";

// The element name survives only inside the message; no member of its own is written for it.
InvalidElementError::InvalidElementError(const std::string& element, std::unique_ptr<const IError> cause)
    : BaseError(TYPE_NAME, "The element " + element + " is unknown.", std::move(cause)) {}

// Takes the finished message unchanged; the tag keeps it from being taken for an element name.
InvalidElementError::InvalidElementError(Rebuilt, const std::string& message, std::unique_ptr<const IError> cause)
    : BaseError(TYPE_NAME, message, std::move(cause)) {}

// Restores the message text, which is the one detail this class adds to its type and cause.
std::unique_ptr<InvalidElementError> InvalidElementError::fromJson(const Json::Value& json) {
    if (!hasType(json, TYPE_NAME))
        return nullptr;
    auto cause = causeOf(json);
    return std::unique_ptr<InvalidElementError>(
        new InvalidElementError(Rebuilt{}, readString(json, ATTR_MESSAGE), std::move(cause)));
}

// ---------------------------------------------------------------- InvalidValueError

const char* const InvalidValueError::TYPE_NAME = "InvalidValueError";

// Keeps the element besides using it in the message. As toJson() is not extended here, the stored
// element exists just in errors created directly, not in rebuilt ones.
InvalidValueError::InvalidValueError(const std::string& element, std::unique_ptr<const IError> cause)
    : BaseError(TYPE_NAME, "The element " + element + " contains an invalid value.", std::move(cause)),
      element(element) {}

// For callers that cannot name the element; the stored element stays empty and the message uses a
// general wording.
InvalidValueError::InvalidValueError(std::unique_ptr<const IError> cause)
    : BaseError(TYPE_NAME, "An element contained an invalid value.", std::move(cause)) {}

InvalidValueError::InvalidValueError(Rebuilt, const std::string& message, std::unique_ptr<const IError> cause)
    : BaseError(TYPE_NAME, message, std::move(cause)) {}

std::unique_ptr<InvalidValueError> InvalidValueError::fromJson(const Json::Value& json) {
    if (!hasType(json, TYPE_NAME))
        return nullptr;
    auto cause = causeOf(json);
    // The element is not part of the JSON form; only the message comes back.
    return std::unique_ptr<InvalidValueError>(
        new InvalidValueError(Rebuilt{}, readString(json, ATTR_MESSAGE), std::move(cause)));
}

// ---------------------------------------------------------------- LegacyError

const char* const LegacyError::TYPE_NAME = "LegacyError";
const char* const LegacyError::ATTR_ERROR_CODE = "ErrorCode";
const char* const LegacyError::ATTR_INFO_1 = "Info1";
const char* const LegacyError::ATTR_INFO_2 = "Info2";

// The two info texts do not appear in the message, so they have to travel as members of their own.
// Code 7 gives "Legacy Error 7.".
LegacyError::LegacyError(int code, const std::string& info1, const std::string& info2,
                         std::unique_ptr<const IError> cause)
    : BaseError(TYPE_NAME, "Legacy Error " + std::to_string(code) + ".", std::move(cause)),
      code(code), info1(info1), info2(info2) {}

Json::Value LegacyError::toJson() const {
    Json::Value json = BaseError::toJson();
    json[ATTR_ERROR_CODE] = Json::Int(code);
    // Empty info texts are omitted and read back as "", so absent and empty mean the same. The
    // code above is written even when it is 0.
    if (!info1.empty())
        json[ATTR_INFO_1] = info1;
    if (!info2.empty())
        json[ATTR_INFO_2] = info2;
    return json;
}

// Missing members read as 0 and "", so a bare type name still gives an error with the message
// "Legacy Error 0.".
std::unique_ptr<LegacyError> LegacyError::fromJson(const Json::Value& json) {
    if (!hasType(json, TYPE_NAME))
        return nullptr;
    auto cause = causeOf(json);
    return std::make_unique<LegacyError>(readInt(json, ATTR_ERROR_CODE), readString(json, ATTR_INFO_1),
                                         readString(json, ATTR_INFO_2), std::move(cause));
}

// ---------------------------------------------------------------- LimitExceededError

const char* const LimitExceededError::TYPE_NAME = "LimitExceededError";
const char* const LimitExceededError::ATTR_ELEMENT = "Element";

// Both the message and the stored element name the same thing; the stored one is what toJson()
// writes and fromJson() rebuilds the message from.
LimitExceededError::LimitExceededError(const std::string& element, std::unique_ptr<const IError> cause)
    : BaseError(TYPE_NAME, "The element " + element + " exceeded the allowed limit.", std::move(cause)),
      element(element) {}

LimitExceededError::LimitExceededError(std::unique_ptr<const IError> cause)
    : BaseError(TYPE_NAME, "An element exceeded the allowed limit.", std::move(cause)) {}

Json::Value LimitExceededError::toJson() const {
    Json::Value json = BaseError::toJson();
    // An empty element means that none was given. Leaving the key out lets fromJson() choose the
    // constructor with the general wording.
    if (!element.empty())
        json[ATTR_ELEMENT] = element;
    return json;
}

std::unique_ptr<LimitExceededError> LimitExceededError::fromJson(const Json::Value& json) {
    if (!hasType(json, TYPE_NAME))
        return nullptr;
    auto cause = causeOf(json);
    // The choice depends on the key being present: "Element": "e" gives "The element e exceeded
    // the allowed limit.", no key gives "An element exceeded the allowed limit.". isMember() can
    // be called here because hasType() has matched, which requires a JSON object.
    if (json.isMember(ATTR_ELEMENT))
        return std::make_unique<LimitExceededError>(readString(json, ATTR_ELEMENT), std::move(cause));
    return std::make_unique<LimitExceededError>(std::move(cause));
}

// ---------------------------------------------------------------- MissingElementError

const char* const MissingElementError::TYPE_NAME = "MissingElementError";

// The name is kept just as part of the message, hence the tagged constructor below for rebuilding.
MissingElementError::MissingElementError(const std::string& element, std::unique_ptr<const IError> cause)
    : BaseError(TYPE_NAME, "The required element " + element + " is missing.", std::move(cause)) {}

MissingElementError::MissingElementError(Rebuilt, const std::string& message, std::unique_ptr<const IError> cause)
    : BaseError(TYPE_NAME, message, std::move(cause)) {}

// Takes over the stored message; passing it to the public constructor would treat the whole
// sentence as an element name.
std::unique_ptr<MissingElementError> MissingElementError::fromJson(const Json::Value& json) {
    if (!hasType(json, TYPE_NAME))
        return nullptr;
    auto cause = causeOf(json);
    return std::unique_ptr<MissingElementError>(
        new MissingElementError(Rebuilt{}, readString(json, ATTR_MESSAGE), std::move(cause)));
}

// ---------------------------------------------------------------- MoveError

const char* const MoveError::TYPE_NAME = "MoveError";
const char* const MoveError::ATTR_RESOURCE_NAME = "ResourceName";

// The target is stored as well as put into the message, because JSON carries it under
// ATTR_RESOURCE_NAME for rebuilding.
MoveError::MoveError(const std::string& target, std::unique_ptr<const IError> cause)
    : BaseError(TYPE_NAME, "Could not move the object to " + target + ".", std::move(cause)), target(target) {}

Json::Value MoveError::toJson() const {
    Json::Value json = BaseError::toJson();
    if (!target.empty())
        json[ATTR_RESOURCE_NAME] = target;
    return json;
}

// The message is computed again from the target, so "ResourceName": "/a" gives "Could not move the
// object to /a." whatever "Message" says.
std::unique_ptr<MoveError> MoveError::fromJson(const Json::Value& json) {
    if (!hasType(json, TYPE_NAME))
        return nullptr;
    auto cause = causeOf(json);
    return std::make_unique<MoveError>(readString(json, ATTR_RESOURCE_NAME), std::move(cause));
}

// ---------------------------------------------------------------- NetworkError

const char* const NetworkError::TYPE_NAME = "NetworkError";
const char* const NetworkError::ATTR_ROUTE = "Route";

// The route is extra information that the message does not mention, so it reaches a reader of the
// JSON solely through its own key.
NetworkError::NetworkError(const std::string& route, std::unique_ptr<const IError> cause)
    : BaseError(TYPE_NAME, "The operation could not be completed due to a network error.", std::move(cause)),
      route(route) {}

Json::Value NetworkError::toJson() const {
    Json::Value json = BaseError::toJson();
    // No key is written for an empty route; reading gives "" for it again.
    if (!route.empty())
        json[ATTR_ROUTE] = route;
    return json;
}

std::unique_ptr<NetworkError> NetworkError::fromJson(const Json::Value& json) {
    if (!hasType(json, TYPE_NAME))
        return nullptr;
    auto cause = causeOf(json);
    return std::make_unique<NetworkError>(readString(json, ATTR_ROUTE), std::move(cause));
}

// ---------------------------------------------------------------- errors without details

const char* const NoProjectOpenedError::TYPE_NAME = "NoProjectOpenedError";

// This class and the two after it add nothing to type, message and cause, so they inherit the
// plain BaseError::toJson().
NoProjectOpenedError::NoProjectOpenedError(std::unique_ptr<const IError> cause)
    : BaseError(TYPE_NAME, "The operation requires an opened project.", std::move(cause)) {}

// The fixed message is set by the constructor; a different "Message" in the JSON is ignored.
std::unique_ptr<NoProjectOpenedError> NoProjectOpenedError::fromJson(const Json::Value& json) {
    if (!hasType(json, TYPE_NAME))
        return nullptr;
    auto cause = causeOf(json);
    return std::make_unique<NoProjectOpenedError>(std::move(cause));
}

const char* const NotAllowedError::TYPE_NAME = "NotAllowedError";

NotAllowedError::NotAllowedError(std::unique_ptr<const IError> cause)
    : BaseError(TYPE_NAME, "The operation may not be executed on the requested object.", std::move(cause)) {}

std::unique_ptr<NotAllowedError> NotAllowedError::fromJson(const Json::Value& json) {
    if (!hasType(json, TYPE_NAME))
        return nullptr;
    auto cause = causeOf(json);
    return std::make_unique<NotAllowedError>(std::move(cause));
}

const char* const OutOfMemoryError::TYPE_NAME = "OutOfMemoryError";

OutOfMemoryError::OutOfMemoryError(std::unique_ptr<const IError> cause)
    : BaseError(TYPE_NAME, "The operation could not be completed due to insufficient memory.", std::move(cause)) {}

std::unique_ptr<OutOfMemoryError> OutOfMemoryError::fromJson(const Json::Value& json) {
    if (!hasType(json, TYPE_NAME))
        return nullptr;
    auto cause = causeOf(json);
    return std::make_unique<OutOfMemoryError>(std::move(cause));
}

// ---------------------------------------------------------------- ReadError

const char* const ReadError::TYPE_NAME = "ReadError";

// The message has no full stop after the path, and the tests compare this exact form, "Failed to
// read from /x".
ReadError::ReadError(const std::string& path, std::unique_ptr<const IError> cause)
    : BaseError(TYPE_NAME, "Failed to read from " + path, std::move(cause)) {}

// Used by fromJson(), which has the message but no separate path to build it from.
ReadError::ReadError(Rebuilt, const std::string& message, std::unique_ptr<const IError> cause)
    : BaseError(TYPE_NAME, message, std::move(cause)) {}

std::unique_ptr<ReadError> ReadError::fromJson(const Json::Value& json) {
    if (!hasType(json, TYPE_NAME))
        return nullptr;
    auto cause = causeOf(json);
    // The stored text is used as it is: without a "Message" the result is "", not "Failed to read
    // from ".
    return std::unique_ptr<ReadError>(new ReadError(Rebuilt{}, readString(json, ATTR_MESSAGE), std::move(cause)));
}

// ---------------------------------------------------------------- UnexpectedError

const char* const UnexpectedError::TYPE_NAME = "UnexpectedError";
const char* const UnexpectedError::ATTR_UUID = "Uuid";
// Initialised from a literal, so it is set before dynamic initialisation begins and can be used by
// errors created that early.
const char* const UnexpectedError::SUPPORT_CONTACT = KZ_SUPPORT_CONTACT;

// The leading std::string is required: a literal and SUPPORT_CONTACT are both char pointers and
// cannot be added. The uuid is also stored, so code can compare it without searching the message.
UnexpectedError::UnexpectedError(const std::string& uuid, std::unique_ptr<const IError> cause)
    : BaseError(TYPE_NAME,
                std::string("An unexpected error occurred. Please contact the software support at ") + SUPPORT_CONTACT +
                    " together with the error id " + uuid + ".",
                std::move(cause)),
      uuid(uuid) {}

Json::Value UnexpectedError::toJson() const {
    Json::Value json = BaseError::toJson();
    json[ATTR_UUID] = uuid;
    return json;
}

// The message is composed again with the contact of this build, which may differ from the contact
// in the program that wrote the JSON.
std::unique_ptr<UnexpectedError> UnexpectedError::fromJson(const Json::Value& json) {
    if (!hasType(json, TYPE_NAME))
        return nullptr;
    auto cause = causeOf(json);
    return std::make_unique<UnexpectedError>(readString(json, ATTR_UUID), std::move(cause));
}

// ---------------------------------------------------------------- UnknownResourceError

const char* const UnknownResourceError::TYPE_NAME = "UnknownResourceError";
const char* const UnknownResourceError::ATTR_RESOURCE = "Resource";

// The resource is kept beside the message so that it can be written and read back without parsing
// the sentence.
UnknownResourceError::UnknownResourceError(const std::string& resource, std::unique_ptr<const IError> cause)
    : BaseError(TYPE_NAME, "Unknown resource: " + resource + ".", std::move(cause)), resource(resource) {}

Json::Value UnknownResourceError::toJson() const {
    Json::Value json = BaseError::toJson();
    // Written even when empty, unlike the optional details of some other classes.
    json[ATTR_RESOURCE] = resource;
    return json;
}

std::unique_ptr<UnknownResourceError> UnknownResourceError::fromJson(const Json::Value& json) {
    if (!hasType(json, TYPE_NAME))
        return nullptr;
    auto cause = causeOf(json);
    return std::make_unique<UnknownResourceError>(readString(json, ATTR_RESOURCE), std::move(cause));
}

// ---------------------------------------------------------------- UnsupportedError

const char* const UnsupportedError::TYPE_NAME = "UnsupportedError";
const char* const UnsupportedError::ATTR_ELEMENT_NAME = "ElementName";

// The message leaves out the element name, so the name has to be taken from the stored member.
UnsupportedError::UnsupportedError(const std::string& elementName, std::unique_ptr<const IError> cause)
    : BaseError(TYPE_NAME, "The hardware/software configuration does not support the operation.", std::move(cause)),
      elementName(elementName) {}

// Delegates with an empty name, which stands for an unnamed element and is left out of the JSON.
UnsupportedError::UnsupportedError(std::unique_ptr<const IError> cause)
    : UnsupportedError(std::string(), std::move(cause)) {}

Json::Value UnsupportedError::toJson() const {
    Json::Value json = BaseError::toJson();
    if (!elementName.empty())
        json[ATTR_ELEMENT_NAME] = elementName;
    return json;
}

// One constructor covers both forms, since the message does not depend on the name. That is why no
// test for the key is needed here, in contrast to LimitExceededError.
std::unique_ptr<UnsupportedError> UnsupportedError::fromJson(const Json::Value& json) {
    if (!hasType(json, TYPE_NAME))
        return nullptr;
    auto cause = causeOf(json);
    return std::make_unique<UnsupportedError>(readString(json, ATTR_ELEMENT_NAME), std::move(cause));
}

// ---------------------------------------------------------------- ValidationError

const char* const ValidationError::TYPE_NAME = "ValidationError";
const char* const ValidationError::ATTR_DETAILS = "Details";

// The list is taken by value and moved on, so a caller that passes a temporary pays for no copy of
// the strings.
ValidationError::ValidationError(std::vector<std::string> details, std::unique_ptr<const IError> cause)
    : BaseError(TYPE_NAME, "Could not validate the request input data.", std::move(cause)),
      details(std::move(details)) {}

Json::Value ValidationError::toJson() const {
    Json::Value json = BaseError::toJson();
    // An empty list is not written; readStringList() gives an empty list for the missing key.
    if (!details.empty()) {
        Json::Value list(Json::arrayValue);
        for (const std::string& detail : details)
            list.append(detail);
        // Moving hands over the finished array instead of copying its strings once more.
        json[ATTR_DETAILS] = std::move(list);
    }
    return json;
}

// The order of the details is kept in both directions. A single element that is not text makes the
// whole call raise; there is no partial list.
std::unique_ptr<ValidationError> ValidationError::fromJson(const Json::Value& json) {
    if (!hasType(json, TYPE_NAME))
        return nullptr;
    auto cause = causeOf(json);
    return std::make_unique<ValidationError>(readStringList(json, ATTR_DETAILS), std::move(cause));
}

// ---------------------------------------------------------------- Warning

const char* const Warning::TYPE_NAME = "Warning";
// This key starts with a lower-case letter, unlike the other keys here. Lookups are
// case-sensitive, so changing it would make existing JSON read back with an empty id.
const char* const Warning::ATTR_WARNING_ID = "warningId";

// The message comes from the caller and has no wording of its own to rebuild it from, so both the
// id and the message are needed in JSON.
Warning::Warning(const std::string& warningId, const std::string& message, std::unique_ptr<const IError> cause)
    : BaseError(TYPE_NAME, message, std::move(cause)), warningId(warningId) {}

Json::Value Warning::toJson() const {
    Json::Value json = BaseError::toJson();
    json[ATTR_WARNING_ID] = warningId;
    return json;
}

// Reads "Message" through the public constructor; no tag is needed because that constructor stores
// the text unchanged.
std::unique_ptr<Warning> Warning::fromJson(const Json::Value& json) {
    if (!hasType(json, TYPE_NAME))
        return nullptr;
    auto cause = causeOf(json);
    return std::make_unique<Warning>(readString(json, ATTR_WARNING_ID), readString(json, ATTR_MESSAGE),
                                     std::move(cause));
}

// ---------------------------------------------------------------- WindowsSystemError

const char* const WindowsSystemError::TYPE_NAME = "WindowsSystemError";
const char* const WindowsSystemError::ATTR_LAST_ERROR = "LastError";

// errno is read while the argument is evaluated, before anything can change it.
WindowsSystemError::WindowsSystemError() : WindowsSystemError(static_cast<unsigned long>(errno)) {}

// The code is 32 bits wide on the wire, as it is for Windows peers.
WindowsSystemError::WindowsSystemError(unsigned long code, std::unique_ptr<const IError> cause)
    : BaseError(TYPE_NAME, detail::systemErrorText(static_cast<std::uint32_t>(code)), std::move(cause)),
      code(static_cast<std::uint32_t>(code)) {}

// The base call writes the system's text as "Message", for readers that cannot look up the code.
Json::Value WindowsSystemError::toJson() const {
    Json::Value json = BaseError::toJson();
    // Unsigned, so codes above 2147483647 are written as positive numbers.
    json[ATTR_LAST_ERROR] = Json::UInt(code);
    return json;
}

// The text is looked up again from the code on this machine, so it may differ from the "Message"
// in the JSON when the two systems word it differently.
std::unique_ptr<WindowsSystemError> WindowsSystemError::fromJson(const Json::Value& json) {
    if (!hasType(json, TYPE_NAME))
        return nullptr;
    auto cause = causeOf(json);
    // Read with 64 bits because readInt() would raise for codes above 2147483647. The constructor
    // keeps the low 32 bits: 4294967298 becomes 2, and -1 becomes 4294967295.
    return std::make_unique<WindowsSystemError>(static_cast<unsigned long>(readInt64(json, ATTR_LAST_ERROR)),
                                                std::move(cause));
}

// ---------------------------------------------------------------- WriteError

const char* const WriteError::TYPE_NAME = "WriteError";

// The path is not stored apart from the message, so toJson() needs no extension.
WriteError::WriteError(const std::string& path, std::unique_ptr<const IError> cause)
    : BaseError(TYPE_NAME, "Failed to write to " + path + ".", std::move(cause)) {}

// Accepts the complete message, which already contains the path.
WriteError::WriteError(Rebuilt, const std::string& message, std::unique_ptr<const IError> cause)
    : BaseError(TYPE_NAME, message, std::move(cause)) {}

std::unique_ptr<WriteError> WriteError::fromJson(const Json::Value& json) {
    if (!hasType(json, TYPE_NAME))
        return nullptr;
    auto cause = causeOf(json);
    // A round trip gives back the same message, with the path inside it.
    return std::unique_ptr<WriteError>(new WriteError(Rebuilt{}, readString(json, ATTR_MESSAGE), std::move(cause)));
}

}  // namespace kz
