/*
 * Reads members of an error's JSON by their actual JSON type. The readers fetch a value with
 * member(), which stands in a null for whatever is absent, and then check its type before letting
 * jsoncpp convert it. Absent members thus give defaults, while wrong types raise JsonTypeError.
 */
#include "json_fields.h"

#include "kz/errors.h"

namespace kz::detail {
namespace {

// A static object, so member() can return a reference that stays valid after the call.
const Json::Value& nullValue() {
    static const Json::Value value;
    return value;
}

// The caller supplies any quotes in what, so the message can also name a list element.
std::string asText(const Json::Value& value, const std::string& what) {
    switch (value.type()) {
    case Json::nullValue:
        return {};
    case Json::stringValue:
        return value.asString();
    case Json::booleanValue:
        return value.asBool() ? "true" : "false";
    default:
        throw JsonTypeError("Value of " + what + " is not a string");
    }
}

// Null passes because jsoncpp converts it to 0, the default for a missing number.
void requireNumber(const Json::Value& value, const std::string& key) {
    switch (value.type()) {
    case Json::nullValue:
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
    case Json::booleanValue:
        return;
    default:
        throw JsonTypeError("Value of \"" + key + "\" is not a number");
    }
}

}  // namespace

const Json::Value& member(const Json::Value& json, const std::string& key) {
    if (!json.isObject())
        return nullValue();
    // The result points into json, so it is valid only while json lives unchanged.
    const Json::Value* found = json.find(key.data(), key.data() + key.size());
    return found ? *found : nullValue();
}

std::string readString(const Json::Value& json, const std::string& key) {
    return asText(member(json, key), "\"" + key + "\"");
}

std::int32_t readInt(const Json::Value& json, const std::string& key) {
    const Json::Value& value = member(json, key);
    requireNumber(value, key);
    // Fractions are cut off: 1.5 reads as 1.
    return value.asInt();
}

std::int64_t readInt64(const Json::Value& json, const std::string& key) {
    const Json::Value& value = member(json, key);
    requireNumber(value, key);
    return value.asInt64();
}

std::vector<std::string> readStringList(const Json::Value& json, const std::string& key) {
    const Json::Value& value = member(json, key);
    std::vector<std::string> list;
    if (value.isNull())
        return list;
    if (!value.isArray())
        throw JsonTypeError("Value of \"" + key + "\" is not an array");
    list.reserve(value.size());
    // A null element passes as "" and keeps its place in the list.
    for (Json::ArrayIndex i = 0; i < value.size(); ++i)
        list.push_back(asText(value[i], "an element of \"" + key + "\""));
    return list;
}

bool hasType(const Json::Value& json, const char* typeName) {
    // "Type" is read like any other text member: a number, array or object
    // there is malformed input and raises, it does not just mean "another class".
    return readString(json, BaseError::ATTR_TYPE) == typeName;
}

}  // namespace kz::detail
