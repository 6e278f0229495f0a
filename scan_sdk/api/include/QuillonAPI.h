// Quillon_x64: reads the scene files of the depth-imaging scanner. Construct a QuillonAPI,
// open a scene file, then open, query and close its frames by index.
//
// Every operation that can fail returns a status code (0 is success). Exceptions are not a
// reporting channel, except for a failed internal consistency check (HVInternalException)
// and the reader exceptions listed below, which reach the caller where a file defeats a
// check the library names. A failure inside a library the SDK reads or decodes with is such
// an HVInternalException too, and an allocation that fails is std::bad_alloc; no other
// exception leaves the library, but for the export's failure to write (see exportLAS).
//
// Needs only the C++ standard library; link with libQuillon_x64.so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <ostream>
#include <stdexcept>
#include <string>

#if defined(__GNUC__)
#define QUILLON_API_EXPORT __attribute__((visibility("default")))
#else
#define QUILLON_API_EXPORT
#endif

// The exceptions a caller may catch. The library's own build declares them in its internal
// headers, with identical definitions.
#ifndef QUILLON_BASE_EXCEPTIONS_DECLARED
#define QUILLON_BASE_EXCEPTIONS_DECLARED
class HVExceptionBase : public virtual std::runtime_error {
public:
    explicit HVExceptionBase(const std::string& message) : std::runtime_error(message) {}
    HVExceptionBase(const HVExceptionBase&) = default;
    virtual ~HVExceptionBase() = 0;
    virtual std::ostream& print(std::ostream& os) const;
};

class HVInternalException : public virtual HVExceptionBase {
public:
    explicit HVInternalException(const std::string& message)
        : std::runtime_error(message), HVExceptionBase(message) {}
    HVInternalException(const HVInternalException& other)
        : std::runtime_error(std::string(other.what())), HVExceptionBase(std::string(other.what())) {}
    ~HVInternalException() override;
};
#endif

#ifndef VELM_READ_EXCEPTION_DEFINED
#define VELM_READ_EXCEPTION_DEFINED
namespace velm_interface {
struct ReadException {
    int code;
};
} // namespace velm_interface
#endif

// The exchange-file reader's own failure: it passes out of every operation that reads an
// exchange file's records (openFrame turns it into its status code).
#ifndef TARVOLINDE_READ_EXCEPTION_DEFINED
#define TARVOLINDE_READ_EXCEPTION_DEFINED
namespace tarvolinde_interface {
struct ReadException {
    int code;
};
} // namespace tarvolinde_interface
#endif

namespace velm_interface {
class VelmQlFileInterface;
class VelmKeyframeData;
} // namespace velm_interface
namespace qgeom {
class TangentialCamera;
}
namespace quillon_api {
class SceneStream;
}

// Width and height of a frame image.
struct QUILLON_API_EXPORT QL_SizePos {
    std::int32_t x = 0;
    std::int32_t y = 0;
};

// Elements 0-11: the keyframe's constraint matrix; 12-35: its constraint values.
struct QUILLON_API_EXPORT QL_OrientationConstraints {
    float values[36] = {};
};

// One AprilTag: corners 0-3 as x, y, z each (camera coordinates for a frame's detections,
// world coordinates for the scene's fused tags).
struct QUILLON_API_EXPORT QL_AprilTagInformation {
    std::int32_t id = -1;
    std::uint8_t valid = 0;
    float corners[12] = {};
    float extra[3] = {};
};

struct QUILLON_API_EXPORT QL_ControlTarget {
    std::string id;
    std::string name;
    double x = 0, y = 0, z = 0;
};

struct QUILLON_API_EXPORT QL_ControlTargetDistance {
    std::string id;
    // Identifiers of the two control targets.
    std::string targets[2];
    double distance = 0;
};

struct QUILLON_API_EXPORT QL_ReferencePoint {
    std::string name;
    float x = 0, y = 0, z = 0;
};

// One time block of a GNSS record, its seven words in stored order.
struct QUILLON_API_EXPORT QL_GnssTime {
    std::uint32_t words[7] = {};
};

