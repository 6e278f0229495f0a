// Feeds arbitrary text through the JSON parser into the error factory and
// every class's fromJson, then writes the result back.
#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "kz/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value json;
    std::string errors;
    const char* text = reinterpret_cast<const char*>(data);
    try {
        if (!reader->parse(text, text + size, &json, &errors))
            return 0;
    } catch (const std::exception&) {
        return 0;  // the parser's own depth limit
    }
    if (std::unique_ptr<kz::IError> error = kz::IErrorFactory::fromJson(json))
        (void)error->toJson();
    for (const auto& [name, construct] : kz::IErrorFactory::constructors) {
        try {
            if (std::unique_ptr<kz::IError> error = construct(json))
                (void)error->toJson();
        } catch (const std::exception&) {
            // malformed members are reported by exception; the factory maps them
        }
    }
    return 0;
}
