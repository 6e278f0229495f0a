#include "inference_session.h"

#include "message_text.h"
#include "regular_file.h"
#include "../model/embedded_manifest.h"

#include <oxMemory.h>

#include <sys/sysmacros.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <utility>

namespace ravel {

void (*afterExternalDataChecked)(const std::string& modelPath) = nullptr;

namespace {
// What tells a file from another once its descriptor is closed. The device and inode numbers alone
// do not: the number of a file that is removed goes to the next file made. The size, the
// modification and change times and the birth time (where statx gives it) tell such a new file
// from the one that had the number before.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    uint64_t size = 0;
    timespec modified{}, changed{}, born{};
    bool hasBirth = false;
};

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Whether two identities taken of open files are those of one file.
bool sameFile(const FileIdentity& a, const FileIdentity& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size && sameTime(a.modified, b.modified) &&
           sameTime(a.changed, b.changed) && a.hasBirth == b.hasBirth && (!a.hasBirth || sameTime(a.born, b.born));
}

// The identity of the file open on `fd`; false with errno set when it cannot be had. Where statx
// is missing (a kernel before 4.11, a sandbox that refuses it), fstat serves, without a birth time.
bool readIdentity(int fd, FileIdentity& id) {
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) == 0) {
        const auto time = [](const statx_timestamp& t) { return timespec{t.tv_sec, static_cast<long>(t.tv_nsec)}; };
        id.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
        id.inode = static_cast<ino_t>(sx.stx_ino);
        id.size = sx.stx_size;
        id.modified = time(sx.stx_mtime);
        id.changed = time(sx.stx_ctime);
        id.hasBirth = (sx.stx_mask & STATX_BTIME) != 0;
        id.born = id.hasBirth ? time(sx.stx_btime) : timespec{};
        return true;
    }
    if (errno != ENOSYS && errno != EPERM) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.size = static_cast<uint64_t>(st.st_size);
    id.modified = st.st_mtim;
    id.changed = st.st_ctim;
    id.hasBirth = false;
    return true;
}
}  // namespace

// A file of a model's external data: its bytes, read through the descriptor that was checked
// beneath the model's folder into memory the engine owns, under each name by which the runtime
// finds the file for a location of the model (one file may be named several ways, "w.bin" and
// "./w.bin", or through hard links: it is read once and its bytes serve every name). Being the
// engine's own, the bytes stay as they were read while the runtime works on them, whatever becomes
// of the file (a file cut short under a mapping would end the process with a bus error). The
// runtime copies them into the session it makes, so they are dropped as soon as that session
// exists.
struct ExternalDataFile {
    std::vector<std::string> names;
    std::unique_ptr<char[]> bytes;
    size_t size = 0;
    FileIdentity identity;  // as the file was when it was read
};

InferenceSession::~InferenceSession() {
    cpuMemoryInfo.reset();
    session.reset();
    environment.reset();
}

