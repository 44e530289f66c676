/* A disk whose syncs are slow, for tests of the keeper: preloaded into a
   program (LD_PRELOAD), it makes fsync and fdatasync sleep for
   SLOW_SYNC_MS milliseconds before they sync, but only while the file
   named by SLOW_SYNC_WHILE exists, so that the program can start at full
   speed and the test decides when the disk turns slow. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static void MaybeSleep(void) {
    const char* flag = getenv("SLOW_SYNC_WHILE");
    const char* ms = getenv("SLOW_SYNC_MS");
    if (flag == NULL || ms == NULL || access(flag, F_OK) != 0) return;
    const long delay = atol(ms);
    struct timespec t = {delay / 1000, (delay % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0) {
    }
}

int fsync(int fd) {
    static int (*real)(int) = NULL;
    if (real == NULL) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    MaybeSleep();
    return real(fd);
}

int fdatasync(int fd) {
    static int (*real)(int) = NULL;
    if (real == NULL) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    MaybeSleep();
    return real(fd);
}
