/*
 * Checks the type-keyed service registry and the name demangling behind it. The registry is static
 * state shared by the tests in this process, so each test that registers services also removes
 * them before it ends. Two empty-bodied or one-field service types serve as distinct keys, and the
 * id tells apart instances of the same type.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "kz/service_locator.h"

namespace {

class ClockService : public kz::IService {
public:
    explicit ClockService(int id) : id(id) {}
    int id;
};

class OtherService : public kz::IService {};

}  // namespace

TEST(ServiceLocator, DemangleGivesPlainClassNames) {
    using kz::ServiceLocator::demangle;
    EXPECT_EQ(demangle(typeid(kz::IService).name()), "kz::IService");
    EXPECT_EQ(demangle(typeid(long long).name()), "long long");
    EXPECT_EQ(kz::ServiceLocator::serviceName<ClockService>(), "(anonymous namespace)::ClockService");
    // Names as another compiler's type_info writes them.
    EXPECT_EQ(demangle("class kz::IService"), "kz::IService");
    EXPECT_EQ(demangle("struct Point"), "Point");
    // The prefix includes its trailing space, so only this form is stripped to nothing; a bare
    // "class" below comes back unchanged.
    EXPECT_EQ(demangle("class "), "");
    // Short or unknown names never throw and come back as they are.
    for (const std::string name : {"", "abc", "12", "class"}) {
        std::string plain;
        EXPECT_NO_THROW(plain = demangle(name)) << name;
        EXPECT_EQ(plain, name);
    }
}

TEST(ServiceLocator, RegistersLooksUpAndReplacesByType) {
    // Holds only if no earlier test left a ClockService registered.
    EXPECT_EQ(kz::ServiceLocator::getService<ClockService>(), nullptr);
    kz::ServiceLocator::registerService(std::make_shared<ClockService>(1));
    kz::ServiceLocator::registerService(std::make_shared<OtherService>());
    ASSERT_NE(kz::ServiceLocator::getService<ClockService>(), nullptr);
    EXPECT_EQ(kz::ServiceLocator::getService<ClockService>()->id, 1);

    kz::ServiceLocator::registerService(std::make_shared<ClockService>(2));
    EXPECT_EQ(kz::ServiceLocator::getService<ClockService>()->id, 2);
    {
        std::lock_guard<std::mutex> lock(kz::ServiceLocator::mutex);
        // Three registrations but two entries, because id 2 replaced id 1 under the same type.
        EXPECT_EQ(kz::ServiceLocator::services.size(), 2u);
    }
    EXPECT_TRUE(kz::ServiceLocator::unregisterService<ClockService>());
    EXPECT_FALSE(kz::ServiceLocator::unregisterService<ClockService>());
    EXPECT_TRUE(kz::ServiceLocator::unregisterService<OtherService>());
}

TEST(ServiceLocator, ConcurrentAccessIsGuarded) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 1000; ++i) {
                kz::ServiceLocator::registerService(std::make_shared<ClockService>(t));
                const auto service = kz::ServiceLocator::getService<ClockService>();
                // A failed ASSERT returns from the lambda only, ending this thread's loop while
                // the others run on.
                ASSERT_NE(service, nullptr);
                // Another thread may have replaced the entry since, so any id from 0 to 3 is
                // valid, not just t.
                EXPECT_GE(service->id, 0);
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_TRUE(kz::ServiceLocator::unregisterService<ClockService>());
}
