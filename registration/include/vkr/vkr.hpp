#pragma once
#include "vkr/distance_statistics.hpp"
#include "vkr/exceptions.hpp"
#include "vkr/image_functions.hpp"
#include "vkr/partial_progress.hpp"
#include "vkr/tvb.hpp"
#include "vkr/types.hpp"
