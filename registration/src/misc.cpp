/*
 * Maps a step's own progress linearly onto its slice of a larger range and hands the result to an
 * optional callback.
 */
#include "vkr/partial_progress.hpp"

#include <iostream>

#include <Eigen/Core>

namespace vkr {

PartialProgress::PartialProgress(double s, double e, std::function<void(double)> cb)
    : start(s), span(e - s), callback(std::move(cb)) {}

void PartialProgress::operator()(double x) const {
    // From 0.2 to 0.6, x = 0.5 reports 0.4; x is not clamped, so values outside [0, 1] leave the
    // slice.
    if (callback) callback(start + x * span);
}

Foo::Foo() {
    std::cout << Eigen::Matrix3d::Zero() << std::endl;
}

Foo& Foo::operator=(const Foo&) { return *this; }
Foo& Foo::operator=(Foo&&) noexcept { return *this; }

}  // namespace vkr