// The fixed part of a GNSS record, each field as stored.
struct QUILLON_API_EXPORT QL_GnssData {
    double primaryValue = 0;
    QL_GnssTime firstTime;
    double secondValue = 0;
    QL_GnssTime secondTime;
    double gnssValueC = 0;
    double gnssValueD = 0;
    std::uint32_t gnssWordE = 0;
    double gnssValueF = 0;
    std::uint32_t gnssWordG = 0;
    double gnssValueH = 0;
    double gnssValueI = 0;
    double gnssValueJ = 0;
};

struct QUILLON_API_EXPORT QL_LengthMeasurement {
    std::uint64_t reserved[2] = {};
    double start[3] = {};
    double end[3] = {};
};

// A photo: its size, pose (4 x 4, column order) and the handle for getImageData.
struct QUILLON_API_EXPORT QL_Image2D {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t index = -1;
    double pose[16] = {};
    std::uint8_t hasPose = 1;
    std::uint32_t hasImage = 0;
    std::uint32_t handle = 0;
};

// An annotation; caption and details are owned NUL-terminated copies (or null). Copies
// duplicate the texts, moves hand them over and leave the source's null.
struct QUILLON_API_EXPORT QL_PointAnnotation {
    char* caption = nullptr;
    char* details = nullptr;
    double position[3] = {};
    double pose[16] = {};
    std::uint64_t uniqueID = 0;

    QL_PointAnnotation() = default;
    QL_PointAnnotation(const QL_PointAnnotation& other);
    QL_PointAnnotation(QL_PointAnnotation&& other) noexcept;
    QL_PointAnnotation& operator=(const QL_PointAnnotation& other);
    QL_PointAnnotation& operator=(QL_PointAnnotation&& other) noexcept;
    ~QL_PointAnnotation();
};

struct QUILLON_API_EXPORT QL_PhotoAnnotation : QL_PointAnnotation {
    QL_Image2D image;
    // The record's identifier (the field of the same name in QL_PointAnnotation).
    std::uint64_t uniqueID() const { return QL_PointAnnotation::uniqueID; }
};

struct QUILLON_API_EXPORT QL_PlaneAnnotation : QL_PointAnnotation {
    double geometry[3] = {};
    std::uint64_t uniqueID() const { return QL_PointAnnotation::uniqueID; }
};

struct QUILLON_API_EXPORT QL_CylinderAnnotation : QL_PointAnnotation {
    double geometry[6] = {};
    std::uint64_t uniqueID() const { return QL_PointAnnotation::uniqueID; }
};

class QUILLON_API_EXPORT QuillonAPI {
public:
    QuillonAPI();
    ~QuillonAPI();
    QuillonAPI(const QuillonAPI&) = delete;
    QuillonAPI& operator=(const QuillonAPI&) = delete;

    // Opens a scene file (UTF-8 path) and reads its metadata; logPath may be null. The log is
    // created or truncated; a logPath naming the scene file itself (however spelt, through a
    // symbolic or hard link) or anything but a regular file is not written: the open goes on
    // without a log.
    // 0 read; 1 stream not opened; 2 not a regular file (or a null path); 3 reader
    // exception; 5 refused LightData variant.
    int open(const char* path, const char* logPath);
    // The frames openFrame can load: the scene's frame count, but never more than the keyframe
    // records the file holds (a stored count without records gives 0); 0 with no scene.
    int getFrameCount();

    // Loads frame index of the open scene. 0 opened; 1 never opened; 2 no scene record;
    // 3 stream not open; 4 metadata not read; 5 no frames; 6 index out of range;
    // 7 reader exception; 8 the frame's intrinsics give no usable camera (the frame is
    // then closed and the camera keeps its previous set-up).
    int openFrame(int index);
    // Empties the current frame; the frame object stays for reuse.
    void closeFrame();

    // ---- Frame queries: answered from the frame that openFrame loaded ----
    // Value 1 or any negative value: normals from the raw depth; any other: from the depth
    // smoothed inside continuous regions.
    enum NormalsComputationPreference : int { NormalsFromSmoothedDepth = 0, NormalsFromRawDepth = 1 };

