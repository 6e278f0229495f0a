// The facade: construction, open with its log and summary, and frame opening.
#include "qbase/Assert.h"
#include "qbase/RgbPredictiveCodec.h"
#include "velm/ExchangeReader.h"
#include "velm/PathKind.h"
#include "velm/ReadException.h"
#include "velm/SceneRecord.h"

#define QUILLON_BASE_EXCEPTIONS_DECLARED
#include "QuillonAPI.h"

#include "DocumentedExceptions.h"
#include "SameFile.h"
#include "SceneFrames.h"
#include "SceneStream.h"

#include <ext/stdio_filebuf.h>
#include <unistd.h>

#include <locale>
#include <memory>

using velm_interface::ReadException;
using velm_interface::VelmKeyframeData;
using velm_interface::VelmQlFileInterface;

QuillonAPI::QuillonAPI() {
    RgbPredictiveCodec::buildCodeTables();
    RgbPredictiveCodec::buildDecodeTables();
}

QuillonAPI::~QuillonAPI() {
    delete stream;
    delete scene;
    delete keyframe;
    destroyCamera();
}

namespace {

// The log of one open: written in the classic locale whatever the process's locale is,
// every line flushed; closed when the call returns. It is written only where its path names a
// regular file or nothing yet, and never onto the scene file: the path is opened once, without
// blocking and without truncating, and the descriptor tells which file it reached before it is
// emptied (a FIFO would hold the open until a reader comes, a device is no log, and emptying
// the scene would destroy it). Any other path leaves the open without a log, as an unwritable
// one does.
class OpenLog {
public:
    OpenLog(const char* logPath, const quillon_api::FileIdentity& scene) {
        if (!logPath) return;
        const int fd = quillon_api::openOutputOtherThan(logPath, scene);
        if (fd < 0) return;
        buffer_ = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, std::ios_base::out);
        if (!buffer_->is_open()) {
            ::close(fd);
            buffer_.reset();
            return;
        }
        out_.rdbuf(buffer_.get());
        out_.imbue(std::locale::classic());
    }
    void line(const std::string& text) {
        if (buffer_) out_ << text << std::endl;
    }
    template <class T>
    void value(const char* label, T v) {
        if (buffer_) out_ << label << v << std::endl;
    }
    bool isOpen() const { return buffer_ != nullptr; }

private:
    std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> buffer_;
    std::ostream out_{nullptr};
};

} // namespace

int QuillonAPI::open(const char* filePath, const char* logPath) {
    return quillon_api::onlyDocumentedExceptions([&] { return openScene(filePath, logPath); });
}

int QuillonAPI::openScene(const char* filePath, const char* logPath) {
    // The process's C locale is left alone: the log carries its own classic locale.
    path = filePath ? filePath : "";
    if (!stream) {
        stream = new quillon_api::SceneStream;
    } else if (stream->is_open()) {
        stream->close();
        stream->clear();
    }
    // The scene is opened first, so that the log is compared with the file open reads: a log
    // naming that file is not opened, and the open goes on without a log. Where no scene could
    // be opened, the log is still never the file the scene path names.
    const bool regular = velm_interface::isRegularFilePath(path);
    const bool opened = regular && stream->open(path);
    OpenLog log(logPath, opened ? stream->identity() : quillon_api::identityOfPath(filePath));
    if (!regular) {
        log.line("Given path is not a file!");
        return 2;
    }
    if (!opened) {
        log.line("Can't open file stream.");
        return 1;
    }
    if (!scene)
        scene = new VelmQlFileInterface;
    else
        scene->clear();

    try {
        scene->kind = velm_interface::detectFileKind(*stream);
        scene->readMetadata(scene->kind, *stream, true, true, false, true);
    } catch (const ReadException& e) {
        log.line("ERROR: " + velm_interface::readExceptionMessage(e.code));
        return 3;
    }
    if (scene->kind == velm_interface::LightData && static_cast<std::int32_t>(scene->variantWord) > 0) {
        stream->close();
        stream->clear();
        scene->clear();
        log.line("ERROR: QLX format is not supported.");
        return 5;
    }
    if (log.isOpen()) {
        log.line("==== Summary: ====");
        log.value("Number of frames: ", static_cast<std::int32_t>(scene->frameCount));
        log.value("High Res: ", static_cast<std::int32_t>(scene->highResCount));
        log.value("Scan Time: ", scene->scanTime);
        log.value("Scene ID: ", static_cast<std::int64_t>(scene->sceneId));
        log.value("PP done: ", static_cast<std::int32_t>(scene->ppDone));
        log.value("Base Scene PP done: ", scene->basePpDone);
        log.value("Append start: ", static_cast<std::int32_t>(scene->appendStart));
        log.value("Output transform code: ", static_cast<std::int32_t>(scene->outputTransformCode));
        log.line("Read QL success.");
    }
    return 0;
}

int QuillonAPI::getFrameCount() { return scene ? quillon_api::framesHeld(*scene) : 0; }

int QuillonAPI::openFrame(int index) {
    if (!stream) return 1;
    if (!scene) return 2;
    if (!stream->is_open()) return 3;
    if (!scene->metadataRead) return 4;
    const int count = quillon_api::framesHeld(*scene);
    if (count < 1) return 5;
    if (index < 0 || index >= count) return 6;
    if (keyframe)
        keyframe->clear();
    else
        keyframe = new VelmKeyframeData;
    return quillon_api::onlyDocumentedExceptions([&] {
        try {
            scene->readKeyframe(*stream, index, *keyframe);
        } catch (const ReadException&) {
            return 7;
        } catch (const tarvolinde_interface::ReadException&) {
            return 7;
        }
        return setUpFrameCamera();
    });
}

void QuillonAPI::closeFrame() {
    if (keyframe) keyframe->clear();
}
