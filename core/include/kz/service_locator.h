#pragma once

// One process-wide registry of services keyed by their type, shared by every
// module that links Core. The register and lookup helpers below are
// templates compiled into the callers; the library holds the shared state.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <typeindex>
#include <typeinfo>

#include "kz/core_export.h"

namespace kz {

class KZ_CORE_API IService {
public:
    virtual ~IService() = 0;
};

namespace ServiceLocator {

// Guards services; lock it around every read or write of the map.
KZ_CORE_API extern std::mutex mutex;
KZ_CORE_API extern std::map<std::type_index, std::shared_ptr<IService>> services;

// Plain class name of a type name from std::type_info::name(): compiler
// mangling is undone and a leading "class "/"struct " is dropped. A name
// that is neither is returned unchanged; it never throws on short input.
KZ_CORE_API std::string demangle(const std::string& name);

// Registers service as the one service of type T, replacing an earlier one.
template <class T>
void registerService(std::shared_ptr<T> service) {
    static_assert(std::is_base_of_v<IService, T>, "services derive from kz::IService");
    std::lock_guard<std::mutex> lock(mutex);
    services[std::type_index(typeid(T))] = std::move(service);
}

// The service of type T, or an empty pointer when none is registered.
template <class T>
std::shared_ptr<T> getService() {
    static_assert(std::is_base_of_v<IService, T>, "services derive from kz::IService");
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = services.find(std::type_index(typeid(T)));
    return it == services.end() ? nullptr : std::static_pointer_cast<T>(it->second);
}

// Drops the service of type T; true when there was one.
template <class T>
bool unregisterService() {
    std::lock_guard<std::mutex> lock(mutex);
    return services.erase(std::type_index(typeid(T))) != 0;
}

// Plain class name of T, for messages.
template <class T>
std::string serviceName() {
    return demangle(typeid(T).name());
}

}  // namespace ServiceLocator
}  // namespace kz