namespace {
// Reads a regular file whole: the model at `path`, or, with a `folder` descriptor, the file of the
// model's name in that folder. Anything that is not a readable regular file (a directory, a FIFO,
// a device) is refused before any allocation and without waiting on it.
bool readModelFile(const std::string& path, int folder, std::vector<char>& bytes, std::string* error) {
    bool notRegular = false;
    std::string folderPath, name;
    const int fd = folder >= 0 && splitModelPath(path, folderPath, name) ? openRegularFileAt(folder, name, &notRegular)
                                                                         : openRegularFile(path, &notRegular);
    if (fd < 0) {
        if (error)
            *error = (notRegular ? "cannot read model file: " : "cannot open model file: ") + cutForMessage(path, kPathChars);
        return false;
    }
    if (!readWholeFile(fd, bytes, std::numeric_limits<uint64_t>::max())) {
        if (error) *error = "cannot read model file: " + cutForMessage(path, kPathChars);
        return false;
    }
    return true;
}

// A descriptor closed when it goes out of scope.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int d) : fd(d) {}
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    Descriptor(Descriptor&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
};

uint64_t saturatedSum(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

std::string shownLocation(const std::string& location) {
    return "external data location '" + cutForMessage(location) + "'";
}

// Whether an open of an external data location that failed with `error` (0: it opened on
// something other than a regular file) means that no regular file of that name lies in the
// model's folder: nothing is there, the path leads out of the folder or through a link that is not
// followed, or the name is longer than any file's. Any other error (too many open files, no
// permission, no memory) is the system's, about a file that may well be there.
bool namesNoRegularFile(int error) {
    return error == 0 || error == ENOENT || error == ENOTDIR || error == EXDEV || error == ELOOP ||
           error == ENAMETOOLONG || error == ENXIO || error == ENODEV;
}

// Checks every external data location of the model bytes and reads the files they name, so that
// the runtime is handed the bytes of the files checked here and never opens a path itself: it
// would resolve a location against the working directory, accept absolute paths and '..', and
// open the file again after any check, when a symbolic link may have taken its place. A location
// must be relative, without '..' components, and name a regular file beneath the model's folder:
// the folder of the path as given, so a model opened through a link has its data beside the
// link. The runtime takes only some tensors' data from memory (see ExternalDataLocation); a model
// with external data in any other tensor is refused here, before a file is opened, and so is one
// with a location of any other shape.
//
// The folder is opened once (or is the caller's `modelFolder`, when that is a descriptor) and every
// location is opened beneath that descriptor, one at a time: each file is checked, read whole (as
// long as the check found it) through the descriptor of its check and closed before the next is
// opened, so whatever takes a path's place after its check is never read and a model with
// thousands of data files holds two descriptors. A file met before under another spelling of its
// location or another link (the same device and inode, and still the same file: FileIdentity) is
// not read again: its bytes serve that location too. What is held is judged as a whole against
// the memory that was available before the first read: the files read, and the runtime's copy of
// each tensor's range of them. `data` receives one entry per file read. False with the reason in
// `reason`.
bool readExternalData(const std::string& modelPath, int modelFolder, const std::vector<char>& model,
                      std::vector<ExternalDataFile>& data, std::string& reason) {
    data.clear();
    std::vector<ExternalDataLocation> locations;
    switch (externalDataLocations(reinterpret_cast<const uint8_t*>(model.data()), model.size(), locations)) {
    case ExternalDataScan::Complete:
        break;
    case ExternalDataScan::NotProtobuf:
        return true;  // the runtime refuses these bytes itself, with its own reason
    case ExternalDataScan::TooDeep:
        reason = "the model nests its graphs too deeply to check where its external data lies";
        return false;
    }
    if (locations.empty()) return true;
    // Handing the file over would not help such a tensor: the runtime would look for its data
    // under the folder that no path leads into, and fail with a message of its own.
    const auto byPath = std::find_if(locations.begin(), locations.end(),
                                     [](const ExternalDataLocation& l) { return l.readByPath; });
    if (byPath != locations.end()) {
        reason = shownLocation(byPath->location) +
                 " is held by a tensor outside the main graph's initializers and Constant nodes (in a subgraph, "
                 "a function, a sparse tensor or an attribute of another node); keep that tensor's data inside "
                 "the model";
        return false;
    }
    // Each location once, in the model's order; every one is judged by its shape before any file
    // is read.
    std::vector<std::string> distinct;
    std::set<std::string> seen;
    for (const ExternalDataLocation& held : locations) {
        const std::string& location = held.location;
        if (!seen.insert(location).second) continue;
        const std::string shown = shownLocation(location);
        if (location.find('\0') != std::string::npos) {
            reason = shown + " is not a valid file name";
            return false;
        }
        if (!location.empty() && location.front() == '/') {
            reason = shown + " is an absolute path; external data must lie in the model's folder";
            return false;
        }
        for (size_t start = 0; start <= location.size();) {
            size_t slash = location.find('/', start);
            if (slash == std::string::npos) slash = location.size();
            if (location.compare(start, slash - start, "..") == 0) {
                reason = shown + " leaves the model's folder";
                return false;
            }
            start = slash + 1;
        }
        // The runtime takes this location for a memory address given by the offset entry.
        if (location == "*/_ORT_MEM_ADDR_/*") {
            reason = shown + " does not name a file";
            return false;
        }
        distinct.push_back(location);
    }
    // Where each location's tensors take their data: the ranges of its file, each as often as a
    // tensor takes it, since the runtime copies every tensor's bytes on its own.
    std::map<std::string, std::vector<std::pair<uint64_t, uint64_t>>> ranges;
    for (const ExternalDataLocation& held : locations)
        if (held.bytes > 0) ranges[held.location].emplace_back(held.offset, held.bytes);

    std::filesystem::path parent = std::filesystem::path(modelPath).parent_path();
    if (parent.empty()) parent = ".";
    const Descriptor ownFolder(modelFolder >= 0 ? -1 : ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const int folder = modelFolder >= 0 ? modelFolder : ownFolder.fd;
    if (folder < 0) {
        reason = "the model's folder cannot be resolved for its external data";
        return false;
    }
    // The resolved name only tells the user which folder was meant; a folder the system cannot
    // resolve (its absolute name longer than a path may be) is shown by the name it was given.
    std::error_code ec;
    const std::filesystem::path resolvedFolder = std::filesystem::canonical(parent, ec);
    const std::string shownFolder =
        "the model's folder " + cutForMessage(ec ? parent.string() : resolvedFolder.string(), kPathChars);

    const uint64_t available = oxMemory::available();
    uint64_t taken = 0;  // bytes held so far: the files read and the runtime's copies of their tensors
    std::map<std::pair<dev_t, ino_t>, size_t> read;  // the file last read of each device and inode, in `data`
    for (const std::string& location : distinct) {
        const std::string shown = shownLocation(location);
        // The runtime drops one leading "./" from the names it is given and then compares them
        // with the locations as the model writes them, so "./" keeps every location whole
        // ("./w.bin" stays "./w.bin", "sub//w.bin" stays as it is).
        std::string name = "./" + location;
        int openError = 0;
        const Descriptor file(openRegularFileBeneath(folder, location, &openError));
        if (file.fd < 0) {
            reason = namesNoRegularFile(openError)
                         ? shown + " is not a regular file in " + shownFolder
                         : shown + " cannot be opened in " + shownFolder + ": " + std::strerror(openError);
            return false;
        }
        FileIdentity identity;
        if (!readIdentity(file.fd, identity)) {
            reason = shown + " cannot be read: " + std::strerror(errno);
            return false;
        }
        const auto known = read.find({identity.device, identity.inode});
        const bool readBefore = known != read.end() && sameFile(data[known->second].identity, identity);
        const uint64_t size = identity.size;
        // The runtime's copies of this location's tensors: each range as far as it lies in the file
        // (the runtime refuses a tensor that reaches beyond it, and copies nothing of it).
        uint64_t copies = 0;
        for (const auto& [offset, bytes] : ranges[location])
            if (offset < size) copies = saturatedSum(copies, std::min(bytes, size - offset));
        const uint64_t needed = saturatedSum(readBefore ? 0 : size, copies);
        const auto refuse = [&] {
            reason = shown + " needs " + std::to_string(needed) + " bytes (" +
                     (readBefore ? std::string("its file, read before under another name, and ")
                                 : std::to_string(size) + " for its file and ") +
                     std::to_string(copies) + " for the runtime's copies of its tensors), " +
                     (taken == 0 ? std::string()
                                 : "which with the " + std::to_string(taken) +
                                       " bytes needed by the external data before it is ") +
                     "more than the memory available";
            return false;
        };
        if (needed > available - taken) return refuse();
        if (readBefore) {
            data[known->second].names.push_back(std::move(name));
            taken += needed;
            continue;
        }
        std::unique_ptr<char[]> bytes;
        // One byte at least, so that an empty file too has an address to hand over.
        if (size <= std::numeric_limits<size_t>::max())
            bytes.reset(new (std::nothrow) char[std::max<size_t>(static_cast<size_t>(size), 1)]);
        if (!bytes) return refuse();
        if (afterExternalDataChecked) afterExternalDataChecked(modelPath);
        // The descriptor is read once, from the start where its open left it.
        int error = 0;
        const size_t done = readUpTo(file.fd, bytes.get(), static_cast<size_t>(size), &error);
        if (error != 0) {
            reason = shown + " cannot be read: " + std::strerror(error);
            return false;
        }
        if (done < size) {
            reason = shown + " was cut short while it was read: it ended after " + std::to_string(done) + " of its " +
                     std::to_string(size) + " bytes";
            return false;
        }
        taken += needed;
        // A file read before under this number is gone: the number now leads to this one.
        read[{identity.device, identity.inode}] = data.size();
        data.push_back({{std::move(name)}, std::move(bytes), static_cast<size_t>(size), identity});
    }
    return true;
}

std::vector<int64_t> withMarkers(std::vector<int64_t> dims) {
    for (size_t i = 0; i < dims.size(); ++i)
        if (dims[i] < 1) dims[i] = i == 0 ? -1 : -2;
    return dims;
}
}  // namespace

bool InferenceSession::tryProvider(const std::string& id, const std::vector<char>& model,
                                   const std::vector<ExternalDataFile>& externalData, std::string& lastError) {
    OrtSessionOptions* raw = nullptr;
    if (OrtStatus* st = api->CreateSessionOptions(&raw)) {
        lastError = takeStatusMessage(api, st);
        return false;
    }
    RuntimeHandle<OrtSessionOptions> options(api, raw);
    if (OrtStatus* st = api->SetIntraOpNumThreads(raw, std::max(intraOpThreads, 0))) api->ReleaseStatus(st);
    if (OrtStatus* st = api->SetSessionLogSeverityLevel(raw, 2)) api->ReleaseStatus(st);
    // External data comes from the files the engine read alone. The runtime looks for what it does
    // not find among them in this folder, which no path can lead into (it is not a folder), instead
    // of the working directory: data no check has seen is never read.
    if (OrtStatus* st = api->AddSessionConfigEntry(raw, "session.model_external_initializers_file_folder_path",
                                                   "/dev/null")) {
        lastError = "external data folder configuration failed: " + takeStatusMessage(api, st);
        return false;
    }
    if (!externalData.empty()) {
        std::vector<const char*> names;
        std::vector<char*> buffers;
        std::vector<size_t> lengths;
        for (const ExternalDataFile& f : externalData)
            for (const std::string& name : f.names) {
                names.push_back(name.c_str());
                buffers.push_back(f.bytes.get());
                lengths.push_back(f.size);
            }
        if (OrtStatus* st = api->AddExternalInitializersFromFilesInMemory(raw, names.data(), buffers.data(),
                                                                          lengths.data(), names.size())) {
            lastError = "external data configuration failed: " + takeStatusMessage(api, st);
            return false;
        }
    }
    if (id == "DmlExecutionProvider") {
        if (OrtStatus* st = api->AddSessionConfigEntry(raw, "ep.dml.disable_graph_fusion", "1")) {
            lastError = "DirectML provider configuration failed: " + takeStatusMessage(api, st);
            return false;
        }
    }
    if (id == "CUDAExecutionProvider") {
        OrtCUDAProviderOptions cuda{};
        cuda.device_id = 0;
        cuda.cudnn_conv_algo_search = 0;
        cuda.gpu_mem_limit = SIZE_MAX;
        cuda.arena_extend_strategy = 0;
        cuda.do_copy_in_default_stream = 1;
        cuda.has_user_compute_stream = 0;
        cuda.user_compute_stream = nullptr;
        cuda.default_memory_arena_cfg = nullptr;
        if (OrtStatus* st = api->SessionOptionsAppendExecutionProvider_CUDA(raw, &cuda)) {
            lastError = "CUDAExecutionProvider cannot be initialized: " + takeStatusMessage(api, st);
            return false;
        }
    } else if (id != "CPUExecutionProvider") {
        if (OrtStatus* st = api->SessionOptionsAppendExecutionProvider(raw, id.c_str(), nullptr, nullptr, 0)) {
            lastError = id + " cannot be initialized: " + takeStatusMessage(api, st);
            return false;
        }
    }
    OrtSession* created = nullptr;
    if (OrtStatus* st = api->CreateSessionFromArray(environment.get(), model.data(), model.size(), raw, &created)) {
        lastError = "session creation with " + id + " failed: " + takeStatusMessage(api, st);
        return false;
    }
    session.reset(api, created);
    return true;
}

bool InferenceSession::create(const std::string& modelPath, const std::vector<std::string>& providers,
                              std::string* error, int modelFolder) {
    const OrtApi* table = OnnxRuntime::instance().api;
    if (!table) {
        if (error) *error = "ONNX Runtime library is not loaded";
        return false;
    }
    api = table;
    session.reset();
    cpuMemoryInfo.reset();
    environment.reset();
    provider.clear();
    notes.clear();

    std::vector<char> model;
    if (!readModelFile(modelPath, modelFolder, model, error)) return false;
    // The external data lives only until a session is made from it: every way out of here, a
    // refusal, a failed creation or an exception, releases it, and a session made releases it
    // at once.
    const std::string failed = "could not create an ONNX session for " + cutForMessage(modelPath, kPathChars) + " (";
    std::vector<ExternalDataFile> externalData;
    {
        std::string refused;
        if (!readExternalData(modelPath, modelFolder, model, externalData, refused)) {
            if (error) *error = failed + refused + ")";
            return false;
        }
    }

    OrtEnv* env = nullptr;
    // The runtime's log passes through the engine, which escapes the model's names it quotes.
    throwOnStatus(api, api->CreateEnvWithCustomLogger(logRuntimeMessage, nullptr, 2, "qRavel", &env),
                  "CreateEnvWithCustomLogger");
    environment.reset(api, env);
    OrtMemoryInfo* mem = nullptr;
    throwOnStatus(api, api->CreateCpuMemoryInfo(0, 0, &mem), "CreateCpuMemoryInfo");
    cpuMemoryInfo.reset(api, mem);
    std::vector<std::string> available;
    throwOnStatus(api, listAvailableProviders(api, available), "GetAvailableProviders");

    std::string lastError;
    for (const std::string& id : providers) {
        if (std::find(available.begin(), available.end(), id) != available.end()) {
            if (tryProvider(id, model, externalData, lastError)) {
                externalData.clear();
                provider = id;
                return readIO();
            }
            notes += id + ": " + lastError + "\n";
        } else {
            notes += id + ": not provided by this ONNX Runtime build (" +
                     cutForMessage(OnnxRuntime::instance().libraryPath, kPathChars) + ")\n";
        }
    }
    if (tryProvider("CPUExecutionProvider", model, externalData, lastError)) {
        externalData.clear();
        provider = "CPUExecutionProvider";
        return readIO();
    }
    if (error) *error = failed + lastError + ")";
    return false;
}

bool InferenceSession::readIO() {
    inputNames.clear();
    outputNames.clear();
    inputElementTypes.clear();
    inputShapes.clear();
    outputElementTypes.clear();
    outputShapes.clear();
    OrtAllocator* allocator = nullptr;
    throwOnStatus(api, api->GetAllocatorWithDefaultOptions(&allocator), "GetAllocatorWithDefaultOptions");

    auto readSide = [&](bool inputs) {
        size_t count = 0;
        if (inputs)
            throwOnStatus(api, api->SessionGetInputCount(session.get(), &count), "SessionGetInputCount");
        else
            throwOnStatus(api, api->SessionGetOutputCount(session.get(), &count), "SessionGetOutputCount");
        for (size_t i = 0; i < count; ++i) {
            char* rawName = nullptr;
            if (inputs)
                throwOnStatus(api, api->SessionGetInputName(session.get(), i, allocator, &rawName), "SessionGetInputName");
            else
                throwOnStatus(api, api->SessionGetOutputName(session.get(), i, allocator, &rawName),
                              "SessionGetOutputName");
            std::string name = rawName ? rawName : "";
            if (rawName)
                if (OrtStatus* st = api->AllocatorFree(allocator, rawName)) api->ReleaseStatus(st);
            OrtTypeInfo* rawInfo = nullptr;
            if (inputs)
                throwOnStatus(api, api->SessionGetInputTypeInfo(session.get(), i, &rawInfo), "SessionGetInputTypeInfo");
            else
                throwOnStatus(api, api->SessionGetOutputTypeInfo(session.get(), i, &rawInfo),
                              "SessionGetOutputTypeInfo");
            RuntimeHandle<OrtTypeInfo> info(api, rawInfo);
            const OrtTensorTypeAndShapeInfo* tensorInfo = nullptr;
            throwOnStatus(api, api->CastTypeInfoToTensorInfo(rawInfo, &tensorInfo), "CastTypeInfoToTensorInfo");
            int elementType = 0;
            std::vector<int64_t> dims;
            if (tensorInfo) {  // a non-tensor input (sequence, map) has no tensor view
                throwOnStatus(api, api->GetTensorElementType(tensorInfo, &elementType), "GetTensorElementType");
                size_t rank = 0;
                throwOnStatus(api, api->GetDimensionsCount(tensorInfo, &rank), "GetDimensionsCount");
                dims.assign(rank, 0);
                throwOnStatus(api, api->GetDimensions(tensorInfo, dims.data(), rank), "GetDimensions");
            }
            if (inputs) {
                inputNames.push_back(std::move(name));
                inputElementTypes.push_back(elementType);
                inputShapes.push_back(withMarkers(std::move(dims)));
            } else {
                outputNames.push_back(std::move(name));
                outputElementTypes.push_back(elementType);
                outputShapes.push_back(withMarkers(std::move(dims)));
            }
        }
    };
    readSide(true);
    readSide(false);
    return true;
}

std::vector<Tensor> InferenceSession::run(const std::vector<Tensor>& inputs, std::string* error) {
    std::vector<Tensor> result;
    if (!api || !session) {
        if (error) *error = "Run failed: no session";
        return result;
    }
    std::vector<const char*> inNames;
    for (const auto& n : inputNames) inNames.push_back(n.c_str());
    std::vector<const OrtValue*> values;
    for (const auto& t : inputs) values.push_back(t.get());
    if (values.size() > inNames.size()) {
        if (error) *error = "Run failed: more input tensors than graph inputs";
        return result;
    }
    std::vector<const char*> outNames;
    for (const auto& n : outputNames) outNames.push_back(n.c_str());
    std::vector<OrtValue*> outputSlots(outNames.size(), nullptr);
    const auto started = std::chrono::steady_clock::now();
    OrtStatus* st = api->Run(session.get(), nullptr, inNames.data(), values.data(), values.size(), outNames.data(),
                             outNames.size(), outputSlots.data());
    ++runCalls;
    runNanoseconds += static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count());
    if (st) {
        // The hint reads the whole text; the message quotes it cut.
        const char* raw = api->GetErrorMessage(st);
        const std::string hint = addOutOfMemoryHint(raw ? raw : "");
        const std::string text = takeStatusMessage(api, st);
        if (error) *error = "Run failed: " + text + hint;
        for (OrtValue* v : outputSlots)
            if (v) api->ReleaseValue(v);
        return result;
    }
    result.reserve(outputSlots.size());
    for (OrtValue* v : outputSlots) result.emplace_back(api, v);
    return result;
}

Tensor InferenceSession::makeTensor(const std::vector<int64_t>& shape, void* data, size_t count, size_t elementSize,
                                    int type, const char* maker, const char* typeName, std::string* error) {
    size_t expected = 0;
    if (!checkedDimProduct(shape, 0, SIZE_MAX, expected) || expected != count) {
        if (error) *error = std::string(maker) + ": data size does not match the shape";
        return {};
    }
    if (!api || !cpuMemoryInfo) {
        if (error) *error = std::string("CreateTensorWithDataAsOrtValue (") + typeName + ") failed: no session";
        return {};
    }
    OrtValue* value = nullptr;
    if (OrtStatus* st = api->CreateTensorWithDataAsOrtValue(cpuMemoryInfo.get(), data, count * elementSize,
                                                            shape.data(), shape.size(), type, &value)) {
        if (error)
            *error = std::string("CreateTensorWithDataAsOrtValue (") + typeName + ") failed: " + takeStatusMessage(api, st);
        else
            api->ReleaseStatus(st);
        return {};
    }
    return Tensor(api, value);
}

Tensor InferenceSession::makeTensorF32(const std::vector<int64_t>& shape, std::vector<float>& data, std::string* error) {
    return makeTensor(shape, data.data(), data.size(), 4, 1, "makeTensorF32", "float32", error);
}
Tensor InferenceSession::makeTensorI32(const std::vector<int64_t>& shape, std::vector<int32_t>& data,
                                       std::string* error) {
    return makeTensor(shape, data.data(), data.size(), 4, 6, "makeTensorI32", "int32", error);
}
Tensor InferenceSession::makeTensorI64(const std::vector<int64_t>& shape, std::vector<int64_t>& data,
                                       std::string* error) {
    return makeTensor(shape, data.data(), data.size(), 8, 7, "makeTensorI64", "int64", error);
}

bool InferenceSession::customMetadata(const std::string& key, std::string* value, std::string* error) const {
    if (!api || !session) {
        if (error) *error = "no session";
        return false;
    }
    OrtModelMetadata* rawMeta = nullptr;
    if (OrtStatus* st = api->SessionGetModelMetadata(session.get(), &rawMeta)) {
        const std::string text = takeStatusMessage(api, st);
        if (error) *error = text;
        return false;
    }
    RuntimeHandle<OrtModelMetadata> meta(api, rawMeta);
    OrtAllocator* allocator = nullptr;
    if (OrtStatus* st = api->GetAllocatorWithDefaultOptions(&allocator)) {
        const std::string text = takeStatusMessage(api, st);
        if (error) *error = text;
        return false;
    }
    char* raw = nullptr;
    if (OrtStatus* st = api->ModelMetadataLookupCustomMetadataMap(rawMeta, allocator, key.c_str(), &raw)) {
        const std::string text = takeStatusMessage(api, st);
        if (error) *error = text;
        return false;
    }
    if (!raw) return false;
    if (value) *value = raw;
    if (OrtStatus* st = api->AllocatorFree(allocator, raw)) api->ReleaseStatus(st);
    return true;
}

std::vector<int64_t> resolveDynamicDims(const std::vector<int64_t>& shape, int64_t batch, int64_t perPatch) {
    std::vector<int64_t> out = shape;
    for (auto& d : out) {
        if (d == -1)
            d = batch;
        else if (d == -2)
            d = perPatch;
    }
    return out;
}

bool checkedDimProduct(const std::vector<int64_t>& shape, size_t from, size_t limit, size_t& product) {
    size_t p = 1;
    for (size_t i = from; i < shape.size(); ++i) {
        const int64_t d = shape[i];
        if (d < 0 || (d > 0 && p > limit / static_cast<size_t>(d))) return false;
        p *= static_cast<size_t>(d);
    }
    product = p;
    return true;
}

namespace {
// The dimensions of a type-and-shape record; a failure status is released and gives false.
bool readDims(const OrtApi* api, const OrtTensorTypeAndShapeInfo* info, std::vector<int64_t>& dims) {
    size_t rank = 0;
    if (OrtStatus* st = api->GetDimensionsCount(info, &rank)) {
        api->ReleaseStatus(st);
        return false;
    }
    dims.assign(rank, 0);
    if (OrtStatus* st = api->GetDimensions(info, dims.data(), rank)) {
        api->ReleaseStatus(st);
        return false;
    }
    return true;
}
}  // namespace

const float* floatOutputData(const Tensor& tensor, size_t* count) {
    const OrtApi* api = tensor.api();
    if (!api || !tensor) return nullptr;
    OrtTensorTypeAndShapeInfo* rawInfo = nullptr;
    if (OrtStatus* st = api->GetTensorTypeAndShape(tensor.get(), &rawInfo)) {
        api->ReleaseStatus(st);
        return nullptr;
    }
    RuntimeHandle<OrtTensorTypeAndShapeInfo> info(api, rawInfo);
    int type = 0;
    if (OrtStatus* st = api->GetTensorElementType(rawInfo, &type)) {
        api->ReleaseStatus(st);
        return nullptr;
    }
    if (type != 1) return nullptr;
    const void* data = nullptr;
    if (OrtStatus* st = api->GetTensorData(tensor.get(), &data)) {
        api->ReleaseStatus(st);
        return nullptr;
    }
    if (count && data) {
        std::vector<int64_t> dims;
        if (!readDims(api, rawInfo, dims)) return nullptr;
        size_t n = 1;
        for (int64_t d : dims) n *= static_cast<size_t>(d < 0 ? 0 : d);
        *count = n;
    }
    return static_cast<const float*>(data);
}

std::vector<int64_t> tensorDims(const Tensor& tensor) {
    const OrtApi* api = tensor.api();
    if (!api || !tensor) return {};
    OrtTensorTypeAndShapeInfo* raw = nullptr;
    if (OrtStatus* st = api->GetTensorTypeAndShape(tensor.get(), &raw)) {
        api->ReleaseStatus(st);
        return {};
    }
    RuntimeHandle<OrtTensorTypeAndShapeInfo> info(api, raw);
    std::vector<int64_t> dims;
    if (!readDims(api, raw, dims)) return {};
    return dims;
}

}  // namespace ravel
