/* Stand-ins for libraries that the runtime loader must refuse. Which refusal is chosen by
 * the FAKE_KIND macro at build time. */
#include <signal.h>
#include <stddef.h>
#include <stdint.h>

#if FAKE_KIND == 0
/* No OrtGetApiBase export at all. */
int not_an_onnx_runtime(void) { return 1; }
#elif FAKE_KIND == 5
/* A runtime build that offers only the CPU provider and refuses every session. A model whose
 * bytes begin with "ravel-stub-throw" gets a session whose graph cannot be read, so the
 * session reader's failing runtime call can be reached without a real runtime. Statuses are
 * static records; releasing them is a no-op. */
#include <string.h>

struct FakeStatus {
    int code;
    const char* message;
};
static struct FakeStatus refused = {1, "stub runtime: sessions are not supported"};
static struct FakeStatus noAllocator = {1, "stub runtime: no allocator"};
static int dummyObject;
static char cpuName[] = "CPUExecutionProvider";
static char* providerList[] = {cpuName};

static int error_code(const void* st) { return ((const struct FakeStatus*)st)->code; }
static const char* error_message(const void* st) { return ((const struct FakeStatus*)st)->message; }
static void* create_env(int level, const char* id, void** out) { (void)level; (void)id; *out = &dummyObject; return NULL; }
static void* create_env_with_logger(void* log, void* param, int level, const char* id, void** out) {
    (void)log; (void)param;
    return create_env(level, id, out);
}
static void* create_session(const void* env, const void* data, size_t length, const void* options, void** out) {
    (void)env; (void)options;
    static const char marker[] = "ravel-stub-throw";
    if (length >= sizeof marker - 1 && memcmp(data, marker, sizeof marker - 1) == 0) {
        *out = &dummyObject;
        return NULL;
    }
    *out = NULL;
    return &refused;
}
static void* create_options(void** out) { *out = &dummyObject; return NULL; }
static void* set_int(void* options, int value) { (void)options; (void)value; return NULL; }
static void* add_config(void* options, const char* key, const char* value) {
    (void)options; (void)key; (void)value;
    return NULL;
}
static void* create_cpu_memory(int a, int b, void** out) { (void)a; (void)b; *out = &dummyObject; return NULL; }
static void* no_allocator(void** out) { *out = NULL; return &noAllocator; }
static void release(void* handle) { (void)handle; }
static void* providers(char*** out, int* count) { *out = providerList; *count = 1; return NULL; }
static void* release_providers(char** list, int count) { (void)list; (void)count; return NULL; }
static const char* stub_version(void) { return "1.23.2-stub"; }

typedef void (*Entry)(void);
/* The version-23 table has 390 entries; only those the engine reaches are filled. */
static const Entry table[390] = {
    [1] = (Entry)error_code,        [2] = (Entry)error_message,     [3] = (Entry)create_env,
    [4] = (Entry)create_env_with_logger,
    [8] = (Entry)create_session,    [10] = (Entry)create_options,   [22] = (Entry)set_int,
    [24] = (Entry)set_int,          [69] = (Entry)create_cpu_memory, [78] = (Entry)no_allocator,
    [92] = (Entry)release,          [93] = (Entry)release,          [94] = (Entry)release,
    [95] = (Entry)release,          [100] = (Entry)release,         [125] = (Entry)providers,
    [126] = (Entry)release_providers, [130] = (Entry)add_config,
};
static const void* get_api(uint32_t version) { return version == 23 ? (const void*)table : NULL; }
struct FakeApiBase {
    const void* (*GetApi)(uint32_t);
    const char* (*GetVersionString)(void);
};
static const struct FakeApiBase base = {get_api, stub_version};
const struct FakeApiBase* OrtGetApiBase(void) { return &base; }
#else
struct FakeApiBase {
    const void* (*GetApi)(uint32_t);
    const char* (*GetVersionString)(void);
};
#if FAKE_KIND == 1
const struct FakeApiBase* OrtGetApiBase(void) { return NULL; }
#else
static const void* refuse(uint32_t version) { (void)version; return NULL; }
#if FAKE_KIND == 2
static const char* old_version(void) { return "1.10.0"; }
static const struct FakeApiBase base = {refuse, old_version};
const struct FakeApiBase* OrtGetApiBase(void) { return &base; }
#elif FAKE_KIND == 3
static const struct FakeApiBase base = {refuse, NULL};
const struct FakeApiBase* OrtGetApiBase(void) { return &base; }
#else
/* A runtime that crashes the process when asked for its table. */
static const void* crash(uint32_t version) {
    (void)version;
    raise(SIGSEGV);
    return NULL;
}
static const struct FakeApiBase base = {crash, NULL};
const struct FakeApiBase* OrtGetApiBase(void) { (void)refuse; return &base; }
#endif
#endif
#endif
