// The facade's LAS and LAZ export: every depth pixel with a measurement of every frame becomes
// one colour point in the scene's export frame, written as it is made.
#include "qbase/Assert.h"
#include "qbase/BufferAllocator.h"
#include "qbase/ThreadSafeImage.h"
#define QUILLON_BASE_EXCEPTIONS_DECLARED
#include "QuillonAPI.h"
#include "SameFile.h"
#include "SceneFrames.h"
#include "SceneStream.h"

#include "qgeom/Camera.h"
#include "qgeom/CameraHelper.h"
#include "qgeom/Pose.h"
#include "quillon_las/lazperf.hpp"
#include "velm/KeyframeData.h"
#include "velm/SceneRecord.h"

#include <ext/stdio_filebuf.h>
#include <unistd.h>

#include <cerrno>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <locale>
#include <memory>
#include <new>
#include <optional>
#include <ostream>
#include <sstream>
#include <string_view>
#include <vector>

namespace {

using velm_interface::Rgb8;
using velm_interface::VelmKeyframeData;

// Same set-up as the frame camera of openFrame.
constexpr int kTableSize = 200;
constexpr float kAutomaticTableRadius = -1.0f;
constexpr unsigned kGridLevel = 3;
constexpr unsigned kLazChunkSize = 50000;
constexpr int kPointFormat = 2;
// Colour the scanner writes where it has no colour for a depth pixel.
const Rgb8 kInvalidColour(245, 59, 229);

bool finite(const Pose& p) {
    const auto& R = p.get_rotation().get_matrix();
    for (int r = 0; r < 3; ++r) {
        if (!std::isfinite(p.get_translation()[r])) return false;
        for (int c = 0; c < 3; ++c)
            if (!std::isfinite(R[r][c])) return false;
    }
    return std::isfinite(p.get_scale());
}

// The export frame's pose E: the inverse of the scene pose, with its scale. Empty when the
// scene's pose data are not finite (E's translation becomes the header offset).
std::optional<Pose> exportPose(const velm_interface::VelmQlFileInterface& scene) {
    Pose scenePose;
    if (scene.outputTransformCode == 1) {
        for (float g : scene.gravity)
            if (!std::isfinite(g)) return std::nullopt;
        scenePose = poseFromGravity(scene.gravity.data()).inverse();
    } else if (scene.outputTransformCode == 2) {
        if (!finite(scene.pose4)) return std::nullopt;
        scenePose = scene.pose4;
    }
    const Pose e = scenePose.inverse();
    if (!finite(e)) return std::nullopt;
    return e;
}

// One frame's camera and ray helper; kept while consecutive frames share their intrinsics.
struct FrameGeometry {
    std::array<float, 9> parameters{};
    std::array<std::int32_t, 2> size{};
    std::shared_ptr<qgeom::TangentialCamera> camera;
    std::shared_ptr<qgeom::BasicCameraHelper> helper;

    bool matches(const VelmKeyframeData& k) const {
        return helper && std::memcmp(parameters.data(), k.cameraParameters.data(), sizeof parameters) == 0 &&
               size == k.cameraImageSize;
    }

    // False when the keyframe's intrinsics give no usable camera.
    bool setUp(const VelmKeyframeData& k) {
        if (matches(k)) return true;
        camera.reset();
        helper.reset();
        auto fresh = std::make_shared<qgeom::TangentialCamera>();
        const std::vector<float> values(k.cameraParameters.begin(), k.cameraParameters.end());
        if (!fresh->setParameters(values, CVD::ImageRef(k.cameraImageSize[0], k.cameraImageSize[1]), kTableSize,
                                  kAutomaticTableRadius, kGridLevel))
            return false;
        helper = qgeom::makeCameraHelper(0, fresh);
        camera = std::move(fresh);
        parameters = k.cameraParameters;
        size = k.cameraImageSize;
        return true;
    }
};

// Depth, colour and rays of one frame, all of the depth image's size or larger.
struct ExportImages {
    ThreadSafeImage<unsigned short> depth;
    ThreadSafeImage<Rgb8> colour;
    std::optional<ManagedImage<qgeom::Vec3f>> managedRays;
    CVD::Image<qgeom::Vec3f> heapRays;
    const CVD::BasicImage<qgeom::Vec3f>* rays = nullptr;

