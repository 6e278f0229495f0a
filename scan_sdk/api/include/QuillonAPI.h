// Quillon_x64: reads the scene files of the depth-imaging scanner. Construct a QuillonAPI,
// open a scene file, then open, query and close its frames by index.
//
// Every operation that can fail returns a status code (0 is success). Exceptions are not a
// reporting channel, except for a failed internal consistency check (HVInternalException)
// and the reader exceptions listed below, which reach the caller where a file defeats a
// check the library names.
//
// Needs only the C++ standard library; link with libQuillon_x64.so.
#pragma once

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

namespace velm_interface {
class VelmQlFileInterface;
class VelmKeyframeData;
} // namespace velm_interface
class TangentialCamera;

class QUILLON_API_EXPORT QuillonAPI {
public:
    QuillonAPI();
    ~QuillonAPI();
    QuillonAPI(const QuillonAPI&) = delete;
    QuillonAPI& operator=(const QuillonAPI&) = delete;

    // Opens a scene file (UTF-8 path) and reads its metadata; logPath may be null.
    // 0 read; 1 stream not opened; 2 not a regular file (or a null path); 3 reader
    // exception; 5 refused LightData variant.
    int open(const char* path, const char* logPath);
    // The scene's frame count; 0 with no scene.
    int getFrameCount();

    // Loads frame index of the open scene. 0 opened; 1 never opened; 2 no scene record;
    // 3 stream not open; 4 metadata not read; 5 no frames; 6 index out of range;
    // 7 reader exception.
    int openFrame(int index);
    // Empties the current frame; the frame object stays for reuse.
    void closeFrame();

private:
    // Sets the frame's camera up from the loaded keyframe: the last steps of openFrame.
    // Returns 0, or the status code openFrame returns when the camera cannot be set up.
    int setUpFrameCamera();
    void destroyCamera();

    velm_interface::VelmQlFileInterface* scene = nullptr;
    velm_interface::VelmKeyframeData* keyframe = nullptr;
    TangentialCamera* camera = nullptr;
    std::ifstream* stream = nullptr;
    std::string path;
};
