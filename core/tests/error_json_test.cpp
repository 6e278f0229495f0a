/*
 * Checks the texts of the error classes, their JSON form, and the way back from JSON, through a
 * class's own fromJson or through IErrorFactory. Two parameterized suites run over tables of cases
 * whose functions build a fresh error on demand: one checks messages without a cause, the other
 * round trips with and without a cause. The plain tests cover what the tables leave out: optional
 * keys, errno, input of the wrong kind, classes the factory does not rebuild, and chains of causes
 * up to and beyond the depth cap. Errors own their causes, so chains are put together by moving
 * unique_ptrs inwards.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kz/errors.h"
#include "test_support.h"

using namespace kz;
using testsupport::parse;

namespace {

// The return type is the pointer to const IError that the constructors take as a cause, which also
// gives the conditional with nullptr in the round-trip test a common type.
std::unique_ptr<const IError> cancel() { return std::make_unique<CancellationError>(); }

// The reference form of dynamic_cast throws std::bad_cast for an object that is not a BaseError,
// so a wrong class fails the test instead of giving a null pointer. The result refers to the
// argument and is valid as long as that object lives.
const BaseError& asBase(const IError& error) { return dynamic_cast<const BaseError&>(error); }

// Names of the members of an object, sorted (jsoncpp keeps them sorted).
std::vector<std::string> keys(const Json::Value& json) { return json.getMemberNames(); }

}  // namespace

// Comparing the whole object means that an extra key, such as a null "Cause", fails the test just
// as a wrong text does.
TEST(ErrorJson, CancellationErrorHasExactlyTypeAndMessage) {
    EXPECT_EQ(CancellationError().toJson(),
              parse(R"({"Type": "CancellationError", "Message": "The operation was cancelled by the user."})"));
}

// A row holds a function that builds the error, not the error itself, because gtest copies
// parameter values and a unique_ptr cannot be copied.
struct MessageCase {
    // Also serves as the suffix of the test name, so gtest needs it to be unique within the table
    // and free of spaces and punctuation.
    const char* name;
    std::function<std::unique_ptr<IError>()> make;
    const char* type;
    // An owning string, because the Unexpected row builds its text by concatenation and the
    // WindowsSystem row takes it from strerror, whose buffer a later call may overwrite.
    std::string message;
};

// Found by gtest through argument-dependent lookup, so it has to stay in the namespace of
// MessageCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

// Holds no state; it ties the parameter type to the suite so that GetParam returns a MessageCase.
class ErrorMessages : public ::testing::TestWithParam<MessageCase> {};

TEST_P(ErrorMessages, ConstructorBuildsTypeAndMessage) {
    const MessageCase& c = GetParam();
    const std::unique_ptr<IError> error = c.make();
    EXPECT_EQ(asBase(*error).getType(), c.type);
    EXPECT_EQ(asBase(*error).getMessage(), c.message);
    // No row passes a cause, so this checks that leaving it out gives a null cause.
    EXPECT_EQ(asBase(*error).getCause(), nullptr);
}

// The custom message joins identifier and code with a hyphen, so "ID" and -5 give "ID--5", where
// the second hyphen is the minus sign. The legacy message holds just the code, whichever info
// string is set. Classes with an optional element have a second "Plain" row, since their wording
// may change when no element is given: "The element count exceeded" becomes "An element exceeded",
// while UnsupportedError keeps the same text.
INSTANTIATE_TEST_SUITE_P(
    AllConstructors, ErrorMessages,
    ::testing::Values(
        MessageCase{"Cancellation", [] { return std::make_unique<CancellationError>(); }, "CancellationError",
                    "The operation was cancelled by the user."},
        MessageCase{"CustomNegative", [] { return std::make_unique<CustomError>(-5, "ID", "text"); }, "CustomError",
                    "Custom Error ID--5: text"},
        MessageCase{"Custom", [] { return std::make_unique<CustomError>(12, "X7", "oops"); }, "CustomError",
                    "Custom Error X7-12: oops"},
        MessageCase{"DuplicateId", [] { return std::make_unique<DuplicateIdentifierError>("a1"); },
                    "DuplicateIdentifierError", "The requested identifier a1 is already used by another object."},
        MessageCase{"DuplicateIdPlain", [] { return std::make_unique<DuplicateIdentifierError>(); },
                    "DuplicateIdentifierError", "The requested identifier is already used by another object."},
        MessageCase{"InvalidElement", [] { return std::make_unique<InvalidElementError>("node"); },
                    "InvalidElementError", "The element node is unknown."},
        MessageCase{"InvalidValue", [] { return std::make_unique<InvalidValueError>("size"); }, "InvalidValueError",
                    "The element size contains an invalid value."},
        MessageCase{"InvalidValuePlain", [] { return std::make_unique<InvalidValueError>(); }, "InvalidValueError",
                    "An element contained an invalid value."},
        MessageCase{"Legacy", [] { return std::make_unique<LegacyError>(7, "", "b"); }, "LegacyError",
                    "Legacy Error 7."},
        MessageCase{"LegacyNegative", [] { return std::make_unique<LegacyError>(-30, "a", ""); }, "LegacyError",
                    "Legacy Error -30."},
        MessageCase{"LimitExceeded", [] { return std::make_unique<LimitExceededError>("count"); },
                    "LimitExceededError", "The element count exceeded the allowed limit."},
        MessageCase{"LimitExceededPlain", [] { return std::make_unique<LimitExceededError>(); }, "LimitExceededError",
                    "An element exceeded the allowed limit."},
        MessageCase{"MissingElement", [] { return std::make_unique<MissingElementError>("name"); },
                    "MissingElementError", "The required element name is missing."},
        MessageCase{"Move", [] { return std::make_unique<MoveError>("/tmp/x"); }, "MoveError",
                    "Could not move the object to /tmp/x."},
        MessageCase{"Network", [] { return std::make_unique<NetworkError>("r1"); }, "NetworkError",
                    "The operation could not be completed due to a network error."},
        MessageCase{"NoProject", [] { return std::make_unique<NoProjectOpenedError>(); }, "NoProjectOpenedError",
                    "The operation requires an opened project."},
        MessageCase{"NotAllowed", [] { return std::make_unique<NotAllowedError>(); }, "NotAllowedError",
                    "The operation may not be executed on the requested object."},
        MessageCase{"OutOfMemory", [] { return std::make_unique<OutOfMemoryError>(); }, "OutOfMemoryError",
                    "The operation could not be completed due to insufficient memory."},
        MessageCase{"Read", [] { return std::make_unique<ReadError>("/data/a.txt"); }, "ReadError",
                    "Failed to read from /data/a.txt"},
        MessageCase{"Unexpected", [] { return std::make_unique<UnexpectedError>("U-1"); }, "UnexpectedError",
                    std::string("An unexpected error occurred. Please contact the software support at ") +
                        UnexpectedError::SUPPORT_CONTACT + " together with the error id U-1."},
        MessageCase{"UnknownResource", [] { return std::make_unique<UnknownResourceError>("res"); },
                    "UnknownResourceError", "Unknown resource: res."},
        MessageCase{"Unsupported", [] { return std::make_unique<UnsupportedError>("gpu"); }, "UnsupportedError",
                    "The hardware/software configuration does not support the operation."},
        MessageCase{"UnsupportedPlain", [] { return std::make_unique<UnsupportedError>(); }, "UnsupportedError",
                    "The hardware/software configuration does not support the operation."},
        MessageCase{"Validation", [] { return std::make_unique<ValidationError>(std::vector<std::string>{"a"}); },
                    "ValidationError", "Could not validate the request input data."},
        MessageCase{"Warning", [] { return std::make_unique<Warning>("W1", "Careful."); }, "Warning", "Careful."},
        MessageCase{"WindowsSystem", [] { return std::make_unique<WindowsSystemError>(ENOENT); },
                    "WindowsSystemError", std::strerror(ENOENT)},
        MessageCase{"Write", [] { return std::make_unique<WriteError>("/data/b.txt"); }, "WriteError",
                    "Failed to write to /data/b.txt."}),
    [](const ::testing::TestParamInfo<MessageCase>& info) { return std::string(info.param.name); });

// The names are spelled out as literals because they are part of the JSON form: renaming a class
// constant would make JSON written earlier unreadable. EXPECT_STREQ compares characters, where
// EXPECT_EQ on two char pointers would compare addresses.
TEST(ErrorJson, TypeNamesAreClassNames) {
    EXPECT_STREQ(CancellationError::TYPE_NAME, "CancellationError");
    EXPECT_STREQ(WindowsSystemError::TYPE_NAME, "WindowsSystemError");
    EXPECT_STREQ(Warning::TYPE_NAME, "Warning");
    EXPECT_EQ(BaseError::ATTR_TYPE, "Type");
    EXPECT_EQ(BaseError::ATTR_MESSAGE, "Message");
    EXPECT_EQ(BaseError::ATTR_CAUSE, "Cause");
}

TEST(ErrorJson, OptionalKeysAreWrittenOnlyWhenSet) {
    // An empty message writes no "Message".
    EXPECT_EQ(Warning("W9", "").toJson(), parse(R"({"Type": "Warning", "warningId": "W9"})"));

    // The first info string is empty and its key is left out, while the second keeps its own key
    // "Info2" and does not move up. The full key list also shows that no "Cause" is written for an
    // error without one.
    const Json::Value legacy = LegacyError(7, "", "second").toJson();
    EXPECT_EQ(keys(legacy), (std::vector<std::string>{"ErrorCode", "Info2", "Message", "Type"}));
    EXPECT_EQ(legacy["ErrorCode"], Json::Value(7));
    EXPECT_EQ(legacy["Message"], Json::Value("Legacy Error 7."));

    // An empty list of details counts as not set; a filled one becomes an array in the same order.
    EXPECT_FALSE(ValidationError({}).toJson().isMember("Details"));
    EXPECT_EQ(ValidationError({"first", "second"}).toJson()["Details"], parse(R"(["first", "second"])"));

    EXPECT_FALSE(LimitExceededError().toJson().isMember("Element"));
    EXPECT_EQ(LimitExceededError("n").toJson()["Element"], Json::Value("n"));
    // An empty string counts as not set here, just as an omitted argument does for
    // LimitExceededError above.
    EXPECT_FALSE(MoveError("").toJson().isMember("ResourceName"));
    EXPECT_EQ(MoveError("t").toJson()["ResourceName"], Json::Value("t"));
    EXPECT_FALSE(NetworkError("").toJson().isMember("Route"));
    EXPECT_FALSE(UnsupportedError().toJson().isMember("ElementName"));
    // A missing key would read as null, which jsoncpp does not treat as equal to an empty string,
    // so this comparison tells "written but empty" from "not written".
    EXPECT_EQ(UnknownResourceError("").toJson()["Resource"], Json::Value(""));  // always written
    EXPECT_EQ(UnexpectedError("").toJson()["Uuid"], Json::Value(""));          // always written
    // The element of an InvalidValueError is not part of its JSON form.
    EXPECT_EQ(keys(InvalidValueError("x").toJson()), (std::vector<std::string>{"Message", "Type"}));
}

// The custom error writes its parts under separate keys as well as in the message, so a reader
// need not take the message text apart.
TEST(ErrorJson, CustomAndSystemErrorKeys) {
    const Json::Value custom = CustomError(-3, "ID", "text").toJson();
    EXPECT_EQ(custom["Type"], Json::Value("CustomError"));
    // The code keeps its sign in JSON, as a number and not as text.
    EXPECT_EQ(custom["CustomErrorCode"], Json::Value(-3));
    EXPECT_EQ(custom["CustomIdentifier"], Json::Value("ID"));
    EXPECT_EQ(custom["CustomMessage"], Json::Value("text"));
    EXPECT_EQ(custom["Message"], Json::Value("Custom Error ID--3: text"));

    const Json::Value system = WindowsSystemError(EACCES).toJson();
    // jsoncpp also compares the stored number type, so a signed value and an unsigned one with the
    // same number are unequal. The code is therefore read with asUInt instead of being compared
    // with a Json::Value made from the signed EACCES.
    EXPECT_TRUE(system["LastError"].isUInt());
    EXPECT_EQ(system["LastError"].asUInt(), static_cast<unsigned>(EACCES));
    EXPECT_EQ(system["Message"], Json::Value(std::strerror(EACCES)));
}

TEST(ErrorJson, SystemErrorTakesTheThreadsErrnoAndLeavesIt) {
    // errno belongs to the thread and many library calls may change it, so it is set directly
    // before the constructor that reads it.
    errno = ENOENT;
    const WindowsSystemError error;
    // This check has to come first: the later ones call strerror and allocate strings, which may
    // themselves change errno.
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(error.getCode(), static_cast<std::uint32_t>(ENOENT));
    EXPECT_EQ(error.getMessage(), std::strerror(ENOENT));

    // Codes the system does not know still get a text; the wire code is 32 bits wide.
    EXPECT_FALSE(WindowsSystemError(987654).getMessage().empty());
    // The value is 2^32 + 5; the upper bits are dropped and the low 32 bits leave 5.
    EXPECT_EQ(WindowsSystemError(0x1'0000'0005UL).getCode(), 5u);
}

// The function takes the cause as a parameter so that one row can be built twice, once with a
// cause and once without.
struct RoundTripCase {
    const char* name;
    // Takes ownership of the cause, and null stands for no cause.
    std::function<std::unique_ptr<IError>(std::unique_ptr<const IError>)> make;
    // Tells whether IErrorFactory rebuilds the class itself. With false the factory is expected to
    // return an UnexpectedError in its place. A class that gains or loses its entry in the factory
    // needs this flag changed too.
    bool registered;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class ErrorRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// Every class, with and without a cause, comes back from its JSON form with
// the same type, message and details (the JSON forms are equal).
TEST_P(ErrorRoundTrip, ClassFromJsonAndFactoryRebuildTheError) {
    // The outer loop runs the same row twice, and SCOPED_TRACE adds to a failure message which of
    // the two passes it came from.
    const RoundTripCase& c = GetParam();
    for (const bool withCause : {false, true}) {
        SCOPED_TRACE(withCause ? "with cause" : "without cause");
        // A new cause is made for the pass, because the constructor takes it over and leaves
        // nothing to reuse.
        const std::unique_ptr<IError> made = c.make(withCause ? cancel() : nullptr);
        // Points into the object owned by made, so it stays valid until the end of this pass.
        const BaseError* original = &asBase(*made);
        const Json::Value json = original->toJson();
        EXPECT_EQ(json.isMember("Cause"), withCause);

        const std::unique_ptr<IError> viaFactory = IErrorFactory::fromJson(json);
        // ASSERT leaves the test body on failure, which matters because the following lines
        // dereference the pointer.
        ASSERT_NE(viaFactory, nullptr);
        if (c.registered) {
            EXPECT_EQ(asBase(*viaFactory).getType(), original->getType());
            EXPECT_EQ(asBase(*viaFactory).getMessage(), original->getMessage());
            // Comparing the JSON forms covers the details that have no check of their own here,
            // and the nested cause with them.
            EXPECT_EQ(viaFactory->toJson(), json);
            if (withCause) {
                ASSERT_NE(asBase(*viaFactory).getCause(), nullptr);
                // The cause has to come back as its own class; an UnexpectedError in its place
                // would also be non-null and pass the check before.
                EXPECT_NE(dynamic_cast<const CancellationError*>(asBase(*viaFactory).getCause()), nullptr);
            }
        } else {
            // The original type and details are not kept in this case. Even the UnexpectedError
            // row, built with the id "u", comes back with UNKNOWN_TYPE_ID, because its type name
            // is not registered either.
            const auto* unexpected = dynamic_cast<const UnexpectedError*>(viaFactory.get());
            ASSERT_NE(unexpected, nullptr);
            EXPECT_EQ(unexpected->getUuid(), IErrorFactory::UNKNOWN_TYPE_ID);
        }
    }
}

// The generic lambdas receive the cause as auto and move it into the constructor's last parameter;
// without the move they would not compile. LegacyNoInfo uses code 0 and two empty strings, so it
// checks that keys left out of the JSON are read back as empty and that a zero code is not taken
// for a missing one.
INSTANTIATE_TEST_SUITE_P(
    AllClasses, ErrorRoundTrip,
    ::testing::Values(
        RoundTripCase{"Cancellation", [](auto c) { return std::make_unique<CancellationError>(std::move(c)); }, true},
        RoundTripCase{"Custom", [](auto c) { return std::make_unique<CustomError>(-42, "ID", "msg", std::move(c)); },
                      true},
        RoundTripCase{"DuplicateId",
                      [](auto c) { return std::make_unique<DuplicateIdentifierError>("id", std::move(c)); }, true},
        RoundTripCase{"InvalidElement",
                      [](auto c) { return std::make_unique<InvalidElementError>("e", std::move(c)); }, false},
        RoundTripCase{"InvalidValue", [](auto c) { return std::make_unique<InvalidValueError>("v", std::move(c)); },
                      true},
        RoundTripCase{"Legacy", [](auto c) { return std::make_unique<LegacyError>(9, "i1", "i2", std::move(c)); },
                      true},
        RoundTripCase{"LegacyNoInfo", [](auto c) { return std::make_unique<LegacyError>(0, "", "", std::move(c)); },
                      true},
        RoundTripCase{"LimitExceeded",
                      [](auto c) { return std::make_unique<LimitExceededError>("l", std::move(c)); }, false},
        RoundTripCase{"MissingElement",
                      [](auto c) { return std::make_unique<MissingElementError>("m", std::move(c)); }, true},
        RoundTripCase{"Move", [](auto c) { return std::make_unique<MoveError>("dst", std::move(c)); }, true},
        RoundTripCase{"Network", [](auto c) { return std::make_unique<NetworkError>("route", std::move(c)); }, true},
        RoundTripCase{"NoProject", [](auto c) { return std::make_unique<NoProjectOpenedError>(std::move(c)); }, true},
        RoundTripCase{"NotAllowed", [](auto c) { return std::make_unique<NotAllowedError>(std::move(c)); }, true},
        RoundTripCase{"OutOfMemory", [](auto c) { return std::make_unique<OutOfMemoryError>(std::move(c)); }, true},
        RoundTripCase{"Read", [](auto c) { return std::make_unique<ReadError>("/p", std::move(c)); }, true},
        RoundTripCase{"Unexpected", [](auto c) { return std::make_unique<UnexpectedError>("u", std::move(c)); },
                      false},
        RoundTripCase{"UnknownResource",
                      [](auto c) { return std::make_unique<UnknownResourceError>("r", std::move(c)); }, true},
        RoundTripCase{"Unsupported", [](auto c) { return std::make_unique<UnsupportedError>("x", std::move(c)); },
                      true},
        RoundTripCase{"Validation",
                      [](auto c) {
                          // The vector type is written out because make_unique cannot deduce an
                          // argument from a bare braced list.
                          return std::make_unique<ValidationError>(std::vector<std::string>{"d1", "d2"},
                                                                   std::move(c));
                      },
                      true},
        RoundTripCase{"Warning", [](auto c) { return std::make_unique<Warning>("W", "text", std::move(c)); }, true},
        RoundTripCase{"WindowsSystem",
                      [](auto c) { return std::make_unique<WindowsSystemError>(EPERM, std::move(c)); }, true},
        RoundTripCase{"Write", [](auto c) { return std::make_unique<WriteError>("/q", std::move(c)); }, true}),
    [](const ::testing::TestParamInfo<RoundTripCase>& info) { return std::string(info.param.name); });

// These classes come back from the factory as UnexpectedError, so their own fromJson is the way to
// get the real class and its details.
TEST(ErrorJson, UnregisteredClassesRoundTripThroughTheirOwnFromJson) {
    // The cause is of a registered class, so it is rebuilt as CancellationError although the outer
    // class is unknown to the factory.
    const auto invalid = InvalidElementError::fromJson(InvalidElementError("e", cancel()).toJson());
    ASSERT_NE(invalid, nullptr);
    EXPECT_EQ(invalid->getMessage(), "The element e is unknown.");
    EXPECT_NE(dynamic_cast<const CancellationError*>(invalid->getCause()), nullptr);

    const auto limit = LimitExceededError::fromJson(LimitExceededError("l").toJson());
    ASSERT_NE(limit, nullptr);
    EXPECT_EQ(limit->getElement(), "l");
    EXPECT_EQ(limit->getMessage(), "The element l exceeded the allowed limit.");
    // Without an element the JSON has no "Element" key, and the rebuilt error must keep the
    // general wording instead of naming an empty element.
    const auto limitPlain = LimitExceededError::fromJson(LimitExceededError().toJson());
    ASSERT_NE(limitPlain, nullptr);
    EXPECT_EQ(limitPlain->getMessage(), "An element exceeded the allowed limit.");

    // The id survives here, unlike on the way through the factory, where it is replaced by
    // UNKNOWN_TYPE_ID.
    const auto unexpected = UnexpectedError::fromJson(UnexpectedError("id-1").toJson());
    ASSERT_NE(unexpected, nullptr);
    EXPECT_EQ(unexpected->getUuid(), "id-1");
}

// The JSON carries the finished message. If fromJson passed that text to the constructor that
// expects a path, the result would read "Failed to read from Failed to read from /a/b".
TEST(ErrorJson, RebuiltMessagesAreNotWrappedAgain) {
    const auto read = ReadError::fromJson(ReadError("/a/b").toJson());
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->getMessage(), "Failed to read from /a/b");
    const auto write = WriteError::fromJson(WriteError("/c").toJson());
    ASSERT_NE(write, nullptr);
    EXPECT_EQ(write->getMessage(), "Failed to write to /c.");
    // The element of an InvalidValueError does not travel.
    const auto value = InvalidValueError::fromJson(InvalidValueError("x").toJson());
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->getElement(), "");
    // The element's name survives inside the message text alone, since the message is stored as
    // written while the element has no key.
    EXPECT_EQ(value->getMessage(), "The element x contains an invalid value.");
}

// Unlike the other classes checked here, this one does not take the message from the JSON: the
// code is what counts, and its text is looked up again.
TEST(ErrorJson, SystemErrorTakesItsTextAfreshForTheCode) {
    Json::Value json = WindowsSystemError(ENOENT).toJson();
    // A text that strerror would not return makes it visible if fromJson used the stored message.
    json["Message"] = "some text from another machine";
    const auto rebuilt = WindowsSystemError::fromJson(json);
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_EQ(rebuilt->getCode(), static_cast<std::uint32_t>(ENOENT));
    EXPECT_EQ(rebuilt->getMessage(), std::strerror(ENOENT));
}

// A class's fromJson answers a foreign type or a malformed value with a null pointer, not with an
// exception, so callers have to test the result.
TEST(ErrorJson, ClassFromJsonOfOtherInputIsEmpty) {
    const Json::Value read = ReadError("/p").toJson();
    EXPECT_EQ(WriteError::fromJson(read), nullptr);
    EXPECT_EQ(CancellationError::fromJson(read), nullptr);
    EXPECT_EQ(CustomError::fromJson(LegacyError(1, "", "").toJson()), nullptr);
    // Values without a "Type" string, including ones jsoncpp cannot look into;
    // a boolean "Type" reads as the name "true" or "false".
    for (const Json::Value& other :
         {Json::Value(), Json::Value(Json::objectValue), parse(R"([{"Type": "ReadError"}])"), Json::Value("ReadError"),
          Json::Value(3), Json::Value(true), parse(R"({"Type": true})"), parse(R"({"Type": null})")}) {
        // jsoncpp throws when a member is looked up by name in an array, string, number or
        // boolean, so fromJson has to check the kind of value first. The inner check runs inside
        // EXPECT_NO_THROW, which reports an exception as a failure of this value and lets the loop
        // go on.
        EXPECT_NO_THROW(EXPECT_EQ(ReadError::fromJson(other), nullptr));
    }
}

TEST(ErrorJson, ChainOfThreeConvertsToNestedObjectsAndBack) {
    // The chain is written from the outside in: ReadError owns NetworkError, which owns
    // CancellationError.
    const ReadError head("/file", std::make_unique<NetworkError>("r", std::make_unique<CancellationError>()));
    const Json::Value json = head.toJson();
    EXPECT_EQ(json["Type"], Json::Value("ReadError"));
    EXPECT_EQ(json["Cause"]["Type"], Json::Value("NetworkError"));
    EXPECT_EQ(json["Cause"]["Cause"]["Type"], Json::Value("CancellationError"));
    // The innermost error ends the nesting by having no "Cause" key at all, not a null one.
    EXPECT_FALSE(json["Cause"]["Cause"].isMember("Cause"));

    const std::unique_ptr<IError> rebuilt = IErrorFactory::fromJson(json);
    ASSERT_NE(rebuilt, nullptr);
    // The pointers from here on borrow from rebuilt, which owns the whole chain.
    const auto* read = dynamic_cast<const ReadError*>(rebuilt.get());
    ASSERT_NE(read, nullptr);
    const auto* network = dynamic_cast<const NetworkError*>(read->getCause());
    ASSERT_NE(network, nullptr);
    EXPECT_EQ(network->getRoute(), "r");
    ASSERT_NE(dynamic_cast<const CancellationError*>(network->getCause()), nullptr);
    EXPECT_EQ(asBase(*network->getCause()).getCause(), nullptr);
}

// The fallback to UnexpectedError also applies below the top level: the outer ReadError is still
// rebuilt, and its unknown cause is replaced rather than dropped.
TEST(ErrorJson, CauseOfAnUnregisteredClassComesBackAsUnexpectedError) {
    const ReadError head("/f", std::make_unique<LimitExceededError>("n"));
    const std::unique_ptr<IError> rebuilt = IErrorFactory::fromJson(head.toJson());
    ASSERT_NE(rebuilt, nullptr);
    const auto* cause = dynamic_cast<const UnexpectedError*>(asBase(*rebuilt).getCause());
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->getUuid(), IErrorFactory::UNKNOWN_TYPE_ID);
}

namespace {

// A chain of n ReadErrors built front to back without recursion.
std::unique_ptr<const IError> longChain(std::size_t n) {
    // Starts as null, so the first error made has no cause and ends up innermost. Later passes
    // wrap what exists so far, and the last one made is the head. For n = 0 the result is null.
    std::unique_ptr<const IError> chain;
    for (std::size_t i = 0; i < n; ++i)
        chain = std::make_unique<ReadError>("/p", std::move(chain));
    return chain;
}

// Counts the "Cause" steps below the top object, so a chain of three errors has depth 2. It walks
// with a pointer instead of calling itself, and checks isObject first because isMember throws on
// other kinds of value.
std::size_t jsonDepth(const Json::Value& json) {
    std::size_t depth = 0;
    for (const Json::Value* level = &json; level->isObject() && level->isMember("Cause"); level = &(*level)["Cause"])
        ++depth;
    return depth;
}

}  // namespace

TEST(ErrorJson, LongChainsAreFreedAndWrittenWithoutDeepRecursion) {
    // Freeing a chain link by link would recurse once per link; on this
    // small stack that crashes long before 100000 links.
    testsupport::runOnSmallStack(512 * 1024, [] {
        std::unique_ptr<const IError> chain = longChain(100000);
        // Writing must not recurse once per link either. The cap also limits how deeply the
        // Json::Value is nested, which matters because jsoncpp destroys nested values recursively.
        const Json::Value json = chain->toJson();
        EXPECT_EQ(jsonDepth(json), kMaxCauseDepth);  // the written form is cut at the cap
        // Frees the chain inside the lambda, so that the release too runs on the small stack.
        chain.reset();
    });
}

TEST(ErrorJson, ChainsUpToTheCapRoundTripWhole) {
    // The cap counts causes, not errors, so one more error than the cap is the longest chain
    // written in full. With a cap of 3, for example, that would be a head and three causes.
    const std::unique_ptr<const IError> chain = longChain(kMaxCauseDepth + 1);
    const Json::Value json = chain->toJson();
    EXPECT_EQ(jsonDepth(json), kMaxCauseDepth);
    const std::unique_ptr<IError> rebuilt = IErrorFactory::fromJson(json);
    ASSERT_NE(rebuilt, nullptr);
    // Equal JSON at full depth shows that reading stops no earlier than writing does; a lower
    // limit in the factory would shorten the rebuilt chain.
    EXPECT_EQ(rebuilt->toJson(), json);
}
