/*
 * Loads complete scenes and single keyframes from the offsets the metadata pass left behind.
 * readWholeFile finds the file kind, reads the metadata, deciphers and indexes a LightData payload
 * where needed, then unpacks keyframe after keyframe, either on the calling thread or as
 * UnpackKFJob objects on a queue with one worker. In the queued form the calling thread alone
 * reads the file, and jobs report through WholeFileShared, which has separate locks for progress,
 * the temporary file and the first error. metadataRead is false while keyframes load and turns
 * true after the last one.
 */
#include "velm/SceneRecord.h"
#include "velm/ExchangeReader.h"
#include "velm/PathKind.h"

#include "velm/ValueReaders.h"

#include "qbase/Assert.h"
#include "qbase/MemInStreamBuffer.h"
#include "qbase/ThreadPool.h"

#include <ext/stdio_filebuf.h>

#include <cstdio>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

namespace velm_interface {

void decipherPayload(const VelmQlFileInterface& scene, int variantWord, std::uint8_t* out, const std::uint8_t* in,
                     std::size_t length) {
    // The cast turns a negative word into a large one, which decipherBytes refuses together with
    // other values from 2 up.
    decipherBytes(scene.cipher, static_cast<std::uint32_t>(variantWord), out, in, length);
}

void readPartlyEncipheredBlock(const RecordSource& source, std::int32_t size, std::string& out) {
    std::istream& in = *source.stream;
    if (size < 0 || static_cast<std::uint64_t>(size) > bytesLeft(in)) throwRead(3);
    if (!*source.partlyEnciphered) {
        out.resize(static_cast<std::size_t>(size));
        if (size > 0) in.read(out.data(), size);
        if (!in) throwRead(3);
        return;
    }
    if (size < 4) throwRead(3);
    const std::uint32_t n = readU32(in);
    // Layout of an enciphered record: a 4-byte n, n enciphered bytes, then plain bytes. Size 104
    // with n = 20 gives 100 bytes out, 20 deciphered and 80 copied. size is at least 4 by now, so
    // the subtraction cannot wrap.
    if (!in || n > static_cast<std::uint32_t>(size) - 4u) throwRead(3);
    out.resize(static_cast<std::size_t>(size) - 4);
    if (n > 0) {
        in.read(out.data(), n);
        if (!in) throwRead(3);
        auto* bytes = reinterpret_cast<std::uint8_t*>(out.data());
        decipherPayload(*source.scene, static_cast<int>(source.scene->variantWord), bytes, bytes, n);
    }
    const std::size_t rest = out.size() - n;
    if (rest > 0) in.read(out.data() + n, static_cast<std::streamsize>(rest));
    if (!in) throwRead(3);
}

// Judges a keyframe by the share of depth pixels above zero, at least a fifth: in a 10 by 10 image
// 19 fail and 21 pass. A nonzero ppDone or an absent depth image passes without counting.
bool keyframeDepthValid(std::uint32_t ppDone, const CVD::BasicImage<unsigned short>& depth) {
    if (ppDone != 0) return true;
    const int w = depth.size().x, h = depth.size().y;
    if (depth.data() == nullptr || w < 1 || h < 1) return true;
    std::uint64_t positive = 0;
    for (int y = 0; y < h; ++y) {
        const unsigned short* row = depth[y];
        for (int x = 0; x < w; ++x) positive += row[x] > 0;
    }
    return static_cast<double>(positive) >= 0.2 * static_cast<double>(std::uint64_t(w) * std::uint64_t(h));
}

void VelmQlFileInterface::readKeyframe(std::istream& in, int index, VelmKeyframeData& keyframe) {
    // The offsets exist after a metadata pass, so error 4 guards against calling too early and
    // error 5 against an index outside the list.
    if (!metadataRead || keyframeOffsets.empty()) throwRead(4);
    if (index < 0 || static_cast<std::size_t>(index) >= keyframeOffsets.size()) throwRead(5);
    const std::uint32_t offset = keyframeOffsets[static_cast<std::size_t>(index)];
    const std::int32_t size = static_cast<std::int32_t>(static_cast<std::uint32_t>(
        static_cast<std::uint64_t>(keyframeSizes.size() > static_cast<std::size_t>(index) ? keyframeSizes[index] : 0)));
    const bool exchange = tarvolinde_interface::isExchangeFile(in);
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    if (exchange)
        tarvolinde_interface::unpackExchangeKeyframe(keyframe, in);
    else
        unpackKeyframe(keyframe, in, size > 0 ? static_cast<std::uint64_t>(size) : 0, true, false, false, true);
    if (!keyframe.valid) throwRead(3);
}

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};