    // An image for rays of the given size: from the allocator's stacks, or on the heap for this
    // frame when it is beyond what one stack may hold.
    CVD::BasicImage<qgeom::Vec3f>& rayImage(const CVD::ImageRef& size, BufferAllocator& allocator) {
        const std::uint64_t bytes = static_cast<std::uint64_t>(size.x) * static_cast<std::uint64_t>(size.y) *
                                    sizeof(qgeom::Vec3f);
        if (bytes <= PerThreadStackBufferAllocator::kMaxRequest) return managedRays.emplace(size, &allocator, -1);
        heapRays.resize(size);
        return heapRays;
    }
};

bool covers(const CVD::ImageRef& outer, const CVD::ImageRef& inner) {
    return outer.x >= inner.x && outer.y >= inner.y;
}

// The rays the frame queries give the pixels of an image of this size: the camera's
// unprojection of each pixel, without a half-pixel shift, at the pyramid level whose size is
// nearest the image's (getCartesianAtPixel places its points with them).
void fillQueryRays(const qgeom::BasicCamera& camera, CVD::BasicImage<qgeom::Vec3f>& rays) {
    const int level = qgeom::pyramidLevelForSize(camera.imageSize(), rays.size());
    qgeom::Vec2f ray;
    for (int y = 0; y < rays.size().y; ++y) {
        qgeom::Vec3f* row = rays[y];
        for (int x = 0; x < rays.size().x; ++x) {
            camera.unprojectAtLevel(TooN::makeVector(static_cast<float>(x), static_cast<float>(y), 1.0f), level, ray);
            row[x][0] = ray[0];
            row[x][1] = ray[1];
            row[x][2] = 1.0f;
        }
    }
}

// Copies the frame's images and finds its rays. False when the frame has nothing to export or
// its colour does not cover its depth: then no pixel may be read from them. The rays are the
// helper's where they apply (a distorted camera's table of the depth image's size, or linear
// rays for an image of the camera's aspect ratio); for a depth image of any other size they are
// those the frame queries use, so that the export places the points getCartesianAtPixel does.
bool prepareFrameForExport(const VelmKeyframeData& k, const qgeom::BasicCameraHelper& helper,
                           BufferAllocator& allocator, ExportImages& out) {
    out.depth.copyFrom(k.depthImage);
    const CVD::ImageRef size = out.depth.size();
    if (size.x < 1 || size.y < 1) return false;
    const qgeom::BasicCamera& camera = *helper.camera();
    const CVD::ImageRef cameraSize = camera.imageSize();

    if (k.colourAtHalfResolution) {
        const CVD::ImageRef half = k.colourImage.size();
        // Every pixel (x, y) of the camera's size reads (x / 2, y / 2).
        if (2 * static_cast<std::int64_t>(half.x) < cameraSize.x ||
            2 * static_cast<std::int64_t>(half.y) < cameraSize.y)
            return false;
        out.colour.resize(cameraSize);
        for (int y = 0; y < cameraSize.y; ++y) {
            const Rgb8* src = k.colourImage[y / 2];
            Rgb8* dst = out.colour[y];
            for (int x = 0; x < cameraSize.x; ++x) dst[x] = src[x / 2];
        }
    } else {
        out.colour.copyFrom(k.colourImage);
    }
    if (!covers(out.colour.size(), size)) return false;

    if (helper.hasRayTable(0)) {
        // The exact tables of a distorted camera: the one of the depth image's own size.
        for (int level = 0; level < qgeom::kPyramidLevels; ++level) {
            if (!helper.hasRayTable(level)) continue;
            const qgeom::RayImage& table = helper.rayTableAtLevel(level);
            if (table.size() == size) {
                out.rays = &table;
                return true;
            }
            if (table.size().x < size.x || table.size().y < size.y) break;
        }
        CVD::BasicImage<qgeom::Vec3f>& rays = out.rayImage(size, allocator);
        fillQueryRays(camera, rays);
        out.rays = &rays;
        return true;
    }
    CVD::BasicImage<qgeom::Vec3f>& rays = out.rayImage(size, allocator);
    // Linear rays need the camera's aspect ratio (as the helper checks it).
    const float aspect = static_cast<float>(size.x) / static_cast<float>(size.y);
    const float cameraAspect = static_cast<float>(cameraSize.x) / static_cast<float>(cameraSize.y);
    if (std::fabs(aspect - cameraAspect) <= 0.0001f)
        helper.fillRays(rays);
    else
        fillQueryRays(camera, rays);
    out.rays = &rays;
    return true;
}

// Writes the frame's points, row by row, and returns their number. T maps camera points of the
// keyframe into the export frame without E's translation, which the header offsets carry.
std::uint64_t writeFramePointsToLas(const VelmKeyframeData& k, const Pose& exportRotationScale,
                                    const ExportImages& images, lazperf::writer::basic_file& writer) {
    const Pose T = exportRotationScale * k.pose.inverse();
    const auto& R = T.get_rotation().get_matrix();
    const TooN::Vector<3, double> t = T.get_translation();
    const double s = T.get_scale();
    constexpr double kLow = static_cast<double>(INT32_MIN);
    constexpr double kHigh = static_cast<double>(INT32_MAX);

    const CVD::ImageRef size = images.depth.size();
    std::uint64_t written = 0;
    lazperf::point2 point;
    char record[lazperf::point2::Size];
    for (int y = 0; y < size.y; ++y) {
        const unsigned short* depthRow = images.depth[y];
        const Rgb8* colourRow = images.colour[y];
        const qgeom::Vec3f* rayRow = (*images.rays)[y];
        for (int x = 0; x < size.x; ++x) {
            const unsigned short d = depthRow[x];
            if (d == 0) continue;
            const Rgb8 c = colourRow[x];
            if (c == kInvalidColour) continue;
            const double dd = d;
            const double q[3] = {s * (static_cast<double>(rayRow[x][0]) * dd),
                                 s * (static_cast<double>(rayRow[x][1]) * dd), s * dd};
            std::int32_t xyz[3];
            bool fits = true;
            for (int r = 0; r < 3; ++r) {
                const double scaled = std::round((R[r][0] * q[0] + R[r][1] * q[1] + R[r][2] * q[2] + t[r]) * 100.0);
                // Also false for NaN: the cast of a value outside 32 bits is undefined.
                if (!(scaled >= kLow && scaled <= kHigh)) {
                    fits = false;
                    break;
                }
                xyz[r] = static_cast<std::int32_t>(scaled);
            }
            if (!fits) continue;
            point.x = xyz[0];
            point.y = xyz[1];
            point.z = xyz[2];
            point.intensity = static_cast<std::uint16_t>(76u * c.red + 149u * c.green + 29u * c.blue);
            point.red = static_cast<std::uint16_t>(c.red << 8);
            point.green = static_cast<std::uint16_t>(c.green << 8);
            point.blue = static_cast<std::uint16_t>(c.blue << 8);
            point.pack(record);
            writer.writePoint(record);
            ++written;
        }
    }
    return written;
}

// The cause of a refusal, handed to the caller in errno: set when the export returns, after
// every other local of the export is gone (their destructors may touch errno).
class RefusalCause {
public:
    RefusalCause() = default;
    RefusalCause(const RefusalCause&) = delete;
    RefusalCause& operator=(const RefusalCause&) = delete;
    ~RefusalCause() {
        if (cause_ >= 0) errno = cause_;
    }
    // -1 for the caller: the system's error that caused the refusal, EDOM for an export pose that
    // is not finite, or 0 for another refusal of the export's own.
    int refuse(int cause) {
        cause_ = cause;
        return -1;
    }

private:
    int cause_ = -1;
};

} // namespace

