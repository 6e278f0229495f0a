/* Stand-ins for libraries that the runtime loader must refuse. Which refusal is chosen by
 * the FAKE_KIND macro at build time. */
#include <signal.h>
#include <stddef.h>
#include <stdint.h>

#if FAKE_KIND == 0
/* No OrtGetApiBase export at all. */
int not_an_onnx_runtime(void) { return 1; }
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
