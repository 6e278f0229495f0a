/*
 * Checks how error JSON is turned back into error objects, both through IErrorFactory and through
 * the classes' own fromJson(). Most factory tests reduce the result to a uuid: malformed input
 * must give an UnexpectedError with a known id instead of an exception. Further tests cover
 * causes, very deep nesting on a small stack and use from several threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kz/errors.h"
#include "test_support.h"

using namespace kz;
using testsupport::parse;

namespace {

// The uuid of the UnexpectedError the factory returned, "" for another
// error and "<empty>" for no error at all.
std::string outcome(const Json::Value& json) {
    const std::unique_ptr<IError> error = IErrorFactory::fromJson(json);
    if (!error)
        return "<empty>";
    // The factory returns the base type, so the dynamic cast tells a reported failure from a
    // properly rebuilt error.
    const auto* unexpected = dynamic_cast<const UnexpectedError*>(error.get());
    return unexpected ? unexpected->getUuid() : "";
}

// kUnknown stands for a type name without a registered class, kFailed for input whose members
// could not be read. Both are std::string, so they compare by content and not by pointer.
const std::string kUnknown = IErrorFactory::UNKNOWN_TYPE_ID;
const std::string kFailed = IErrorFactory::REBUILD_FAILED_ID;

}  // namespace

// The expected list also fixes the iteration order, which is alphabetical. InvalidElementError,
// LimitExceededError and UnexpectedError have a fromJson() but are deliberately expected to be
// absent, so a newly registered class must be added here.
TEST(ErrorFactory, RegistryHoldsTheEighteenRebuildableClasses) {
    std::vector<std::string> names;
    for (const auto& [name, construct] : IErrorFactory::constructors) {
        names.push_back(name);
        EXPECT_TRUE(static_cast<bool>(construct)) << name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{
                         "CancellationError", "CustomError", "DuplicateIdentifierError", "InvalidValueError",
                         "LegacyError", "MissingElementError", "MoveError", "NetworkError", "NoProjectOpenedError",
                         "NotAllowedError", "OutOfMemoryError", "ReadError", "UnknownResourceError",
                         "UnsupportedError", "ValidationError", "Warning", "WindowsSystemError", "WriteError"}));
    // The ids are spelled out because the other tests compare through the constants and would not
    // notice a changed value.
    EXPECT_STREQ(IErrorFactory::UNKNOWN_TYPE_ID, "B67AA613-29D9-40F9-B9E5-B0795F521DC0");
    EXPECT_STREQ(IErrorFactory::REBUILD_FAILED_ID, "202584FF-EE4A-473F-B44E-AE501C209EC5");
    EXPECT_STREQ(IErrorFactory::NO_RESULT_ID, "C7B1024F-4C16-486F-AC78-61F48DD8786D");
}

// The name becomes part of the test name, so it must be unique in the table and consist of
// letters, digits or underscores.
struct FactoryCase {
    const char* name;
    const char* json;
    std::string expected;  // uuid of the UnexpectedError, "" = rebuilt error, "<empty>" = nothing
};

// GoogleTest finds this function through the namespace of FactoryCase, so both have to stay in the
// same one. Without it, a failing parameter would be printed as raw bytes.
void PrintTo(const FactoryCase& c, std::ostream* os) { *os << c.name; }

class FactoryOutcome : public ::testing::TestWithParam<FactoryCase> {};

TEST_P(FactoryOutcome, GivesTheSpecifiedResult) {
    const FactoryCase& c = GetParam();
    std::string result;
    // An exception fails this case with a clear message, since the factory is expected to report
    // bad input through its result.
    ASSERT_NO_THROW(result = outcome(parse(c.json)));
    EXPECT_EQ(result, c.expected) << c.json;
}

// The id shows how far the reading got. A "Type" of true reads as the text "true", which is no
// registered name, so it gives kUnknown. A "Type" of 5 cannot be read as text and gives kFailed.
// An "ErrorCode" of 4294967296 is a number but exceeds 32 bits, so the conversion raises and gives
// kFailed too.
INSTANTIATE_TEST_SUITE_P(
    Inputs, FactoryOutcome,
    ::testing::Values(
        // Empty input gives nothing at all.
        FactoryCase{"Null", "null", "<empty>"},
        FactoryCase{"EmptyObject", "{}", "<empty>"},
        FactoryCase{"EmptyArray", "[]", "<empty>"},
        // Type names that are not registered.
        FactoryCase{"UnknownType", R"({"Type": "NoSuchError"})", kUnknown},
        FactoryCase{"NoType", R"({"Message": "m"})", kUnknown},
        FactoryCase{"InvalidElement", R"({"Type": "InvalidElementError", "Message": "m"})", kUnknown},
        FactoryCase{"LimitExceeded", R"({"Type": "LimitExceededError", "Element": "e"})", kUnknown},
        FactoryCase{"Unexpected", R"({"Type": "UnexpectedError", "Uuid": "u"})", kUnknown},
        FactoryCase{"BooleanTypeReadsAsTrue", R"({"Type": true})", kUnknown},
        // A non-empty array and scalars have no member "Type".
        FactoryCase{"NonEmptyArray", R"([{"Type": "ReadError"}])", kUnknown},
        FactoryCase{"String", R"("ReadError")", kUnknown},
        FactoryCase{"EmptyString", R"("")", kUnknown},
        FactoryCase{"Number", "42", kUnknown},
        FactoryCase{"Boolean", "false", kUnknown},
        // "Type" of the wrong JSON type.
        FactoryCase{"NumericType", R"({"Type": 5})", kFailed},
        FactoryCase{"RealType", R"({"Type": 1.5})", kFailed},
        FactoryCase{"ArrayType", R"({"Type": ["ReadError"]})", kFailed},
        FactoryCase{"ObjectType", R"({"Type": {"a": 1}})", kFailed},
        // Own keys of the wrong JSON type.
        FactoryCase{"LastErrorString", R"({"Type": "WindowsSystemError", "LastError": "5"})", kFailed},
        FactoryCase{"LastErrorArray", R"({"Type": "WindowsSystemError", "LastError": [5]})", kFailed},
        FactoryCase{"ErrorCodeString", R"({"Type": "LegacyError", "ErrorCode": "7"})", kFailed},
        FactoryCase{"ErrorCodeOutOfRange", R"({"Type": "LegacyError", "ErrorCode": 4294967296})", kFailed},
        FactoryCase{"CustomCodeObject", R"({"Type": "CustomError", "CustomErrorCode": {}})", kFailed},
        FactoryCase{"MessageNumber", R"({"Type": "ReadError", "Message": 12})", kFailed},
        FactoryCase{"MessageObject", R"({"Type": "WriteError", "Message": {"x": 1}})", kFailed},
        FactoryCase{"RouteNumber", R"({"Type": "NetworkError", "Route": 3})", kFailed},
        FactoryCase{"WarningIdArray", R"({"Type": "Warning", "warningId": []})", kFailed},
        FactoryCase{"DetailsNotArray", R"({"Type": "ValidationError", "Details": "d"})", kFailed},
        FactoryCase{"DetailsElementNumber", R"({"Type": "ValidationError", "Details": ["a", 2]})", kFailed},
        // Missing keys read as "" and 0.
        FactoryCase{"BareRead", R"({"Type": "ReadError"})", ""},
        FactoryCase{"BareLegacy", R"({"Type": "LegacyError"})", ""},
        FactoryCase{"BareSystemError", R"({"Type": "WindowsSystemError"})", ""},
        FactoryCase{"NullMembers", R"({"Type": "CustomError", "CustomErrorCode": null, "CustomMessage": null})", ""}),
    [](const ::testing::TestParamInfo<FactoryCase>& info) { return std::string(info.param.name); });

// Calls the classes directly so that the default values can be inspected, not just the fact that
// an error was rebuilt.
TEST(ErrorFactory, MissingKeysReadAsEmptyAndZero) {
    const auto legacy = LegacyError::fromJson(parse(R"({"Type": "LegacyError"})"));
    ASSERT_NE(legacy, nullptr);
    EXPECT_EQ(legacy->getCode(), 0);
    EXPECT_EQ(legacy->getInfo1(), "");
    EXPECT_EQ(legacy->getMessage(), "Legacy Error 0.");
    const auto read = ReadError::fromJson(parse(R"({"Type": "ReadError"})"));
    ASSERT_NE(read, nullptr);
    // The message is restored from the JSON and not composed, so it is empty rather than "Failed
    // to read from ".
    EXPECT_EQ(read->getMessage(), "");
    // LastError is read as a 64-bit integer and narrowed to the 32-bit code.
    const auto system = WindowsSystemError::fromJson(parse(R"({"Type": "WindowsSystemError", "LastError": 4294967298})"));
    ASSERT_NE(system, nullptr);
    // 4294967298 is 2 to the power of 32 plus 2, and the low 32 bits leave 2.
    EXPECT_EQ(system->getCode(), 2u);
}

TEST(ErrorFactory, ClassFromJsonLetsMemberTypeErrorsPass) {
    // Called directly, a class reports a malformed member by a std::exception;
    // the factory turns that into the "rebuild failed" id.
    EXPECT_THROW(WindowsSystemError::fromJson(parse(R"({"Type": "WindowsSystemError", "LastError": "5"})")),
                 std::runtime_error);
    // Checked against std::exception alone, the weakest promise a caller such as the factory
    // needs.
    EXPECT_THROW(ReadError::fromJson(parse(R"({"Type": "ReadError", "Message": 1})")), std::exception);
    EXPECT_THROW(ValidationError::fromJson(parse(R"({"Type": "ValidationError", "Details": {}})")), std::exception);
    // "Type" itself is such a member: a number, array or object there is
    // malformed, not merely the JSON of another class.
    for (const char* text : {R"({"Type": 5})", R"({"Type": 1.5})", R"({"Type": ["ReadError"]})",
                             R"({"Type": {"ReadError": 1}})"}) {
        EXPECT_THROW(ReadError::fromJson(parse(text)), std::runtime_error) << text;
        // LimitExceededError is not in the registry, so its handling of a malformed "Type" is
        // reached by a direct call.
        EXPECT_THROW(LimitExceededError::fromJson(parse(text)), std::runtime_error) << text;
    }
}

// The outer ReadError must survive a bad cause: the failure is confined to the link where it
// occurs. Text, a number or an array has no "Type" and counts as unknown, while a "Type" of 1
// counts as failed.
TEST(ErrorFactory, MalformedCauseBecomesAnUnexpectedCause) {
    struct Case {
        const char* json;
        std::string uuid;
    };
    for (const Case& c : {Case{R"({"Type": "ReadError", "Cause": "text"})", kUnknown},
                          Case{R"({"Type": "ReadError", "Cause": 7})", kUnknown},
                          Case{R"({"Type": "ReadError", "Cause": [1]})", kUnknown},
                          Case{R"({"Type": "ReadError", "Cause": {"Type": 1}})", kFailed},
                          Case{R"({"Type": "ReadError", "Cause": {"Type": "Nope"}})", kUnknown}}) {
        // Adds the JSON to failure messages, as the loop runs the same assertions for several
        // inputs.
        SCOPED_TRACE(c.json);
        std::unique_ptr<IError> error;
        ASSERT_NO_THROW(error = IErrorFactory::fromJson(parse(c.json)));
        const auto* read = dynamic_cast<const ReadError*>(error.get());
        ASSERT_NE(read, nullptr);
        // The pointer is owned by read, so error must stay alive while it is used.
        const auto* cause = dynamic_cast<const UnexpectedError*>(read->getCause());
        ASSERT_NE(cause, nullptr);
        EXPECT_EQ(cause->getUuid(), c.uuid);
    }
    // An empty cause means no cause.
    const auto error = IErrorFactory::fromJson(parse(R"({"Type": "ReadError", "Cause": {}})"));
    ASSERT_NE(error, nullptr);
    // The cast to a reference throws if the error is not a BaseError, which fails the test instead
    // of dereferencing null.
    EXPECT_EQ(dynamic_cast<const BaseError&>(*error).getCause(), nullptr);
}

// The path itself is not in the JSON, so the message check shows that the finished text was
// carried over. The cause must come back as its own class.
TEST(ErrorFactory, ReadErrorWithCancellationCauseComesBack) {
    const ReadError original("/x", std::make_unique<CancellationError>());
    const std::unique_ptr<IError> rebuilt = IErrorFactory::fromJson(original.toJson());
    const auto* read = dynamic_cast<const ReadError*>(rebuilt.get());
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->getMessage(), "Failed to read from /x");
    EXPECT_NE(dynamic_cast<const CancellationError*>(read->getCause()), nullptr);
}

TEST(ErrorFactory, HostileNestingIsCutAtTheCapWithoutExhaustingTheStack) {
    // 20000 nested causes, built without recursion.
    Json::Value json;
    json["Type"] = "ReadError";
    // Every round wraps the chain built so far in a new object, so the last object made is the
    // head.
    for (int i = 0; i < 20000; ++i) {
        Json::Value outer;
        outer["Type"] = "ReadError";
        // Swapping moves the whole chain in constant time; a copy would recurse through it and
        // make the loop quadratic. Afterwards json is null and takes over outer in the next line.
        outer["Cause"].swap(json);
        json.swap(outer);
    }
    // With 512 KiB of stack, recursion through 20000 levels would be likely to overflow, so the
    // depth limit has to take effect.
    testsupport::runOnSmallStack(512 * 1024, [&] {
        std::unique_ptr<IError> error = IErrorFactory::fromJson(json);
        // A failing ASSERT leaves just this lambda, so the dismantling at the end still runs.
        ASSERT_NE(error, nullptr);
        // Head and kMaxCauseDepth causes are rebuilt; the rest is reported.
        const IError* node = error.get();
        std::size_t reads = 0;
        while (const auto* read = dynamic_cast<const ReadError*>(node)) {
            ++reads;
            node = read->getCause();
        }
        // The head is not a cause and therefore adds one to the cap.
        EXPECT_EQ(reads, kMaxCauseDepth + 1);
        const auto* cut = dynamic_cast<const UnexpectedError*>(node);
        ASSERT_NE(cut, nullptr);
        // The link beyond the cap is replaced by a "rebuild failed" error that ends the chain, so
        // a reader can tell that something was cut off.
        EXPECT_EQ(cut->getUuid(), kFailed);
        EXPECT_EQ(cut->getCause(), nullptr);
    });
    // Json::Value frees its members recursively, so the chain has to be taken apart before json
    // goes out of scope.
    testsupport::dismantle(json);
}

TEST(ErrorFactory, ParsedDeepJsonIsHandled) {
    // What a JSON parser still accepts by default (1000 levels) is cut too.
    std::string text;
    // Opens 900 objects and leaves them unclosed; the CancellationError becomes the innermost
    // cause and the 900 braces after it close them again.
    for (int i = 0; i < 900; ++i)
        text += R"({"Type": "WriteError", "Message": "m", "Cause": )";
    text += R"({"Type": "CancellationError"})";
    text += std::string(900, '}');
    Json::Value json = parse(text);
    const std::unique_ptr<IError> error = IErrorFactory::fromJson(json);
    EXPECT_NE(dynamic_cast<const WriteError*>(error.get()), nullptr);
    testsupport::dismantle(json);
}

// Eight threads rebuild from one shared JSON value, which they merely read. The nesting counter
// for writing exists per thread, so parallel toJson() calls do not use up each other's depth.
TEST(ErrorFactory, RebuildsConcurrently) {
    const Json::Value json =
        ReadError("/r", std::make_unique<ValidationError>(std::vector<std::string>{"a", "b"})).toJson();
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            // A full round trip has to reproduce the input: the message "Failed to read from /r"
            // and the cause with details "a" and "b".
            for (int i = 0; i < 500; ++i)
                if (IErrorFactory::fromJson(json)->toJson() == json)
                    ++good;
        });
    // The threads refer to local variables, so they must be joined before the count is read and
    // the test returns.
    for (std::thread& thread : threads)
        thread.join();
    // 8 threads with 500 rounds make 4000 matches; a single differing result lowers the count.
    EXPECT_EQ(good.load(), 8 * 500);
}
