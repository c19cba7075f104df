/* Preloaded into the daemon by the soak: reports the bytes its heap holds
 * in use (mallinfo2's in-use chunks and mmapped blocks) whenever asked, so
 * that a leak shows byte for byte, where the daemon's dirty pages grow
 * only once its free chunks are used up.
 *
 * SOAK_HEAP_DIR names a directory holding the FIFO "ask". For each line
 * written to it, a thread of the daemon writes "SEQUENCE IN_USE\n" to
 * "answer" (through a rename, so a reader never sees half of it), where
 * SEQUENCE is the line read. mallinfo2 takes the arena's lock, so asking
 * from this thread is safe while the daemon allocates.
 *
 * Only in ipmid; there it also removes LD_PRELOAD, so that what the daemon
 * starts runs without it, as on a BMC. Every other program the launcher
 * runs on the way to the daemon loads this and does nothing. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static char askPath[4096];
static char answerPath[4096];
static char partPath[4096];

static void answer(const char* sequence)
{
    struct mallinfo2 info = mallinfo2();
    FILE* out = fopen(partPath, "w");
    if (out == NULL)
    {
        return;
    }
    fprintf(out, "%s %zu\n", sequence, info.uordblks + info.hblkhd);
    if (fclose(out) == 0)
    {
        rename(partPath, answerPath);
    }
}

static void* serve(void* unused)
{
    (void)unused;
    char line[64];
    for (;;)
    {
        int fd = open(askPath, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            return NULL;
        }
        ssize_t got = 0;
        size_t have = 0;
        while (have + 1 < sizeof(line) &&
               (got = read(fd, line + have, sizeof(line) - 1 - have)) > 0)
        {
            have += (size_t)got;
        }
        close(fd);
        line[have] = '\0';
        line[strcspn(line, "\n")] = '\0';
        if (line[0] != '\0')
        {
            answer(line);
        }
    }
}

__attribute__((constructor)) static void startProbe(void)
{
    const char* dir = getenv("SOAK_HEAP_DIR");
    if (dir == NULL || strcmp(program_invocation_short_name, "ipmid") != 0)
    {
        return;
    }
    unsetenv("LD_PRELOAD");
    snprintf(askPath, sizeof(askPath), "%s/ask", dir);
    snprintf(answerPath, sizeof(answerPath), "%s/answer", dir);
    snprintf(partPath, sizeof(partPath), "%s/answer.part", dir);
    pthread_t thread;
    if (pthread_create(&thread, NULL, serve, NULL) == 0)
    {
        pthread_detach(thread);
    }
}
