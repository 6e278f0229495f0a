#pragma once
#include <functional>

namespace vkr {

// Maps the progress [0, 1] of a sub-task onto [start, end] of an outer observer.
class PartialProgress {
public:
    PartialProgress(double start, double end, std::function<void(double)> callback);
    void operator()(double x) const;

    double start;
    double span;
    std::function<void(double)> callback;
};

// Prints a 3 x 3 zero matrix on construction; used to check that the library loads and
// links its matrix code.
class Foo {
public:
    Foo();
    Foo(const Foo&) = default;
    Foo& operator=(const Foo&);
    Foo& operator=(Foo&&) noexcept;
};

}  // namespace vkr
