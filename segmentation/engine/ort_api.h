// Hand-declared view of the ONNX Runtime C API function table, version 23.
//
// The engine never links against the runtime and no runtime header is available, so the
// table is declared here as a struct whose members sit exactly at the byte offsets of the
// real table (entry i at offset 8 * i). Only the entries the engine calls are named; the
// gaps between them are reserved pointer slots. Every named entry is checked at compile
// time against its documented slot index, so a miscounted gap fails the build instead of
// calling the wrong function at run time.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Describes the ONNX Runtime's C interface well enough to call it through pointers alone, with no
// link-time dependency. Control enters through the exported OrtGetApiBase, whose OrtApiBase yields
// the OrtApi table for a requested version; calls into the runtime then go through that table. The
// Ort* structs are left incomplete, so the engine can only pass their pointers back to the
// runtime. Entries that return OrtStatus* give null on success and otherwise a status the caller
// must release. Objects handed out through an `out` parameter mostly have a matching Release
// entry, which RuntimeReleaser in onnx_runtime.h selects by type. The static_asserts at the end
// tie the declared layout to the binary one.
struct OrtStatus;
struct OrtEnv;
struct OrtSession;
struct OrtSessionOptions;
struct OrtMemoryInfo;
struct OrtValue;
struct OrtTypeInfo;
// Reached in two ways with different ownership: CastTypeInfoToTensorInfo lends one that lives
// inside its OrtTypeInfo, while GetTensorTypeAndShape hands over one that the caller releases.
// Wrapping a lent one in a RuntimeHandle would release it twice.
struct OrtTensorTypeAndShapeInfo;
struct OrtModelMetadata;
struct OrtRunOptions;
struct OrtAllocator;

// Legacy CUDA provider options record (64 bytes on x86-64).
struct OrtCUDAProviderOptions {
    // The runtime reads this record by byte offset, so the order and width of the members are
    // fixed; the two leading ints fill bytes 0 to 7 and leave gpu_mem_limit aligned at 8 without
    // padding.
    int device_id;
    int cudnn_conv_algo_search;
    size_t gpu_mem_limit;
    int arena_extend_strategy;
    int do_copy_in_default_stream;
    // Ends at byte 28; the compiler adds 4 bytes of padding so that the pointer after it starts at
    // 32.
    int has_user_compute_stream;
    void* user_compute_stream;
    void* default_memory_arena_cfg;
    int tunable_op_enable;
    int tunable_op_tuning_enable;
    // Ends at byte 60; 4 bytes of tail padding bring the record to 64, a multiple of its 8-byte
    // alignment.
    int tunable_op_max_tuning_duration_ms;
};

struct OrtApi;

struct OrtApiBase {
    // Gives null when the library does not support the requested version, which OnnxRuntime::load
    // takes as a reason to try the next candidate.
    const OrtApi* (*GetApi)(uint32_t version);
    // Usable before any table has been obtained, so load can name the version of a library it
    // skips. The text belongs to the library and is not freed.
    const char* (*GetVersionString)();
};

using OrtGetApiBaseFn = const OrtApiBase* (*)();

// Receives each message of the runtime's log that an environment made with
// CreateEnvWithCustomLogger lets through: the caller's `param`, the severity (an OrtLoggingLevel,
// 0 verbose .. 4 fatal), the category ("onnxruntime"), the logger's id, the place in the runtime's
// sources ("graph.cc:4885 CleanUnusedInitializersAndNodeArgs") and the message. It may be called
// from any of the runtime's threads.
using OrtLoggingFunction = void (*)(void* param, int severity, const char* category, const char* logId,
                                    const char* codeLocation, const char* message);

