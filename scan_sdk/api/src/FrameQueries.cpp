// The frame queries of the facade: sizes, image copies, per-pixel point, colour, intensity
// and normal, the normals computation, the frame's intrinsics, pose, constraints and tags.
#include "qbase/Assert.h"
#define QUILLON_BASE_EXCEPTIONS_DECLARED
#include "QuillonAPI.h"

#include "QlRecordFill.h"

#include "qgeom/Camera.h"
#include "qgeom/CameraHelper.h"
#include "qgeom/Normals.h"
#include "velm/KeyframeData.h"
#include "velm/SceneRecord.h"

#include <cmath>

namespace {

// Answers questions about the frame that openFrame loaded, from the keyframe's images, pose,
// constraints and tags and from the camera set up with it. Queries that return a code first check
// that the scene's metadata was read and the keyframe is valid, then give 0 or a positive code
// whose meaning differs from query to query. Pixel queries take depth image coordinates; colour
// and normals are found by scaling these to the other image's size. Normals are read from the
// keyframe's normal image, which computeFrameNormals replaces, so a frame without one needs that
// call first.
bool sceneReady(const velm_interface::VelmQlFileInterface* scene) { return scene && scene->metadataRead; }
bool frameReady(const velm_interface::VelmKeyframeData* keyframe) { return keyframe && keyframe->valid; }

// The colour-image position of a depth pixel; false outside the area the bilinear sampler
// may read.
bool colourPosition(const velm_interface::VelmKeyframeData& k, int x, int y, float& u, float& v) {
    const float dw = static_cast<float>(k.depthImage.size().x), dh = static_cast<float>(k.depthImage.size().y);
    const float cw = static_cast<float>(k.colourImage.size().x), ch = static_cast<float>(k.colourImage.size().y);
    // Pixel centres lie at +0.5, so the scaling is done between centres: with depth 320 and colour
    // 640 wide, x = 0 gives 2 * 0.5 - 0.5 = 0.5.
    u = cw / dw * (static_cast<float>(x) + 0.5f) - 0.5f;
    v = ch / dh * (static_cast<float>(y) + 0.5f) - 0.5f;
    // This is also the callers' only range check on x and y. With equal image sizes, pixel 0 maps
    // to exactly 0 and is refused, as is the last row or column.
    return u > 0.0f && v > 0.0f && u < cw - 1.01f && v < ch - 1.01f;
}

} // namespace

QL_SizePos QuillonAPI::frameDepthMapSize() const {
    QL_SizePos s;
    if (!sceneReady(scene) || !frameReady(keyframe)) return s;
    s.x = keyframe->depthImage.size().x;
    s.y = keyframe->depthImage.size().y;
    return s;
}

QL_SizePos QuillonAPI::frameColorMapSize() const {
    QL_SizePos s;
    if (!sceneReady(scene) || !frameReady(keyframe)) return s;
    s.x = keyframe->colourImage.size().x;
    s.y = keyframe->colourImage.size().y;
    return s;
}

// The two sizes are those of the depth image and, unlike frameDepthMapSize, do not ask for a ready
// scene.
int QuillonAPI::getFrameSizeX() { return frameReady(keyframe) ? keyframe->depthImage.size().x : 0; }
int QuillonAPI::getFrameSizeY() { return frameReady(keyframe) ? keyframe->depthImage.size().y : 0; }
bool QuillonAPI::hasColour() { return true; }

bool QuillonAPI::hasNormals() {
    return frameReady(keyframe) && keyframe->normalImage.size().x >= 1 && keyframe->normalImage.size().y >= 1;
}

int QuillonAPI::obtainFrameDepthMap(float* out) {
    if (!sceneReady(scene) || !frameReady(keyframe)) return 1;
    const CVD::BasicImage<unsigned short>& depth = keyframe->depthImage;
    // A null buffer is accepted only for an empty image, where nothing is written.
    if (!out && depth.size().x > 0 && depth.size().y > 0) return 1;
    // Wraps the caller's buffer without copying, rows packed at the image's width, so it must hold
    // width * height floats.
    CVD::BasicImage<float> target(out, depth.size(), depth.size().x);
    qgeom::depthU16ToFloat(depth, target);
    return 0;
}

