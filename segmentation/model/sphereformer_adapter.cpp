// Registry entry of the SphereFormer architecture. Its window tables and patch builder are
// not part of this library yet: the entry answers its name, fills its preprocessing
// defaults and fixes one patch per forward pass, and refuses graphs and patches with a
// clear sentence until the full adapter replaces this file.
#include "adapter.h"

#include <stdexcept>

namespace ravel {

namespace {
const char* const kNotAvailable =
    "the SphereFormer architecture is not available in this build of the segmentation engine";

class SphereFormerAdapter final : public ModelAdapter {
public:
    const char* name() const override { return "SphereFormer"; }
    void applyDefaults(ModelInfo& m) const override {
        if (!(m.given & kGivenShiftMin)) m.shift_min = false;
        if (!(m.given & kGivenRecenter)) m.recenter = false;
    }
    std::string checkGraph(const ModelInfo&, const SessionIO&) const override { return kNotAvailable; }
    std::string checkCloudFeatures(const ModelInfo&, bool, bool) const override { return kNotAvailable; }
    PatchInputs buildPatch(const ModelInfo&, const SubsampledCloud&, const std::vector<int64_t>&,
                           std::mt19937_64&) const override {
        throw std::runtime_error(kNotAvailable);
    }
    PatchBatch assembleBatch(const ModelInfo&, const std::vector<PatchInputs>&, std::string* error) const override {
        if (error) *error = kNotAvailable;
        return {};
    }
    int64_t fixedPatchPoints(const SessionIO&) const override { return 0; }
    int fixedBatchSize(const ModelInfo&) const override { return 1; }
};
}  // namespace

std::unique_ptr<ModelAdapter> makeSphereFormerAdapter() { return std::make_unique<SphereFormerAdapter>(); }

}  // namespace ravel