// Only ever used through the pointer GetApi returns; the engine does not fill one in. The checks
// below prove positions, not signatures: a wrong parameter list in the right slot still compiles
// and misbehaves at the call.
struct OrtApi {
    void* slot0_CreateStatus;                                                              // 0
    int (*GetErrorCode)(const OrtStatus*);                                                 // 1
    // The text is owned by the status, so it has to be copied before ReleaseStatus, as
    // takeStatusMessage does.
    const char* (*GetErrorMessage)(const OrtStatus*);                                      // 2
    OrtStatus* (*CreateEnv)(int logLevel, const char* logId, OrtEnv** out);               // 3
    OrtStatus* (*CreateEnvWithCustomLogger)(OrtLoggingFunction log, void* param, int logLevel,
                                            const char* logId, OrtEnv** out);             // 4
    // To name an entry inside a gap, split the array and keep the total: for slot 6, one reserved
    // pointer, the new entry, one reserved pointer. Then add its slot check below.
    void* reserved5_7[3];                                                                  // 5..7
    // Takes the model as bytes, so the length is in bytes and no file path reaches the runtime
    // through this call.
    OrtStatus* (*CreateSessionFromArray)(const OrtEnv*, const void* data, size_t length,
                                         const OrtSessionOptions*, OrtSession** out);    // 8
    // The names and values are parallel arrays. An output element that is null on entry is
    // allocated by the runtime and then belongs to the caller, who releases it with ReleaseValue;
    // the elements must therefore be initialised before the call.
    OrtStatus* (*Run)(OrtSession*, const OrtRunOptions*, const char* const* inputNames,
                      const OrtValue* const* inputs, size_t inputCount,
                      const char* const* outputNames, size_t outputCount,
                      OrtValue** outputs);                                                 // 9
    OrtStatus* (*CreateSessionOptions)(OrtSessionOptions** out);                          // 10
    void* reserved11_21[11];                                                               // 11..21
    OrtStatus* (*SetSessionLogSeverityLevel)(OrtSessionOptions*, int level);              // 22
    void* reserved23;                                                                      // 23
    OrtStatus* (*SetIntraOpNumThreads)(OrtSessionOptions*, int threads);                  // 24
    void* reserved25_29[5];                                                                // 25..29
    // Bounds the index taken by SessionGetInputTypeInfo and SessionGetInputName; the output
    // entries pair up the same way.
    OrtStatus* (*SessionGetInputCount)(const OrtSession*, size_t* out);                   // 30
    OrtStatus* (*SessionGetOutputCount)(const OrtSession*, size_t* out);                  // 31
    void* reserved32;                                                                      // 32
    OrtStatus* (*SessionGetInputTypeInfo)(const OrtSession*, size_t, OrtTypeInfo** out);  // 33
    OrtStatus* (*SessionGetOutputTypeInfo)(const OrtSession*, size_t, OrtTypeInfo** out); // 34
    void* reserved35;                                                                      // 35
    // The name is allocated with the given allocator and must be returned to that same allocator
    // through AllocatorFree, not to free or delete.
    OrtStatus* (*SessionGetInputName)(const OrtSession*, size_t, OrtAllocator*, char** out);  // 36
    OrtStatus* (*SessionGetOutputName)(const OrtSession*, size_t, OrtAllocator*, char** out); // 37
    void* reserved38_48[11];                                                               // 38..48
    // Wraps the caller's memory without copying it, so the buffer must stay alive and in place as
    // long as the value is used. The size is in bytes: a float tensor of shape {1, 1024, 3} has
    // 3072 elements and needs 12288.
    OrtStatus* (*CreateTensorWithDataAsOrtValue)(const OrtMemoryInfo*, void* data, size_t bytes,
                                                 const int64_t* shape, size_t shapeLength,
                                                 int elementType, OrtValue** out);         // 49
    void* reserved50_54[5];                                                                // 50..54
    // Sets `out` to null, with a successful status, when the type is not a tensor. The result is
    // valid only while the OrtTypeInfo lives.
    OrtStatus* (*CastTypeInfoToTensorInfo)(const OrtTypeInfo*,
                                           const OrtTensorTypeAndShapeInfo** out);        // 55
    void* reserved56_59[4];                                                                // 56..59
    OrtStatus* (*GetTensorElementType)(const OrtTensorTypeAndShapeInfo*, int* out);       // 60
    // Called before GetDimensions to size its `dims` array, whose length is passed as `n`.
    OrtStatus* (*GetDimensionsCount)(const OrtTensorTypeAndShapeInfo*, size_t* out);      // 61
    OrtStatus* (*GetDimensions)(const OrtTensorTypeAndShapeInfo*, int64_t* dims, size_t n);  // 62
    void* reserved63_64[2];                                                                // 63..64
    OrtStatus* (*GetTensorTypeAndShape)(const OrtValue*, OrtTensorTypeAndShapeInfo** out);  // 65
    void* reserved66_68[3];                                                                // 66..68
    OrtStatus* (*CreateCpuMemoryInfo)(int allocatorType, int memType, OrtMemoryInfo** out);  // 69
    void* reserved70_75[6];                                                                // 70..75
    // Counterpart of the entries that allocate through an OrtAllocator: the input and output names
    // and the metadata lookup.
    OrtStatus* (*AllocatorFree)(OrtAllocator*, void* p);                                   // 76
    void* reserved77;                                                                      // 77
    // The default allocator is owned by the runtime; the caller does not release it.
    OrtStatus* (*GetAllocatorWithDefaultOptions)(OrtAllocator** out);                     // 78
    void* reserved79_91[13];                                                               // 79..91
    // Release entries return no status, so they can be called from destructors. An environment
    // must outlive its sessions: InferenceSession declares `environment` before `session`, and
    // members are destroyed in reverse order.
    void (*ReleaseEnv)(OrtEnv*);                                                           // 92
    void (*ReleaseStatus)(OrtStatus*);                                                     // 93
    void (*ReleaseMemoryInfo)(OrtMemoryInfo*);                                             // 94
    void (*ReleaseSession)(OrtSession*);                                                   // 95
    void (*ReleaseValue)(OrtValue*);                                                       // 96
    void* reserved97;                                                                      // 97
    void (*ReleaseTypeInfo)(OrtTypeInfo*);                                                 // 98
    void (*ReleaseTensorTypeAndShapeInfo)(OrtTensorTypeAndShapeInfo*);                     // 99
    void (*ReleaseSessionOptions)(OrtSessionOptions*);                                     // 100
    void* reserved101_110[10];                                                             // 101..110
    OrtStatus* (*SessionGetModelMetadata)(const OrtSession*, OrtModelMetadata** out);     // 111
    void* reserved112_115[4];                                                              // 112..115
    // A missing key is not an error: the status is null and `value` is set to null. A value that
    // is found is freed with AllocatorFree.
    OrtStatus* (*ModelMetadataLookupCustomMetadataMap)(const OrtModelMetadata*, OrtAllocator*,
                                                       const char* key, char** value);    // 116
    void* reserved117;                                                                     // 117
    void (*ReleaseModelMetadata)(OrtModelMetadata*);                                       // 118
    void* reserved119_124[6];                                                              // 119..124
    OrtStatus* (*GetAvailableProviders)(char*** out, int* count);                         // 125
    // Takes back the whole list with the count that came with it, so ids must be copied out first,
    // as listAvailableProviders does.
    OrtStatus* (*ReleaseAvailableProviders)(char** providers, int count);                 // 126
    void* reserved127_129[3];                                                              // 127..129
    OrtStatus* (*AddSessionConfigEntry)(OrtSessionOptions*, const char* key,
                                        const char* value);                               // 130
    void* reserved131_151[21];                                                             // 131..151
    OrtStatus* (*SessionOptionsAppendExecutionProvider_CUDA)(OrtSessionOptions*,
                                                             const OrtCUDAProviderOptions*);  // 152
    void* reserved153_215[63];                                                             // 153..215
    // Options are given as text: keys[i] goes with values[i], for `count` pairs.
    OrtStatus* (*SessionOptionsAppendExecutionProvider)(OrtSessionOptions*, const char* name,
                                                        const char* const* keys,
                                                        const char* const* values,
                                                        size_t count);                    // 216
    void* reserved217_278[62];                                                             // 217..278
    // Serves the external data files named `names` from the caller's buffers; the runtime copies
    // the tensors it takes from them while it makes a session.
    OrtStatus* (*AddExternalInitializersFromFilesInMemory)(OrtSessionOptions*, const char* const* names,
                                                           char* const* buffers, const size_t* lengths,
                                                           size_t count);                 // 279
    void* reserved280_377[98];                                                             // 280..377
    // Lends a pointer into the value's own storage; it dangles once the OrtValue is released.
    OrtStatus* (*GetTensorData)(const OrtValue*, const void** out);                        // 378
    // No named entry follows this gap, so only the size check below catches a miscount here: 379 +
    // 11 = 390.
    void* reserved379_389[11];                                                             // 379..389
};

}  // extern "C"

