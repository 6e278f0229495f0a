/*
 * Holds the process-wide map of services, at most one per type with shared ownership, and makes
 * type names readable.
 */
#include "kz/service_locator.h"

#include <cxxabi.h>

#include <cstdlib>

namespace kz {

IService::~IService() = default;

namespace ServiceLocator {

std::mutex mutex;
std::map<std::type_index, std::shared_ptr<IService>> services;

std::string demangle(const std::string& name) {
    // Names in the form another compiler's type_info gives them ("class X").
    for (const char* prefix : {"class ", "struct ", "union ", "enum "}) {
        const std::string p(prefix);
        if (name.compare(0, p.size(), p) == 0)
            return name.substr(p.size());
    }
    int status = 0;
    // The demangler allocates with malloc, hence std::free. "N2kz8IServiceE" becomes
    // "kz::IService"; a name it rejects is returned unchanged.
    std::unique_ptr<char, void (*)(void*)> plain(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                                 std::free);
    if (status == 0 && plain)
        return plain.get();
    return name;
}

}  // namespace ServiceLocator
}  // namespace kz
