#ifndef TAVICTRL_H
#define TAVICTRL_H

/*
 * TaviCtrl: process-wide control messages between modules that do not know
 * each other. A module registers a callback; any module broadcasts a message
 * number with one 64-bit parameter to every registered callback and learns
 * how many handled it, did not handle it or failed.
 *
 * The functions are meant for one thread at a time (or a lock held by the
 * callers). Callbacks run synchronously on the broadcasting thread and may
 * register or unregister callbacks, themselves included, while a broadcast
 * runs: a callback unregistered during a broadcast is not called by it any
 * more, and one registered during a broadcast is first called by the next.
 */

#define TAVICTRL_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* Answer of a callback: 1 = handled, -1 = failed, anything else = not handled. */
typedef int (*ControlMessageCallback)(unsigned int message, unsigned long long parameter);

/* Writes the library version (1.0.1) through the pointers that are not null. */
TAVICTRL_API void tavictrlGetVersion(int* major, int* minor, int* patch);

/* Adds a registration (the same callback may be registered several times).
 * Returns 1, or 0 when callback is null or memory is exhausted. */
TAVICTRL_API int tavictrlRegisterCallback(ControlMessageCallback callback);

/* Removes the most recent registration of callback. Returns 1, or 0 when
 * callback is null or not registered. */
TAVICTRL_API int tavictrlUnregisterCallback(ControlMessageCallback callback);

/* Calls every registered callback once, newest registration first, and writes
 * the counts of answers through the pointers that are not null. Returns 1 when
 * at least one callback handled the message and none failed or declined it. */
TAVICTRL_API int tavictrlBroadcastCall(unsigned int message, unsigned long long parameter, int* handled,
                                       int* notHandled, int* failed);

#ifdef __cplusplus
}
#endif

#endif /* TAVICTRL_H */