namespace ravel::ort_slots {
// Documented slot index of every entry the engine calls.
#define RAVEL_ORT_SLOT(name, index) \
    static_assert(offsetof(OrtApi, name) == (index) * sizeof(void*), #name " is not at slot " #index)
// With 8-byte pointers Run, at slot 9, must sit at byte 72. One pointer too few in a gap moves all
// later entries down by 8 bytes, so the first name reported as misplaced follows the wrong gap.
RAVEL_ORT_SLOT(GetErrorCode, 1);
RAVEL_ORT_SLOT(GetErrorMessage, 2);
RAVEL_ORT_SLOT(CreateEnv, 3);
RAVEL_ORT_SLOT(CreateEnvWithCustomLogger, 4);
RAVEL_ORT_SLOT(CreateSessionFromArray, 8);
RAVEL_ORT_SLOT(Run, 9);
RAVEL_ORT_SLOT(CreateSessionOptions, 10);
RAVEL_ORT_SLOT(SetSessionLogSeverityLevel, 22);
RAVEL_ORT_SLOT(SetIntraOpNumThreads, 24);
RAVEL_ORT_SLOT(SessionGetInputCount, 30);
RAVEL_ORT_SLOT(SessionGetOutputCount, 31);
RAVEL_ORT_SLOT(SessionGetInputTypeInfo, 33);
RAVEL_ORT_SLOT(SessionGetOutputTypeInfo, 34);
RAVEL_ORT_SLOT(SessionGetInputName, 36);
RAVEL_ORT_SLOT(SessionGetOutputName, 37);
RAVEL_ORT_SLOT(CreateTensorWithDataAsOrtValue, 49);
RAVEL_ORT_SLOT(CastTypeInfoToTensorInfo, 55);
RAVEL_ORT_SLOT(GetTensorElementType, 60);
RAVEL_ORT_SLOT(GetDimensionsCount, 61);
RAVEL_ORT_SLOT(GetDimensions, 62);
RAVEL_ORT_SLOT(GetTensorTypeAndShape, 65);
RAVEL_ORT_SLOT(CreateCpuMemoryInfo, 69);
RAVEL_ORT_SLOT(AllocatorFree, 76);
RAVEL_ORT_SLOT(GetAllocatorWithDefaultOptions, 78);
RAVEL_ORT_SLOT(ReleaseEnv, 92);
RAVEL_ORT_SLOT(ReleaseStatus, 93);
RAVEL_ORT_SLOT(ReleaseMemoryInfo, 94);
RAVEL_ORT_SLOT(ReleaseSession, 95);
RAVEL_ORT_SLOT(ReleaseValue, 96);
RAVEL_ORT_SLOT(ReleaseTypeInfo, 98);
RAVEL_ORT_SLOT(ReleaseTensorTypeAndShapeInfo, 99);
RAVEL_ORT_SLOT(ReleaseSessionOptions, 100);
RAVEL_ORT_SLOT(SessionGetModelMetadata, 111);
RAVEL_ORT_SLOT(ModelMetadataLookupCustomMetadataMap, 116);
RAVEL_ORT_SLOT(ReleaseModelMetadata, 118);
RAVEL_ORT_SLOT(GetAvailableProviders, 125);
RAVEL_ORT_SLOT(ReleaseAvailableProviders, 126);
RAVEL_ORT_SLOT(AddSessionConfigEntry, 130);
RAVEL_ORT_SLOT(SessionOptionsAppendExecutionProvider_CUDA, 152);
RAVEL_ORT_SLOT(SessionOptionsAppendExecutionProvider, 216);
RAVEL_ORT_SLOT(AddExternalInitializersFromFilesInMemory, 279);
RAVEL_ORT_SLOT(GetTensorData, 378);
#undef RAVEL_ORT_SLOT
static_assert(sizeof(OrtApi) == 390 * sizeof(void*), "the version-23 table has 390 entries");
// The size alone would not notice members that changed places, so the two offsets below also pin
// the start of the pointer pair and of the ints after it: 32 + 2 * 8 = 48.
static_assert(sizeof(OrtCUDAProviderOptions) == 64, "legacy CUDA options record is 64 bytes");
static_assert(offsetof(OrtCUDAProviderOptions, user_compute_stream) == 32);
static_assert(offsetof(OrtCUDAProviderOptions, tunable_op_enable) == 48);
}  // namespace ravel::ort_slots