int QuillonAPI::exportLAS(const char* outputPath, bool compress) {
    // Declared first, so that it is destroyed last.
    RefusalCause refusal;
    // Nothing to read: the output is not touched.
    if (!outputPath || !*outputPath) return refusal.refuse(0);
    if (!scene || !scene->metadataRead || !stream || !stream->is_open()) return refusal.refuse(0);
    const std::optional<Pose> e = exportPose(*scene);
    if (!e) return refusal.refuse(EDOM);

    // Everything that can fail before the first point is done before the output is emptied:
    // the header and the writer's set-up (into memory), the output's descriptor and its buffer.
    // A failure among them leaves an old output as it was.
    // The inverse of a pose without translation has -0.0 components; readers print the sign,
    // so a zero offset is written as 0.0.
    const auto offset = [&e](int axis) {
        const double v = e->get_translation()[axis];
        return v == 0.0 ? 0.0 : v;
    };
    lazperf::writer::named_file::config config(lazperf::vector3(0.01, 0.01, 0.01),
                                               lazperf::vector3(offset(0), offset(1), offset(2)), kLazChunkSize);
    config.pdrf = kPointFormat;
    if (!compress) config.chunk_size = 0;
    lazperf::header13 header = config.to_header();
    header.system_identifier = "Unknown";
    header.generating_software = "Pelko";
    header.setCreationDate(std::time(nullptr));
    PerThreadStackBufferAllocator allocator;
    Pose rotationScale = *e;
    rotationScale.get_translation() = TooN::Zeros;
    FrameGeometry geometry;

    // The file's buffer is declared before the writer: the writer finishes the file in its
    // destructor, also when an exception leaves the export, so the buffer must outlive it. It
    // owns the descriptor and closes it.
    std::optional<__gnu_cxx::stdio_filebuf<char>> file;
    // The writer's first bytes (header, LAZ record) are made here and go to the file once it is
    // emptied; the writer's positions count from the file's first byte in both.
    std::stringbuf head(std::ios_base::out | std::ios_base::binary);
    std::ostream out(&head);
    out.imbue(std::locale::classic());
    lazperf::writer::basic_file writer;
    // The stream would take a failed allocation of the memory buffer for a failed write: while
    // the writer writes into it, that reaches the caller as what it is.
    out.exceptions(std::ios_base::badbit);
    writer.open(out, header, config.chunk_size);
    out.exceptions(std::ios_base::goodbit);

    // Never onto the scene being read, under whatever name the output gives it: emptying it
    // would destroy the scan the frames are still read from. The file is the one open opened,
    // known by its identity (the path open took may name another file by now), and it is
    // compared with the file the output's own descriptor reached. Only a regular file or a new
    // one is written: a FIFO is not waited for, and neither it nor a socket or device can be
    // sought back to for the final header.
    const int fd = quillon_api::openOutputUnchangedOtherThan(outputPath, stream->identity());
    if (fd < 0) return refusal.refuse(errno);
    file.emplace(fd, std::ios_base::out | std::ios_base::binary);
    if (!file->is_open()) {
        // The descriptor could not be wrapped: no memory for its stream.
        const int cause = errno;
        ::close(fd);
        if (cause == ENOMEM) throw std::bad_alloc();
        return refusal.refuse(cause);
    }
    if (::ftruncate(fd, 0) != 0) {
        const int cause = errno;
        file->close();
        return refusal.refuse(cause);
    }
    out.rdbuf(&*file);
    const std::string_view first = head.view();
    out.write(first.data(), static_cast<std::streamsize>(first.size()));
    if (!out) throw lazperf::error("Cannot write the point cloud file");

    // The frames the file holds: a stored count without records behind it costs nothing.
    const int frames = quillon_api::framesHeld(*scene);
    for (int i = 0; i < frames; ++i) {
        ExportImages images;
        try {
            // A frame that cannot be loaded holds partial images: it is passed over.
            if (openFrame(i) != 0) continue;
            if (!geometry.setUp(*keyframe)) continue;
            if (!prepareFrameForExport(*keyframe, *geometry.helper, allocator, images)) continue;
        } catch (const HVExceptionBase&) {
            // Images the reader refuses, or geometry the camera or the helper refuses: no point
            // of this frame can be placed.
            geometry = FrameGeometry();
            continue;
        }
        writeFramePointsToLas(*keyframe, rotationScale, images, writer);
    }
    writer.close();
    file->close();
    return 0;
}
