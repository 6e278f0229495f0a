/*
 * Checks the control message list by registering small callbacks that log a letter, can change the
 * list in mid-broadcast and answer with a value set by the test. File-level variables steer the
 * callbacks, because a plain function pointer carries no state of its own. Tests set them,
 * broadcast, then compare the counts and the order of the letters. The library's list belongs to
 * the process, so the fixture clears both the variables and leftover registrations between tests.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavictrl.h"

// Declared by hand, as it has no header; extern "C" is needed for the linker to find the function
// compiled as C.
extern "C" int tavictrlTestFromC(void);

namespace {

// Call log of the test callbacks: one letter per call.
std::string calls;
int answerA = 1;
int answerB = 1;
int answerC = 1;
unsigned lastMessage = 0;
unsigned long long lastParameter = 0;

// What the callbacks do besides answering, set per test.
ControlMessageCallback unregisterFromA = nullptr;
ControlMessageCallback unregisterFromB = nullptr;
ControlMessageCallback registerFromB = nullptr;
bool nestedBroadcastFromB = false;
int nestedResult = -1;

int callbackA(unsigned message, unsigned long long parameter) {
    calls += 'A';
    lastMessage = message;
    lastParameter = parameter;
    // Runs at every call while the pointer is set, not just once. Repeats are harmless, since
    // unregistering something absent only returns 0.
    if (unregisterFromA)
        tavictrlUnregisterCallback(unregisterFromA);
    return answerA;
}

// The order matters to the tests: B removes first, then registers, then broadcasts again, so a
// nested broadcast already sees the changed list.
int callbackB(unsigned, unsigned long long) {
    calls += 'B';
    if (unregisterFromB)
        tavictrlUnregisterCallback(unregisterFromB);
    if (registerFromB)
        tavictrlRegisterCallback(registerFromB);
    if (nestedBroadcastFromB) {
        // Cleared before the inner broadcast, which calls B again; otherwise B would recurse
        // without end.
        nestedBroadcastFromB = false;
        nestedResult = tavictrlBroadcastCall(1, 0, nullptr, nullptr, nullptr);
    }
    return answerB;
}

int callbackC(unsigned, unsigned long long) {
    calls += 'C';
    return answerC;
}

// The 99s are a value no test expects, so a count the library failed to write shows up as a
// mismatch rather than passing for 0.
struct Counts {
    int handled = 99;
    int notHandled = 99;
    int failed = 99;
    int result = 99;
    bool operator==(const Counts& o) const {
        return handled == o.handled && notHandled == o.notHandled && failed == o.failed && result == o.result;
    }
};

// GoogleTest picks this up to print both sides when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Counts& c) {
    return os << "{" << c.handled << ", " << c.notHandled << ", " << c.failed << " -> " << c.result << "}";
}

Counts broadcast(unsigned message = 1, unsigned long long parameter = 0) {
    Counts c;
    c.result = tavictrlBroadcastCall(message, parameter, &c.handled, &c.notHandled, &c.failed);
    return c;
}

Counts counts(int handled, int notHandled, int failed, int result) {
    Counts c;
    c.handled = handled;
    c.notHandled = notHandled;
    c.failed = failed;
    c.result = result;
    return c;
}

class ControlMessages : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    // Each unregister call removes one registration, so it is repeated until it returns 0; a
    // callback registered twice, or 10000 times, would otherwise leak into the next test.
    void TearDown() override {
        reset();
        for (ControlMessageCallback cb : {callbackA, callbackB, callbackC})
            while (tavictrlUnregisterCallback(cb)) {
            }
    }
    // lastMessage and lastParameter are left alone, so a test must broadcast to A before reading
    // them.
    static void reset() {
        calls.clear();
        answerA = answerB = answerC = 1;
        unregisterFromA = unregisterFromB = registerFromB = nullptr;
        nestedBroadcastFromB = false;
        nestedResult = -1;
    }
};

}  // namespace

TEST_F(ControlMessages, VersionIsWrittenThroughNonNullPointers) {
    // The start values differ from the expected 1, 0 and 1, so an unwritten number is noticed.
    int major = 0, minor = 9, patch = 0;
    tavictrlGetVersion(&major, &minor, &patch);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 0);
    EXPECT_EQ(patch, 1);
    tavictrlGetVersion(nullptr, nullptr, nullptr);
    patch = 5;
    tavictrlGetVersion(&major, nullptr, nullptr);
    EXPECT_EQ(patch, 5);
}

TEST_F(ControlMessages, EmptyListCallsNothingAndReportsZeros) {
    // With nothing called nothing failed, yet the result is 0, because success needs at least one
    // callback that handled the message.
    EXPECT_EQ(broadcast(), counts(0, 0, 0, 0));
    EXPECT_EQ(tavictrlBroadcastCall(1, 2, nullptr, nullptr, nullptr), 0);
}

TEST_F(ControlMessages, AnswersAreCounted) {
    struct Case {
        int answer;
        Counts expected;
    };
    ASSERT_EQ(tavictrlRegisterCallback(callbackA), 1);
    // Only the exact values 1 and -1 have a meaning of their own; 2 and -2 count as not handled,
    // so a test for positive or negative would fail here.
    for (const Case& c : {Case{1, counts(1, 0, 0, 1)}, Case{0, counts(0, 1, 0, 0)}, Case{2, counts(0, 1, 0, 0)},
                          Case{-1, counts(0, 0, 1, 0)}, Case{-2, counts(0, 1, 0, 0)}}) {
        answerA = c.answer;
        EXPECT_EQ(broadcast(), c.expected) << "answer " << c.answer;
    }
}

TEST_F(ControlMessages, MixedAnswersFailTheBroadcast) {
    tavictrlRegisterCallback(callbackA);
    tavictrlRegisterCallback(callbackB);
    answerA = 1;
    answerB = -1;
    // One handled answer does not outweigh a failure or, below, a refusal: the result is 1 only
    // when all who were called handled the message.
    EXPECT_EQ(broadcast(), counts(1, 0, 1, 0));
    answerB = 0;
    EXPECT_EQ(broadcast(), counts(1, 1, 0, 0));
    answerB = 1;
    EXPECT_EQ(broadcast(), counts(2, 0, 0, 1));
}

TEST_F(ControlMessages, MessageAndParameterReachTheCallbacks) {
    tavictrlRegisterCallback(callbackA);
    // All bits set in both values, so narrowing the 64-bit parameter on its way would be seen.
    broadcast(0xFFFFFFFFu, 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(lastMessage, 0xFFFFFFFFu);
    EXPECT_EQ(lastParameter, 0xFFFFFFFFFFFFFFFFull);
    int handled = 0;
    EXPECT_EQ(tavictrlBroadcastCall(3, 4, &handled, nullptr, nullptr), 1);  // null counters are accepted
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(lastMessage, 3u);
    EXPECT_EQ(lastParameter, 4ull);
}

TEST_F(ControlMessages, NewestRegistrationIsCalledFirst) {
    tavictrlRegisterCallback(callbackA);
    tavictrlRegisterCallback(callbackB);
    tavictrlRegisterCallback(callbackC);
    broadcast();
    EXPECT_EQ(calls, "CBA");
}

TEST_F(ControlMessages, RegistrationsAreCountedSeparately) {
    tavictrlRegisterCallback(callbackA);
    tavictrlRegisterCallback(callbackB);
    tavictrlRegisterCallback(callbackA);
    EXPECT_EQ(broadcast(), counts(3, 0, 0, 1));
    // The newer A, then B, then the older A. After one removal "BA" must follow; had the older A
    // gone instead, it would be "AB".
    EXPECT_EQ(calls, "ABA");
    // The most recent registration goes; the older one stays.
    EXPECT_EQ(tavictrlUnregisterCallback(callbackA), 1);
    calls.clear();
    broadcast();
    EXPECT_EQ(calls, "BA");
    EXPECT_EQ(tavictrlUnregisterCallback(callbackA), 1);
    EXPECT_EQ(tavictrlUnregisterCallback(callbackA), 0);
}

TEST_F(ControlMessages, NullAndUnknownCallbacksAreRefused) {
    EXPECT_EQ(tavictrlRegisterCallback(nullptr), 0);
    EXPECT_EQ(tavictrlUnregisterCallback(nullptr), 0);
    EXPECT_EQ(tavictrlUnregisterCallback(callbackC), 0);
    tavictrlRegisterCallback(callbackA);
    EXPECT_EQ(tavictrlUnregisterCallback(callbackC), 0);
    EXPECT_EQ(broadcast(), counts(1, 0, 0, 1));
}

TEST_F(ControlMessages, CallbackMayUnregisterItself) {
    tavictrlRegisterCallback(callbackA);
    tavictrlRegisterCallback(callbackB);
    tavictrlRegisterCallback(callbackC);
    unregisterFromB = callbackB;  // called C, B, A: B removes itself mid-walk
    // B still counts, as its answer is taken after it has left. Its node is only cleared while the
    // walk stands on it, so the walk can go on to A.
    EXPECT_EQ(broadcast(), counts(3, 0, 0, 1));
    EXPECT_EQ(calls, "CBA");
    calls.clear();
    unregisterFromB = nullptr;
    EXPECT_EQ(broadcast(), counts(2, 0, 0, 1));
    EXPECT_EQ(calls, "CA");
}

TEST_F(ControlMessages, CallbackMayUnregisterOthersBeforeAndAfterIt) {
    tavictrlRegisterCallback(callbackA);
    tavictrlRegisterCallback(callbackB);
    tavictrlRegisterCallback(callbackC);
    // B removes its successor A, which is then not called.
    unregisterFromB = callbackA;
    // A is cleared before the walk reaches it, so only C and B answer.
    EXPECT_EQ(broadcast(), counts(2, 0, 0, 1));
    EXPECT_EQ(calls, "CB");
    // B removes its predecessor C, which was called already.
    calls.clear();
    unregisterFromB = callbackC;
    // C had answered before B removed it, so the count is again 2; the broadcast after that finds
    // B alone.
    EXPECT_EQ(broadcast(), counts(2, 0, 0, 1));
    EXPECT_EQ(calls, "CB");
    calls.clear();
    unregisterFromB = nullptr;
    EXPECT_EQ(broadcast(), counts(1, 0, 0, 1));
    EXPECT_EQ(calls, "B");
}

TEST_F(ControlMessages, LastCallbackMayEmptyTheList) {
    tavictrlRegisterCallback(callbackA);
    // The only node goes while the walk is on it, leaving the list empty once the broadcast ends.
    unregisterFromA = callbackA;
    EXPECT_EQ(broadcast(), counts(1, 0, 0, 1));
    unregisterFromA = nullptr;
    EXPECT_EQ(broadcast(), counts(0, 0, 0, 0));
    EXPECT_EQ(calls, "A");
}

TEST_F(ControlMessages, RegistrationDuringBroadcastStartsWithTheNextOne) {
    tavictrlRegisterCallback(callbackA);
    tavictrlRegisterCallback(callbackB);
    registerFromB = callbackC;
    unregisterFromB = callbackB;  // and B leaves, so the list turns over
    // C is put at the head, behind the walk, so it waits for the next broadcast. B is cleared and
    // then freed, which leaves C and A.
    EXPECT_EQ(broadcast(), counts(2, 0, 0, 1));
    EXPECT_EQ(calls, "BA");
    calls.clear();
    registerFromB = unregisterFromB = nullptr;
    broadcast();
    EXPECT_EQ(calls, "CA");
}

TEST_F(ControlMessages, NestedBroadcastWithRemovalsIsSafe) {
    tavictrlRegisterCallback(callbackA);
    tavictrlRegisterCallback(callbackB);
    tavictrlRegisterCallback(callbackC);
    // B broadcasts again; during the inner broadcast B removes A (once per call of B).
    nestedBroadcastFromB = true;
    unregisterFromB = callbackA;
    // B's first call clears A before it starts the inner broadcast. When that one ends the outer
    // is still running, so A's node is kept until the outer walk has passed over it; freeing it
    // earlier would break the step from B to A.
    EXPECT_EQ(broadcast(), counts(2, 0, 0, 1));
    // Outer: C, B -> inner: C, B (A already cleared) -> outer continues past A.
    EXPECT_EQ(calls, "CBCB");
    EXPECT_EQ(nestedResult, 1);
    calls.clear();
    unregisterFromB = nullptr;
    broadcast();
    EXPECT_EQ(calls, "CB");
}

TEST_F(ControlMessages, UnregisterDuringBroadcastTakesTheNewestLiveRegistration) {
    tavictrlRegisterCallback(callbackA);
    tavictrlRegisterCallback(callbackA);
    tavictrlRegisterCallback(callbackB);
    // B removes one registration of A, then the other at its next call.
    unregisterFromB = callbackA;
    tavictrlRegisterCallback(callbackB);
    // The list is B, B, A, A. The first B clears the newer A; the second search skips that cleared
    // node and takes the older one. Neither A is called, and none is left to remove afterwards.
    EXPECT_EQ(broadcast(), counts(2, 0, 0, 1));
    EXPECT_EQ(calls, "BB");
    EXPECT_EQ(tavictrlUnregisterCallback(callbackA), 0);
}

TEST_F(ControlMessages, ManyRegistrations) {
    // ASSERT stops at the first refused registration, so the count below is compared only when all
    // 10000 are in the list.
    for (int i = 0; i < 10000; ++i)
        ASSERT_EQ(tavictrlRegisterCallback(callbackC), 1);
    EXPECT_EQ(broadcast(), counts(10000, 0, 0, 1));
}

TEST_F(ControlMessages, UsableFromPlainC) { EXPECT_EQ(tavictrlTestFromC(), 1); }