    // Depth and colour image sizes; {0, 0} without a scene or frame.
    QL_SizePos frameDepthMapSize() const;
    QL_SizePos frameColorMapSize() const;
    // Depth image width and height; 0 without a frame.
    int getFrameSizeX();
    int getFrameSizeY();
    bool hasColour();
    // True when the frame has a normal image (after computeFrameNormals).
    bool hasNormals();
    // width x height floats (depth values, unscaled) / packed RGB bytes, row by row.
    // 1 without a scene or frame.
    int obtainFrameDepthMap(float* out);
    int obtainFrameColorMap(unsigned char* out);
    // Camera-frame point of a depth pixel in depth units. 1 no scene, frame or camera;
    // 2 outside the depth image; 3 no depth there (outputs untouched).
    int getCartesianAtPixel(int x, int y, float& X, float& Y, float& Z);
    // Colour sampled where the depth pixel falls in the colour image. 1 no scene or frame;
    // 2 outside the sampled area.
    int getColourAtPixel(int x, int y, unsigned char& r, unsigned char& g, unsigned char& b);
    // (R + 2G + B) / 4 scaled to 0..10000; codes as getColourAtPixel.
    int getIntensityAtPixel(int x, int y, unsigned short& intensity);
    // 1 no scene or frame; 2 no normal image; 3 outside it.
    int getNormalAtPixel(int x, int y, float& nx, float& ny, float& nz);
    // 1 no scene; 2 no frame; 3 no camera; 4 the depth size is no pyramid level of the camera.
    int computeFrameNormals(NormalsComputationPreference preference);
    // fx, fy, cx, cy, k1, k2, k3, p1, p2 at the depth image's resolution.
    // 1 no scene; 2 no frame; 3 no camera; 4 null buffer.
    int getFrameCameraIntrinsicParameters(double* out);
    // The frame pose as a 4 x 4 matrix in column order. 1 no scene; 2 no frame; 3 null buffer.
    int getFramePositionAndOrientation(double* out);
    // 1 without a scene or frame.
    int getOrientationConstraints(QL_OrientationConstraints& out);
    // The frame's detections in ascending id order, released with free_QL_Buffer. 1 no scene or
    // frame; 2 more than 50 (count 0, out null); no tag: count 0, out null.
    int getAprilTagInformation(QL_AprilTagInformation*& out, std::size_t& count);

    // ---- Scene-wide queries ----
    // The fused AprilTags of all frames in world coordinates (reads the whole scene file again,
    // the file open opened, also once it was renamed or another file put at its path).
    // 3 when open was never given a path; no scene open: 0 with count 0, out null;
    // 2 more than 500 tags (count 0, out null).
    int getSceneAprilTagInformation(QL_AprilTagInformation*& out, std::size_t& count);
    // Local date and time of the scan (millisecond 0). 1 without a scene, or when the time
    // cannot be represented (outputs untouched).
    int getScanDateAndTime(int& year, int& month, int& day, int& hour, int& minute, int& second,
                           int& millisecond);
    float getScannerRange();
    const char* getScannerType();
    std::string getSceneCaption();
    std::string getSceneDetails();
    // 1 without a scene.
    int getSceneGravity(float* out) const;
    // The scene pose as a 4 x 4 matrix in column order. 1 no scene; 2 no output transform;
    // 3 null buffer.
    int getPositionAndOrientation(double* out);

    // ---- Export ----
    // Writes every frame of the open scene as one colour point cloud in the scene's export
    // frame: LAS 1.3, point format 2, or its LAZ form when compress is true. The file is
    // created, or emptied, only after every step before the first point has succeeded: a
    // refusal creates nothing, and it or an allocation that fails in those steps
    // (std::bad_alloc) leaves a file that stood at path as it was.
    // -1 when no scene is open, the export pose is not finite, path names the open scene file
    // itself (however spelt, or through a symbolic or hard link, also once the scene was
    // renamed or the working folder changed under a relative scene path; the scene is left
    // untouched), or path is not a regular file that can be written (missing folder, directory,
    // FIFO, socket, a symbolic link to nothing: no file is created through one). errno then
    // holds the cause: EDOM when the export pose is not finite (checked before the file); the
    // system's error where the file could not be opened, examined or emptied (ENOENT for a
    // missing folder, ENAMETOOLONG, EACCES, EPERM for an append-only file, ...); 0 for another
    // refusal of the export's own (no scene, the scene file itself, not a regular file, a
    // symbolic link to nothing).
    // Frames are passed over that cannot be loaded (openFrame does not return 0), have no depth
    // image, or whose colour does not cover their depth image (a half-resolution colour image:
    // under half the camera's image size, or the camera's size under the depth image's). Each
    // point takes its pixel's ray from the camera's ray tables, or from linear rays for a depth
    // image of the camera's aspect ratio; for a depth image of another size, the ray with which
    // getCartesianAtPixel places the pixel's point. 0 otherwise. The last frame stays open. A
    // failure to write the file part-way (disk full) throws std::runtime_error, the file closed
    // as far as written.
    int exportLAS(const char* path, bool compress);

