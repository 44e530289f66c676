/* System calls that fail on purpose, for tests of the keeper: preloaded into
   a program (LD_PRELOAD), it makes chosen calls fail with a chosen errno
   instead of making them.

   SYSCALL_FAULTS lists the faults, separated by commas, each one
     KIND:N:ERRNO      the Nth call of KIND fails, or
     KIND:N-M:ERRNO    the Nth to the Mth,
   where KIND is one of epoll_ctl_add, epoll_ctl_mod, epoll_ctl_mod0 (a MOD
   to no events: counted both as such and as epoll_ctl_mod),
   epoll_ctl_del, accept4, send, recv, setsockopt, and ERRNO a name from
   the table below. Calls are counted only while the file named by
   SYSCALL_FAULTS_ARMED exists (always, when that is not set), so a test can
   let the program start and then choose the moment.

   Each failure made is written to standard error as one line, e.g.
     syscall_faults: epoll_ctl_mod call 1 failed with ENOMEM
   so that a test can tell the fault happened. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

enum Kind {
    kEpollAdd,
    kEpollMod,
    kEpollMod0,
    kEpollDel,
    kAccept4,
    kSend,
    kRecv,
    kSetsockopt,
    kKinds
};

static const char* const kKindNames[kKinds] = {"epoll_ctl_add", "epoll_ctl_mod", "epoll_ctl_mod0",
                                               "epoll_ctl_del", "accept4",       "send",
                                               "recv",          "setsockopt"};

static const struct {
    const char* name;
    int value;
} kErrnos[] = {{"ENOMEM", ENOMEM},   {"EMFILE", EMFILE},
               {"ENFILE", ENFILE},   {"EIO", EIO},
               {"ENOBUFS", ENOBUFS}, {"ECONNRESET", ECONNRESET},
               {"EBADF", EBADF},     {"EINVAL", EINVAL},
               {"EPERM", EPERM},     {"ECONNABORTED", ECONNABORTED},
               {"EPIPE", EPIPE},     {"ENOSPC", ENOSPC}};

#define kMaxFaults 16

struct Fault {
    enum Kind kind;
    unsigned long first;
    unsigned long last;
    int error;
    const char* error_name;
};

static struct Fault faults[kMaxFaults];
static int fault_count = -1; /* -1: not read yet */
static unsigned long calls[kKinds];

static void ReadFaults(void) {
    static char text[512];
    fault_count = 0;
    const char* spec = getenv("SYSCALL_FAULTS");
    if (spec == NULL) return;
    strncpy(text, spec, sizeof text - 1);
    char* save = NULL;
    for (char* item = strtok_r(text, ",", &save); item != NULL && fault_count < kMaxFaults;
         item = strtok_r(NULL, ",", &save)) {
        char* kind = item;
        char* range = strchr(kind, ':');
        if (range == NULL) continue;
        *range++ = '\0';
        char* error = strchr(range, ':');
        if (error == NULL) continue;
        *error++ = '\0';
        struct Fault f = {kKinds, 0, 0, 0, NULL};
        for (int k = 0; k < kKinds; ++k) {
            if (strcmp(kind, kKindNames[k]) == 0) f.kind = (enum Kind)k;
        }
        for (size_t e = 0; e < sizeof kErrnos / sizeof kErrnos[0]; ++e) {
            if (strcmp(error, kErrnos[e].name) == 0) {
                f.error = kErrnos[e].value;
                f.error_name = kErrnos[e].name;
            }
        }
        char* end = NULL;
        f.first = strtoul(range, &end, 10);
        f.last = *end == '-' ? strtoul(end + 1, NULL, 10) : f.first;
        if (f.kind == kKinds || f.error_name == NULL || f.first == 0) {
            fprintf(stderr, "syscall_faults: cannot read \"%s:%s:%s\"\n", kind, range, error);
            continue;
        }
        faults[fault_count++] = f;
    }
}

static int Armed(void) {
    const char* flag = getenv("SYSCALL_FAULTS_ARMED");
    return flag == NULL || access(flag, F_OK) == 0;
}

/* Counts a call of `kind`; returns the errno it is to fail with, or 0. */
static int Fails(enum Kind kind) {
    if (fault_count < 0) ReadFaults();
    if (fault_count == 0 || !Armed()) return 0;
    const unsigned long n = __atomic_add_fetch(&calls[kind], 1, __ATOMIC_RELAXED);
    for (int i = 0; i < fault_count; ++i) {
        if (faults[i].kind != kind || n < faults[i].first || n > faults[i].last) continue;
        char line[128];
        const int size = snprintf(line, sizeof line, "syscall_faults: %s call %lu failed with %s\n",
                                  kKindNames[kind], n, faults[i].error_name);
        if (size > 0) {
            ssize_t ignored = write(STDERR_FILENO, line, (size_t)size);
            (void)ignored;
        }
        return faults[i].error;
    }
    return 0;
}

/* The call this library stands in front of. */
#define REAL(name)                               \
    static __typeof__(&name) real_##name = NULL; \
    if (real_##name == NULL) real_##name = (__typeof__(&name))dlsym(RTLD_NEXT, #name)

int epoll_ctl(int epfd, int op, int fd, struct epoll_event* event) {
    REAL(epoll_ctl);
    int error = 0;
    if (op == EPOLL_CTL_ADD) {
        error = Fails(kEpollAdd);
    } else if (op == EPOLL_CTL_DEL) {
        error = Fails(kEpollDel);
    } else if (op == EPOLL_CTL_MOD) {
        error = Fails(kEpollMod);
        if (event != NULL && event->events == 0) {
            const int to_none = Fails(kEpollMod0);
            if (to_none != 0) error = to_none;
        }
    }
    if (error != 0) {
        errno = error;
        return -1;
    }
    return real_epoll_ctl(epfd, op, fd, event);
}

int accept4(int fd, struct sockaddr* address, socklen_t* length, int flags) {
    REAL(accept4);
    const int error = Fails(kAccept4);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return real_accept4(fd, address, length, flags);
}

ssize_t send(int fd, const void* data, size_t size, int flags) {
    REAL(send);
    const int error = Fails(kSend);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return real_send(fd, data, size, flags);
}

ssize_t recv(int fd, void* data, size_t size, int flags) {
    REAL(recv);
    const int error = Fails(kRecv);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return real_recv(fd, data, size, flags);
}

int setsockopt(int fd, int level, int name, const void* value, socklen_t length) {
    REAL(setsockopt);
    const int error = Fails(kSetsockopt);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return real_setsockopt(fd, level, name, value, length);
}