// The buffer must hold 3 * width * height bytes of the colour image's own size
// (frameColorMapSize), which may differ from the depth image's.
int QuillonAPI::obtainFrameColorMap(unsigned char* out) {
    if (!sceneReady(scene) || !frameReady(keyframe)) return 1;
    const CVD::BasicImage<CVD::Rgb<unsigned char>>& colour = keyframe->colourImage;
    if (!out && colour.size().x > 0 && colour.size().y > 0) return 1;
    for (int y = 0; y < colour.size().y; ++y)
        for (int x = 0; x < colour.size().x; ++x) {
            const CVD::Rgb<unsigned char>& p = colour[y][x];
            *out++ = p.red;
            *out++ = p.green;
            *out++ = p.blue;
        }
    return 0;
}

int QuillonAPI::getCartesianAtPixel(int x, int y, float& X, float& Y, float& Z) {
    if (!sceneReady(scene) || !frameReady(keyframe) || !camera) return 1;
    const CVD::BasicImage<unsigned short>& depth = keyframe->depthImage;
    if (x < 0 || y < 0 || x >= depth.size().x || y >= depth.size().y) return 2;
    // The depth image may be smaller than the camera's, so the pixel is unprojected at the pyramid
    // level that fits its size.
    const int level = qgeom::pyramidLevelForSize(camera->imageSize(), depth.size());
    qgeom::Vec2f ray;
    camera->unprojectAtLevel(TooN::makeVector(static_cast<float>(x), static_cast<float>(y), 1.0f), level, ray);
    const unsigned short d = depth[y][x];
    if (d == 0) return 3;
    const float df = static_cast<float>(d);
    // The ray has an implied third component of 1, so the depth is Z and not the distance along
    // the ray: ray x 0.25 at depth 2000 gives X = 500, Z = 2000.
    X = ray[0] * df;
    Y = ray[1] * df;
    Z = df;
    return 0;
}

int QuillonAPI::getColourAtPixel(int x, int y, unsigned char& r, unsigned char& g, unsigned char& b) {
    if (!sceneReady(scene) || !frameReady(keyframe)) return 1;
    float u, v;
    // Code 2 covers pixels outside the depth image and those too near the colour image's border to
    // interpolate; r, g and b then keep their values.
    if (!colourPosition(*keyframe, x, y, u, v)) return 2;
    const CVD::Rgb<unsigned char> c = qgeom::sampleRgbBilinear(keyframe->colourImage, u, v);
    r = c.red;
    g = c.green;
    b = c.blue;
    return 0;
}

int QuillonAPI::getIntensityAtPixel(int x, int y, unsigned short& intensity) {
    if (!sceneReady(scene) || !frameReady(keyframe)) return 1;
    float u, v;
    if (!colourPosition(*keyframe, x, y, u, v)) return 2;
    const CVD::Rgb<unsigned char> c = qgeom::sampleRgbBilinear(keyframe->colourImage, u, v);
    // Green counts twice. The sum is made in int and reaches at most 1020, so it cannot overflow:
    // (100, 150, 50) gives 450 >> 2 = 112, and then an intensity of 4392.
    const int grey = (c.red + 2 * c.green + c.blue) >> 2;
    // 10000 / 255 as a float: white gives 10000.
    intensity = static_cast<unsigned short>(std::trunc(static_cast<float>(grey) * 39.2156868f + 0.5f));
    return 0;
}

int QuillonAPI::getNormalAtPixel(int x, int y, float& nx, float& ny, float& nz) {
    if (!sceneReady(scene) || !frameReady(keyframe)) return 1;
    const auto& normals = keyframe->normalImage;
    const CVD::ImageRef ns = normals.size(), ds = keyframe->depthImage.size();
    if (ns.x < 1 || ns.y < 1) return 2;
    int px = x, py = y;
    // Normals may be stored at another size: at 320 wide for a depth width of 640, x = 101 gives
    // 0.5 * 101.5 - 0.5 = 50.25, so column 50.
    if (ns != ds) {
        px = static_cast<int>(std::round(static_cast<float>(ns.x) / static_cast<float>(ds.x) *
                                             (static_cast<float>(x) + 0.5f) -
                                         0.5f));
        py = static_cast<int>(std::round(static_cast<float>(ns.y) / static_cast<float>(ds.y) *
                                             (static_cast<float>(y) + 0.5f) -
                                         0.5f));
    }
    // Checked after the mapping, so one test guards the image read for both equal and differing
    // sizes.
    if (px < 0 || py < 0 || px >= ns.x || py >= ns.y) return 3;
    const TooN::Vector<4, float>& n = normals[py][px];
    nx = n[0];
    ny = n[1];
    nz = n[2];
    return 0;
}

