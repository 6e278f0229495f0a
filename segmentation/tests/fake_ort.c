/* Stand-ins for libraries that the runtime loader must refuse. Which refusal is chosen by
 * the FAKE_KIND macro at build time. */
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
#else
static const struct FakeApiBase base = {refuse, NULL};
const struct FakeApiBase* OrtGetApiBase(void) { return &base; }
#endif
#endif
#endif