// State of one whole-file read that the jobs reach through their functions.
struct WholeFileShared {
    std::mutex progressMutex;
    float total = 0.0f;
    float lastReported = 0.0f;
    float share = 0.0f;
    SharedProgress* handler = nullptr;

    std::mutex tempMutex;
    std::uint32_t writePosition = 0;
    std::FILE* handle = nullptr;

    std::mutex errorMutex;
    std::exception_ptr firstError;

    void progressStep() {
        std::lock_guard<std::mutex> lk(progressMutex);
        total += share;
        if (!handler) return;
        // The first step is reported, later ones after a gain of 0.01. With 1000 keyframes a step
        // is 0.0005, so roughly one step in twenty reaches the handler.
        if (lastReported > 0.0f && total - lastReported < 0.01f) return;
        handler->report(total);
        lastReported = total;
    }

    std::uint32_t writeToTemp(const std::string& record) {
        std::lock_guard<std::mutex> lk(tempMutex);
        const std::uint32_t p = writePosition;
        writePosition += static_cast<std::uint32_t>(record.size());
        // tmpfile may have returned null; that comes to light here, when a record needs the file,
        // so scenes without deferred images still load.
        HV_CHECK_INPUT(handle != nullptr, "no temporary file for deferred images");
        std::fseek(handle, static_cast<long>(p), SEEK_SET);
        const std::size_t written = std::fwrite(record.data(), 1, record.size(), handle);
        HV_CHECK_INPUT(written == record.size(), "temporary file write failed");
        return p;
    }
};

// Offsets arrive counted from the start of the record: 120 with a base of 5000 becomes 5120.
void moveDeferredOffsets(VelmKeyframeData& kf, std::uint32_t base) {
    kf.deferredColourOffset += base;
    kf.deferredDepthOffset += base;
    kf.deferredGreyOffset += base;
}

// Owns the record's bytes but borrows target, onKeyframe and shared, which must outlive it;
// readWholeFile sees to that by waiting for the queue. Errors are kept in shared, where the first
// one wins.
class UnpackKFJob : public HVFunctional {
public:
    VelmKeyframeData* target = nullptr;
    std::string record;
    bool isExchange = false;
    bool partlyEnciphered = false;
    bool disallowDeferred = false;
    bool preferAlternate = false;
    bool metadataOnly = false;
    bool skipImages = false;
    std::uint32_t base = 0;
    std::uint32_t ppDone = 0;
    const std::function<void(VelmKeyframeData*)>* onKeyframe = nullptr;
    WholeFileShared* shared = nullptr;

    void run() override {
        try {
            unpack();
        } catch (...) {
            // The queue's worker does not catch: the failure goes to the reading thread.
            std::lock_guard<std::mutex> lk(shared->errorMutex);
            if (!shared->firstError) shared->firstError = std::current_exception();
        }
        // Swapping with an empty string releases the memory at once, whereas clear() may keep the
        // capacity as long as the job object lives.
        std::string().swap(record);
    }

private:
    void unpack() {
        HV_CHECK_INPUT(target != nullptr, "keyframe job without a target");
        MemInStreamBuffer buf(record.data(), record.size());
        std::istream in(&buf);
        if (isExchange)
            tarvolinde_interface::unpackExchangeKeyframe(*target, in);
        else
            unpackKeyframe(*target, in, record.size(), preferAlternate, metadataOnly, skipImages, disallowDeferred);
        // Deferred sections are re-read later at their stored positions: positions inside the
        // record become positions in the file (or in the temporary file).
        if (target->deferredImages) {
            // The deciphered record has no counterpart in the file, being plain and four bytes
            // shorter, so its offsets must refer to the copy in the temporary file.
            if (partlyEnciphered) base = shared->writeToTemp(record);
            moveDeferredOffsets(*target, base);
        }
        const bool ok = keyframeDepthValid(ppDone, target->depthImage);
        // A keyframe with too little depth stays in the list, marked by a zero image size, so
        // indexes keep matching the file; it is not passed to onKeyframe.
        if (!ok) target->cameraImageSize = {0, 0};
        if (ok && !metadataOnly && onKeyframe && *onKeyframe) (*onKeyframe)(target);
        if (!skipImages) shared->progressStep();
    }
};

} // namespace

