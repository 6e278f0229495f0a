// Writes starting inputs for core_error_json_fuzz into <folder>/core_error_json_fuzz: the JSON form
// of every error class (with details and a cause), each such form with one member swapped for a
// value of every other JSON type, a cause chain past the depth that is rebuilt, and values that
// are not error objects at all.
#include <json/json.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kz/errors.h"

namespace {

using namespace kz;

// Ownership passes to the caller. The list is kept by hand, so a new error class gets no seeds
// until it is added here; main derives the changed forms from these entries by itself.
std::vector<std::unique_ptr<IError>> everyClass() {
    std::vector<std::unique_ptr<IError>> all;
    all.push_back(std::make_unique<CancellationError>());
    all.push_back(std::make_unique<CustomError>(-5, "ID", "text", std::make_unique<CancellationError>()));
    all.push_back(std::make_unique<DuplicateIdentifierError>("a1"));
    // The factory's registry has no entry for this class, LimitExceededError or UnexpectedError,
    // so their unchanged forms take its unknown-type path.
    all.push_back(std::make_unique<InvalidElementError>("node"));
    all.push_back(std::make_unique<InvalidValueError>("size"));
    all.push_back(std::make_unique<LegacyError>(7, "first", "second"));
    all.push_back(std::make_unique<LimitExceededError>("count"));
    all.push_back(std::make_unique<MissingElementError>("name"));
    all.push_back(std::make_unique<MoveError>("/tmp/x"));
    all.push_back(std::make_unique<NetworkError>("r1"));
    all.push_back(std::make_unique<NoProjectOpenedError>());
    all.push_back(std::make_unique<NotAllowedError>());
    all.push_back(std::make_unique<OutOfMemoryError>());
    all.push_back(std::make_unique<ReadError>("/data/a.txt", std::make_unique<WindowsSystemError>(ENOENT)));
    all.push_back(std::make_unique<UnexpectedError>(IErrorFactory::UNKNOWN_TYPE_ID));
    all.push_back(std::make_unique<UnknownResourceError>("res"));
    all.push_back(std::make_unique<UnsupportedError>("gpu"));
    all.push_back(std::make_unique<ValidationError>(std::vector<std::string>{"first", "second"}));
    all.push_back(std::make_unique<Warning>("W1", "Careful."));
    all.push_back(std::make_unique<WindowsSystemError>(ENOENT));
    // Three levels, so that a cause which itself has a cause is covered; the innermost error also
    // carries a negative code and an empty text.
    all.push_back(std::make_unique<WriteError>(
        "/data/b.txt", std::make_unique<ValidationError>(std::vector<std::string>{"a"},
                                                          std::make_unique<LegacyError>(-30, "a", ""))));
    return all;
}

// Values of every JSON type, including numbers at and past the 32-bit limits of the codes.
std::vector<Json::Value> otherValues() {
    // 4294967298 is 2^32 + 2: cut to 32 bits it would pass for 2, so it tells a range check from
    // silent truncation. The string "5" does the same for text that looks like a number.
    std::vector<Json::Value> values{Json::Value(), Json::Value(true), Json::Value(-1), Json::Value(1.5),
                                    Json::Value(Json::UInt64(4294967298u)), Json::Value("5"),
                                    Json::Value(Json::arrayValue), Json::Value(Json::objectValue)};
    Json::Value list(Json::arrayValue);
    list.append("a");
    list.append(2);
    values.push_back(list);
    // Put in place of a "Cause", this reads as a nested error that has a type and nothing else;
    // under any other key it is just an object.
    Json::Value object(Json::objectValue);
    object["Type"] = "ReadError";
    values.push_back(object);
    return values;
}

// Numbers the seeds in the order they are saved, so a rerun overwrites the earlier files by name.
// The folder must exist before the first save, since opening a file does not create it.
class Seeds {
public:
    explicit Seeds(std::filesystem::path dir) : dir_(std::move(dir)) {}

    bool save(const Json::Value& json) {
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "";
        return save(Json::writeString(builder, json));
    }

    bool save(const std::string& text) {
        const std::filesystem::path path = dir_ / ("seed" + std::to_string(count_++) + ".json");
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        // Closing first flushes the buffer, so the one check below catches a failed open, write or
        // flush.
        out.close();
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return false;
        }
        return true;
    }

private:
    std::filesystem::path dir_;
    int count_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <seed folder>\n", argv[0]);
        return 1;
    }
    const std::filesystem::path dir = std::filesystem::path(argv[1]) / "core_error_json_fuzz";
    std::error_code ec;
    // A folder that already exists is not an error here.
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        std::fprintf(stderr, "cannot make %s: %s\n", dir.c_str(), ec.message().c_str());
        return 1;
    }
    Seeds seeds(dir);
    bool ok = true;

    const std::vector<Json::Value> others = otherValues();
    for (const std::unique_ptr<IError>& error : everyClass()) {
        const Json::Value json = error->toJson();
        // Once a save has failed, the short circuit skips all later ones, here and below.
        ok = ok && seeds.save(json);
        for (const std::string& key : json.getMemberNames())
            for (const Json::Value& other : others) {
                // A fresh copy for each value keeps every other member intact. A form with three
                // members gives 1 + 3 * 10 = 31 seeds.
                Json::Value changed = json;
                changed[key] = other;
                ok = ok && seeds.save(changed);
            }
    }

    // A chain of causes two levels deeper than the depth that is rebuilt.
    Json::Value chain(Json::objectValue);
    chain["Type"] = "CancellationError";
    for (std::size_t i = 0; i < kMaxCauseDepth + 2; ++i) {
        Json::Value outer(Json::objectValue);
        outer["Type"] = i % 2 ? "ReadError" : "WriteError";
        outer["Message"] = "m";
        // Swapping moves the chain built so far inside the new level without copying it, and
        // leaves chain null until the next swap makes it the outer level.
        outer["Cause"].swap(chain);
        chain.swap(outer);
    }
    ok = ok && seeds.save(chain);

    // The first three are the empty forms, for which the factory returns no error. The explicit
    // std::string below picks the overload that writes text as is; a bare const char* would
    // convert equally well to Json::Value.
    for (const char* text : {"null", "{}", "[]", "\"ReadError\"", "42", "false", R"([{"Type": "ReadError"}])",
                             R"({"Type": "NoSuchError"})", R"({"Message": "m"})",
                             R"({"Type": "ReadError", "Cause": {"Type": "Nope"}})",
                             R"({"Type": "ReadError", "Cause": {}})"})
        ok = ok && seeds.save(std::string(text));
    return ok ? 0 : 1;
}
