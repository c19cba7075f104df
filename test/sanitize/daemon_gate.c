/* Preloaded with gcc's ASan and UBSan runtimes into the uninstrumented
   ipmid of the sanitizer stage (scripts/ci-stages says why each part is
   needed): in ipmid it drops LD_PRELOAD, so the commands the daemon runs
   go without the runtimes; in the helpers of the daemon's namespace it
   turns the leak check off; and it unpoisons the frames a throw unwinds
   on ipmid's coroutine stacks, which ASan cannot do for a stack it does
   not know. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <unwind.h>

void __lsan_disable(void) __attribute__((weak));
const char* __asan_locate_address(void* addr, char* name, size_t name_size,
                                  void** region, size_t* size)
    __attribute__((weak));
void __asan_unpoison_memory_region(void const volatile* addr, size_t size)
    __attribute__((weak));

__attribute__((constructor)) static void daemonGate(void)
{
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return;
    exe[n] = '\0';
    const char* base = strrchr(exe, '/');
    base = base ? base + 1 : exe;
    if (strcmp(base, "ipmid") == 0)
        unsetenv("LD_PRELOAD");
    else if (__lsan_disable)
        __lsan_disable();
}

/* What __asan_handle_no_return does at a throw, for a stack the runtime
   does not know: on a coroutine stack taken from the heap, the frames from
   here to the end of the stack are unpoisoned before they are unwound. */
static void unpoisonUnwoundFrames(void)
{
    if (!__asan_locate_address || !__asan_unpoison_memory_region)
        return;
    char here;
    void* begin = NULL;
    size_t size = 0;
    const char* kind = __asan_locate_address(&here, NULL, 0, &begin, &size);
    if (kind == NULL || strcmp(kind, "heap") != 0)
        return;
    const uintptr_t from = (uintptr_t)&here & ~(uintptr_t)7;
    const uintptr_t end = (uintptr_t)begin + size;
    if (from < end)
        __asan_unpoison_memory_region((void*)from, end - from);
}

typedef _Unwind_Reason_Code (*Raise)(struct _Unwind_Exception*);

/* Reached from ASan's own interceptor of the first, directly for the
   second; both go on to libgcc's. */
_Unwind_Reason_Code _Unwind_RaiseException(struct _Unwind_Exception* e)
{
    static Raise next;
    if (!next)
        next = (Raise)dlsym(RTLD_NEXT, "_Unwind_RaiseException");
    unpoisonUnwoundFrames();
    return next(e);
}

_Unwind_Reason_Code _Unwind_Resume_or_Rethrow(struct _Unwind_Exception* e)
{
    static Raise next;
    if (!next)
        next = (Raise)dlsym(RTLD_NEXT, "_Unwind_Resume_or_Rethrow");
    unpoisonUnwoundFrames();
    return next(e);
}
