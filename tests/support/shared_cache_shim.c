// Preloaded into a test's child process (LD_PRELOAD), it gives the process what a cache shared
// over a network file system gives, from environment variables:
//
//   VORNIC_SHIM_NETWORK_LOCKS=1  no unnamed files (O_TMPFILE fails with EOPNOTSUPP), and a lock
//                                only through a descriptor open for its kind: an exclusive one
//                                needs writing (EBADF through a read-only descriptor, as for a
//                                folder), a shared one needs reading.
//   VORNIC_SHIM_MACHINE=<name>   another machine: its own boot id, and process ids that no
//                                process of this machine has.
//   VORNIC_SHIM_HOLD=<text> and VORNIC_SHIM_HOLD_FILE=<file>
//                                the first file created whose path holds <text> (parts between
//                                "*" in that order) waits, once <file> is made, until the test
//                                removes <file>.
#undef _FORTIFY_SOURCE
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

static const char kBootId[] = "/proc/sys/kernel/random/boot_id";

static int networkLocks(void) {
  const char* value = getenv("VORNIC_SHIM_NETWORK_LOCKS");
  return value && strcmp(value, "1") == 0;
}

static int (*realFlock(void))(int, int) {
  static int (*real)(int, int);
  if (!real) real = (int (*)(int, int))dlsym(RTLD_NEXT, "flock");
  return real;
}

int flock(int fd, int operation) {
  if (networkLocks()) {
    const int flags = fcntl(fd, F_GETFL);
    const int access = flags < 0 ? -1 : (flags & O_ACCMODE);
    if (((operation & LOCK_EX) && access == O_RDONLY) || ((operation & LOCK_SH) && access == O_WRONLY)) {
      errno = EBADF;
      return -1;
    }
  }
  return realFlock()(fd, operation);
}

pid_t getpid(void) {
  static pid_t (*real)(void);
  if (!real) real = (pid_t(*)(void))dlsym(RTLD_NEXT, "getpid");
  const pid_t pid = real();
  // Above the largest pid_max there is: no process of this machine has such an id.
  return getenv("VORNIC_SHIM_MACHINE") ? pid + (1 << 22) : pid;
}

// The other machine's boot id, as the kernel hands out its own.
static int fakeBootId(const char* machine) {
  const int fd = memfd_create("boot_id", MFD_CLOEXEC);
  if (fd < 0) return -1;
  char text[128];
  const size_t length = strlen(machine) < 100 ? strlen(machine) : 100;
  memcpy(text, "vornic-test-machine-", 20);
  memcpy(text + 20, machine, length);
  text[20 + length] = '\n';
  if (write(fd, text, 21 + length) < 0 || lseek(fd, 0, SEEK_SET) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Whether `path` holds the parts of `pattern` ("*" between them) in that order.
static int matches(const char* path, const char* pattern) {
  char part[256];
  while (*pattern) {
    const char* star = strchr(pattern, '*');
    const size_t length = star ? (size_t)(star - pattern) : strlen(pattern);
    if (length >= sizeof part) return 0;
    memcpy(part, pattern, length);
    part[length] = '\0';
    const char* found = strstr(path, part);
    if (!found) return 0;
    path = found + length;
    pattern += length + (star ? 1 : 0);
  }
  return 1;
}

static void holdIfAsked(const char* path, int flags) {
  static int held;
  const char* text = getenv("VORNIC_SHIM_HOLD");
  const char* file = getenv("VORNIC_SHIM_HOLD_FILE");
  if (held || !(flags & O_CREAT) || !text || !file || !*text || !matches(path, text)) return;
  held = 1;
  static int (*real)(const char*, int, ...);
  if (!real) real = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
  const int fd = real(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (write(fd, path, strlen(path)) < 0) {
  }
  close(fd);
  // At most ten minutes: a test that never lets go does not leave this process for ever.
  const struct timespec pause = {0, 10 * 1000 * 1000};
  for (int i = 0; i < 60000 && access(file, F_OK) == 0; ++i) nanosleep(&pause, NULL);
}

// What every open below does before the real one; -2 when the real one is to run.
static int before(const char* path, int flags) {
  if (networkLocks() && (flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  const char* machine = getenv("VORNIC_SHIM_MACHINE");
  if (machine && path && strcmp(path, kBootId) == 0) return fakeBootId(machine);
  if (path) holdIfAsked(path, flags);
  return -2;
}

static mode_t modeOf(int flags, va_list arguments) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(arguments, int) : 0;
}

#define FORWARD_OPEN(name)                                                      \
  int name(const char* path, int flags, ...) {                                  \
    static int (*real)(const char*, int, ...);                                  \
    if (!real) real = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, #name);  \
    va_list arguments;                                                          \
    va_start(arguments, flags);                                                 \
    const mode_t mode = modeOf(flags, arguments);                               \
    va_end(arguments);                                                          \
    const int early = before(path, flags);                                      \
    return early != -2 ? early : real(path, flags, mode);                       \
  }

#define FORWARD_OPENAT(name)                                                         \
  int name(int folder, const char* path, int flags, ...) {                           \
    static int (*real)(int, const char*, int, ...);                                  \
    if (!real) real = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, #name);  \
    va_list arguments;                                                               \
    va_start(arguments, flags);                                                      \
    const mode_t mode = modeOf(flags, arguments);                                    \
    va_end(arguments);                                                               \
    const int early = before(path, flags);                                           \
    return early != -2 ? early : real(folder, path, flags, mode);                    \
  }

FORWARD_OPEN(open)
FORWARD_OPEN(open64)
FORWARD_OPENAT(openat)
FORWARD_OPENAT(openat64)

int __open_2(const char* path, int flags) { return open(path, flags); }
int __open64_2(const char* path, int flags) { return open64(path, flags); }
int __openat_2(int folder, const char* path, int flags) { return openat(folder, path, flags); }