    // ---- Scene lists: arrays released by the caller with free_QL_Buffer ----
    // Each sets out to null; 1 without a scene (count untouched); otherwise count is the list
    // length and, when it exceeds the getter's limit, 2 with count 0.
    int getSceneControlTargets(QL_ControlTarget*& out, std::size_t& count) const;
    int getSceneControlTargetDistances(QL_ControlTargetDistance*& out, std::size_t& count) const;
    int getSceneReferencePoints(QL_ReferencePoint*& out, std::size_t& count) const;
    int getSceneGnssDataList(QL_GnssData*& out, std::size_t& count) const;
    // Limit 1000 each.
    int getSceneLengthMeasurements(QL_LengthMeasurement*& out, std::size_t& count) const;
    int getSceneHighResPhotos(QL_Image2D*& out, std::size_t& count) const;
    int getScenePointAnnotations(QL_PointAnnotation*& out, std::size_t& count) const;
    int getScenePhotoAnnotations(QL_PhotoAnnotation*& out, std::size_t& count) const;
    // List lengths without allocating; 0 without a scene.
    std::size_t numSceneControlTargets() const;
    std::size_t numSceneControlTargetDistances() const;
    std::size_t numSceneReferencePoints() const;
    std::size_t numSceneGnssDataList() const;
    std::size_t numSceneHighResPhotos() const;
    std::size_t numSceneLengthMeasurements() const;
    std::size_t numScenePointAnnotations() const;
    std::size_t numScenePhotoAnnotations() const;
    // The RGB pixels (width x height x 3 bytes) of the photo behind a handle. 1 no scene;
    // 2 no such photo; 3 no photo data or a failed decode; 4 a recorded size outside
    // 1..10000; 5 bytes of another kind than an annotation photo's name ending (jpg, jpeg,
    // png, tif, tiff, in any case) or a layout no reader takes (a tiled TIFF); 6 an unknown
    // source. A name with none of the endings answers 0 without writing.
    int getImageData(unsigned handle, unsigned char* out);

    // Releases an array handed out by a getter; null does nothing.
    void free_QL_Buffer(QL_AprilTagInformation* buffer) const;
    void free_QL_Buffer(QL_ControlTarget* buffer) const;
    void free_QL_Buffer(QL_ControlTargetDistance* buffer) const;
    void free_QL_Buffer(QL_ReferencePoint* buffer) const;
    void free_QL_Buffer(QL_GnssData* buffer) const;
    void free_QL_Buffer(QL_LengthMeasurement* buffer) const;
    void free_QL_Buffer(QL_Image2D* buffer) const;
    void free_QL_Buffer(QL_PointAnnotation* buffer) const;
    void free_QL_Buffer(QL_PhotoAnnotation* buffer) const;
    void free_QL_Buffer(QL_PlaneAnnotation* buffer) const;
    void free_QL_Buffer(QL_CylinderAnnotation* buffer) const;

private:
    // The steps of open, run by open so that only the exceptions named above leave it.
    int openScene(const char* path, const char* logPath);
    // Sets the frame's camera up from the loaded keyframe: the last steps of openFrame.
    // Returns 0, or the status code openFrame returns when the camera cannot be set up.
    int setUpFrameCamera();
    void destroyCamera();

    velm_interface::VelmQlFileInterface* scene = nullptr;
    velm_interface::VelmKeyframeData* keyframe = nullptr;
    qgeom::TangentialCamera* camera = nullptr;
    quillon_api::SceneStream* stream = nullptr;
    std::string path;
};