bool VelmQlFileInterface::readWholeFile(const std::string& path, SharedProgress* progress,
                                        const std::set<int>* exclusion, bool parallel, bool preferAlternate,
                                        std::function<void(VelmKeyframeData*)> onKeyframe, bool skipImages) {
    // Only a regular file is opened (as the facade's open requires): a FIFO would hold the
    // open until a writer comes, and a device may read without end. The file is read through
    // the descriptor whose kind was tested, never through its path again.
    const int fd = openRegularFileForReading(path);
    if (fd < 0) return false;
    __gnu_cxx::stdio_filebuf<char> fileBuffer(fd, std::ios_base::in | std::ios_base::binary);
    // Once open, the GNU filebuf owns the descriptor and closes it on destruction; if it is not
    // open, the descriptor has to be closed by hand.
    if (!fileBuffer.is_open()) {
        ::close(fd);
        return false;
    }
    std::istream file(&fileBuffer);
    readWholeFile(file, progress, exclusion, parallel, preferAlternate, std::move(onKeyframe), skipImages);
    return true;
}

void VelmQlFileInterface::readWholeFile(std::istream& file, SharedProgress* progress, const std::set<int>* exclusion,
                                        bool parallel, bool preferAlternate,
                                        std::function<void(VelmKeyframeData*)> onKeyframe, bool skipImages) {
    file.clear();
    // readBlocks counts from the current position, and detectFileKind puts the position back, so
    // the rewind has to come first.
    file.seekg(0);
    // The temporary file of a partly enciphered scene's deferred images.
    std::unique_ptr<std::FILE, FileCloser> handle;

    kind = detectFileKind(file);
    const bool isExchange = kind == Exchange;
    if (isExchange)
        tarvolinde_interface::readExchangeScene(*this, file);
    else
        readMetadata(kind, file, false, false, skipImages, false);
    file.clear();
    metadataRead = false;

    // Declared in this order so that the stream is destroyed before its buffer, and the buffer
    // before the bytes it reads.
    std::string payload;
    std::unique_ptr<MemInStreamBuffer> payloadBuffer;
    std::unique_ptr<std::istream> payloadStream;
    std::istream* source = &file;
    bool partlyEnciphered = false;
    if (kind == LightData) {
        file.seekg(16);
        variantWord = readU32(file);
        file.clear();
        if (variantWord == 0 && headerLength > 0) {
            cipher = CipherSettings::fromEnvironment();
            file.seekg(0, std::ios_base::end);
            const std::uint64_t length = position(file);
            // Keeps the subtraction below from wrapping and the payload offsets within 32 bits;
            // headerLength equal to length gives an empty payload.
            if (length > 0xFFFFFFFFull || headerLength > length) throwRead(8);
            file.seekg(static_cast<std::streamoff>(headerLength));
            payload.resize(static_cast<std::size_t>(length - headerLength));
            file.read(payload.data(), static_cast<std::streamsize>(payload.size()));
            if (!file) throwRead(8);
            auto* bytes = reinterpret_cast<std::uint8_t*>(payload.data());
            decipherPayload(*this, 0, bytes, bytes, payload.size());
            // The list is rebuilt because offsets now count from the start of the payload, not of
            // the file.
            keyframeOffsets.clear();
            keyframeSizes.clear();
            payloadBuffer = std::make_unique<MemInStreamBuffer>(payload.data(), payload.size());
            payloadStream = std::make_unique<std::istream>(payloadBuffer.get());
            std::istream& ps = *payloadStream;
            while (ps.good()) {
                std::uint32_t type = readU32(ps);
                const std::int32_t size = readI32(ps);
                if (ps.fail()) break;
                type = unscrambleRecordType(kind, type);
                if (size < 0) throwRead(8);
                if (type >= 1000 && type <= 0x7FFFFFFFu) {
                    keyframeOffsets.push_back(static_cast<std::uint32_t>(position(ps)));
                    keyframeSizes.push_back(size);
                }
                skipBytes(ps, static_cast<std::uint64_t>(size));
            }
            ps.clear();
            source = &ps;
        } else if (static_cast<std::int32_t>(variantWord) > 0) {
            cipher = CipherSettings::fromEnvironment();
            partlyEnciphered = true;
            handle.reset(std::tmpfile());
        }
    }
    file.clear();
    file.seekg(0);
    source->clear();

    const std::size_t n = keyframeOffsets.size();
    // For a deciphered payload this holds the keyframes found against the count that the metadata
    // pass left.
    if (n != frameCount || n != keyframeSizes.size()) throwRead(3);
    WholeFileShared shared;
    // Keyframes make up half of the progress range: 50 of them add 0.01 each. The test on n avoids
    // a division by zero.
    shared.share = n ? 0.5f / static_cast<float>(n) : 0.0f;
    shared.handler = progress;
    shared.handle = handle.get();
    const RecordSource recordSource{&partlyEnciphered, source, this};
    auto sizeOf = [&](std::size_t i) {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(keyframeSizes[i])));
    };
    auto excluded = [&](std::size_t i) { return exclusion && exclusion->count(static_cast<int>(i)) > 0; };

    if (parallel && n > 1) {
        // Sized in full before the first job, because jobs hold pointers to the elements and
        // growth would move them.
        keyframes.assign(n, VelmKeyframeData());
        {
            ThreadPool pool(1);
            JobQueue queue(&pool, 1, false, false, 9999999);
            // A read error waits until the queue is idle, since jobs already queued still write to
            // keyframes and shared.
            std::exception_ptr readError;
            try {
                for (std::size_t i = 0; i < n; ++i) {
                    source->clear();
                    source->seekg(static_cast<std::streamoff>(keyframeOffsets[i]));
                    auto job = std::make_unique<UnpackKFJob>();
                    job->wantsPool = job->wantsAllocator = true;
                    job->target = &keyframes[i];
                    job->isExchange = isExchange;
                    job->partlyEnciphered = partlyEnciphered;
                    job->preferAlternate = preferAlternate;
                    job->metadataOnly = excluded(i);
                    job->skipImages = skipImages;
                    job->base = keyframeOffsets[i];
                    job->ppDone = ppDone;
                    job->onKeyframe = excluded(i) ? nullptr : &onKeyframe;
                    job->shared = &shared;
                    readPartlyEncipheredBlock(recordSource, sizeOf(i), job->record);
                    // After a successful push the queue owns the job; otherwise the unique_ptr
                    // still does and deletes it.
                    if (queue.push(job.get())) job.release();
                }
            } catch (...) {
                readError = std::current_exception();
            }
            queue.waitUntilIdle();
            queue.collectFinished(nullptr);
            if (readError) std::rethrow_exception(readError);
        }
        if (shared.firstError) std::rethrow_exception(shared.firstError);
    } else {
        keyframes.clear();
        // With room for n from the start, emplace_back does not move earlier elements, and
        // pointers given to onKeyframe stay good for the rest of the loop.
        keyframes.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            const std::int32_t size = sizeOf(i);
            source->clear();
            source->seekg(static_cast<std::streamoff>(keyframeOffsets[i]));
            // Reports what was done before this keyframe: the fourth of 10 reports 0.15.
            if (progress) progress->report(shared.total);
            const bool inSet = excluded(i);
            keyframes.emplace_back();
            VelmKeyframeData& kf = keyframes.back();
            if (partlyEnciphered) {
                std::string record;
                readPartlyEncipheredBlock(recordSource, size, record);
                MemInStreamBuffer buf(record.data(), record.size());
                std::istream rin(&buf);
                unpackKeyframe(kf, rin, record.size(), preferAlternate, inSet, skipImages, false);
                if (kf.deferredImages) moveDeferredOffsets(kf, shared.writeToTemp(record));
            } else if (isExchange) {
                tarvolinde_interface::unpackExchangeKeyframe(kf, *source);
            } else {
                // Deferred offsets are not shifted here, unlike in the jobs: the keyframe is
                // unpacked straight from source, at its own positions.
                unpackKeyframe(kf, *source, size > 0 ? static_cast<std::uint64_t>(size) : 0, preferAlternate, inSet,
                               skipImages, false);
            }
            if (!skipImages) {
                if (!keyframeDepthValid(ppDone, kf.depthImage))
                    kf.cameraImageSize = {0, 0};
                else if (!inSet && onKeyframe)
                    onKeyframe(&kf);
            }
            shared.total += shared.share;
        }
    }
    metadataRead = true;
    onKeyframe = nullptr;
}

} // namespace velm_interface
