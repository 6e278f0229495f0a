// Filling the exported records from the reader's and the geometry's types.
#pragma once

#include "qgeom/AprilTagRecord.h"

#include <TooN/TooN.h>

#include <cstddef>
#include <map>
#include <vector>

struct QL_AprilTagInformation;

namespace quillon_api {

constexpr std::size_t kFrameTagLimit = 50;
constexpr std::size_t kSceneTagLimit = 500;

// A rotation and translation as a 4 x 4 matrix in column order, bottom row 0, 0, 0, 1.
void writeColumnMatrix(const TooN::Matrix<3, 3, double>& rotation, const TooN::Vector<3, double>& translation,
                       double* out);

// The tag array protocol of both tag getters: none gives count 0 and out null (0); more than
// limit gives count 0 and out null (2); otherwise a new array in the order given (0).
int handOutTags(const std::map<std::int32_t, AprilTagRecord>& tags, std::size_t limit, QL_AprilTagInformation*& out,
                std::size_t& count);
int handOutTags(const std::vector<AprilTagRecord>& tags, std::size_t limit, QL_AprilTagInformation*& out,
                std::size_t& count);

} // namespace quillon_api
