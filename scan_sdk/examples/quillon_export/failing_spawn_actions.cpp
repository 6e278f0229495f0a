// Preloaded into quillon_export by its check: posix_spawn_file_actions_adddup2 fails as the C
// library's does when it has no memory for one more action.
#include <spawn.h>

#include <cerrno>

extern "C" int posix_spawn_file_actions_adddup2(posix_spawn_file_actions_t*, int, int) {
    return ENOMEM;
}
