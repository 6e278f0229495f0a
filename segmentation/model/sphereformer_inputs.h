// The graph input set of the SphereFormer architecture: "feat" and the 66 tables of its
// five-level voxel hierarchy, with their element types and shapes, and the patch builder.
#pragma once

#include "adapter.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ravel {

inline constexpr int kSphereLevels = 5;
inline constexpr size_t kSphereInputCount = 1 + 10 * kSphereLevels + 4 * (kSphereLevels - 1);

struct SphereInput {
    std::string name;
    bool isFloat = false;        // float32, else int32
    std::vector<int64_t> shape;  // rank 1 or 2
};

// The input set in its canonical order (feat; per level subm, car_cnt, car_srt, car_inv, car_q,
// sph_cnt, sph_srt, sph_inv, sph_q, sph_r; per level step down_nin, down_perm, down_bnd,
// inv_nin), shaped for a patch of `patchRows` rows and the manifest's capacities (which must
// hold 4 and 10 values).
std::vector<SphereInput> sphereInputSet(int64_t patchRows, const std::vector<int64_t>& capsC,
                                        const std::vector<int64_t>& capsW);
// Canonical position of an input name, or -1 when the name is not in the set.
int sphereInputIndex(const std::string& name);

// Time spent per level in each builder of a patch, for measurements.
struct SpherePatchTimes {
    enum Builder { Feat, Car, Sph, Subm, Parents, Down, Inverse, Mean, BuilderCount };
    double ns[kSphereLevels][BuilderCount] = {};
};

// `times`, when given, receives the time of every builder call of this patch.
PatchInputs buildSpherePatch(const ModelInfo& model, const SubsampledCloud& cloud, const std::vector<int64_t>& indices,
                             SpherePatchTimes* times = nullptr);

}  // namespace ravel
