#pragma once

// Strict readers of the members of an error's JSON form.
//
// jsoncpp's own conversions are too lenient in places (asString() turns a
// number into its digits) and throw logic errors for lookups on arrays and
// scalars; these readers decide by the JSON type instead, so every malformed
// member is reported the same way (JsonTypeError) whatever jsoncpp does.

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace kz::detail {

class JsonTypeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The member, or a null value when json is not an object or lacks it.
const Json::Value& member(const Json::Value& json, const std::string& key);

// Missing -> "", string -> itself, boolean -> "true"/"false"; numbers,
// arrays and objects raise JsonTypeError.
std::string readString(const Json::Value& json, const std::string& key);

// Missing -> 0, numbers and booleans convert (out of range raises a jsoncpp
// exception); strings, arrays and objects raise JsonTypeError.
std::int32_t readInt(const Json::Value& json, const std::string& key);
std::int64_t readInt64(const Json::Value& json, const std::string& key);

// Missing -> empty list; an array of strings (elements read as readString
// does); anything else raises JsonTypeError.
std::vector<std::string> readStringList(const Json::Value& json, const std::string& key);

// True when json is an object whose "Type" reads (as readString does) as
// typeName; a "Type" that is a number, array or object raises JsonTypeError.
bool hasType(const Json::Value& json, const char* typeName);

// One more level of cause nesting on a per-thread counter while it lives;
// writing and rebuilding a chain each bound their depth with one.
class DepthGuard {
public:
    explicit DepthGuard(std::size_t& counter) : depth(counter) { ++depth; }
    ~DepthGuard() { --depth; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;

private:
    std::size_t& depth;
};

}  // namespace kz::detail
