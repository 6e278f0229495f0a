/* Uses the library from plain C: the header must stay C, the names unmangled. */
#include "tavictrl.h"

static int answerHandled(unsigned int message, unsigned long long parameter) {
    return message == 7u && parameter == 9ull ? 1 : 0;
}

int tavictrlTestFromC(void) {
    int handled = -1;
    int result;
    if (!tavictrlRegisterCallback(answerHandled))
        return 0;
    result = tavictrlBroadcastCall(7u, 9ull, &handled, 0, 0);
    if (!tavictrlUnregisterCallback(answerHandled))
        return 0;
    return result == 1 && handled == 1;
}