int QuillonAPI::computeFrameNormals(NormalsComputationPreference preference) {
    if (!sceneReady(scene)) return 1;
    if (!frameReady(keyframe)) return 2;
    if (!camera) return 3;
    CVD::Image<qgeom::Vec4f> normals;
    const int result = qgeom::computeFrameNormals(keyframe->depthImage, *camera, static_cast<int>(preference), normals);
    // A failure's code is passed on as it is, and the keyframe keeps the normals it had.
    if (result != 0) return result;
    // Fresh storage: copies of the previous normal image keep their pixels.
    ThreadSafeImage<TooN::Vector<4, float>> fresh(normals.size());
    for (int y = 0; y < normals.size().y; ++y)
        for (int x = 0; x < normals.size().x; ++x) fresh[y][x] = normals[y][x];
    if (normals.size().x == 0 || normals.size().y == 0)
        keyframe->normalImage.clear();
    else
        keyframe->normalImage.assign(fresh);
    return 0;
}

int QuillonAPI::getFrameCameraIntrinsicParameters(double* out) {
    if (!sceneReady(scene)) return 1;
    if (!frameReady(keyframe)) return 2;
    if (!camera) return 3;
    if (!out) return 4;
    // The camera's parameters refer to cameraImageSize; these factors bring them to the depth
    // image's size.
    const double sx = static_cast<double>(keyframe->depthImage.size().x) / keyframe->cameraImageSize[0];
    const double sy = static_cast<double>(keyframe->depthImage.size().y) / keyframe->cameraImageSize[1];
    const auto& p = camera->state().levelIntrinsics[0];
    out[0] = p[0] * sx;
    out[1] = p[1] * sy;
    // Entries 2 and 3 are pixel positions, so they scale about pixel centres: 319.5 at factor 0.5
    // becomes 320 * 0.5 - 0.5 = 159.5. Entries 4 to 8 do not depend on the size and are copied, so
    // out needs nine doubles.
    out[2] = (p[2] + 0.5) * sx - 0.5;
    out[3] = (p[3] + 0.5) * sy - 0.5;
    for (int i = 4; i < 9; ++i) out[i] = p[i];
    return 0;
}

int QuillonAPI::getFramePositionAndOrientation(double* out) {
    if (!sceneReady(scene)) return 1;
    if (!frameReady(keyframe)) return 2;
    if (!out) return 3;
    // Needs room for 16 doubles. The pose is written as stored; the LAS export applies its inverse
    // to bring camera points into the scene.
    quillon_api::writeColumnMatrix(keyframe->pose.get_rotation().get_matrix(), keyframe->pose.get_translation(), out);
    return 0;
}

int QuillonAPI::getOrientationConstraints(QL_OrientationConstraints& out) {
    if (!sceneReady(scene) || !frameReady(keyframe)) return 1;
    for (int i = 0; i < 12; ++i) out.values[i] = keyframe->constraintMatrix[i];
    // The record is one flat array: 0 to 11 hold the matrix, 12 to 35 the values.
    for (int i = 0; i < 24; ++i) out.values[12 + i] = keyframe->constraintValues[i];
    return 0;
}

int QuillonAPI::getAprilTagInformation(QL_AprilTagInformation*& out, std::size_t& count) {
    // Set before any check, so the caller can pass out to free_QL_Buffer whatever code comes back.
    out = nullptr;
    if (!sceneReady(scene) || !frameReady(keyframe)) return 1;
    // 50 tags are still handed out; 51 give code 2 and no array.
    return quillon_api::handOutTags(keyframe->tagDetections, quillon_api::kFrameTagLimit, out, count);
}

void QuillonAPI::free_QL_Buffer(QL_AprilTagInformation* buffer) const { delete[] buffer; }
