// A check for the sweep "no lock that other work waits on is held while caller code runs".
// Preloaded into a test program of a Release build, it records, per thread, the mutexes,
// rwlocks, once-routines (std::call_once) and static initialisations under way, with the address
// that took each, and reports every entry into caller code the toolkit marks
// (ExitRule::CallerCode), and every entry into a function of the caller's own, made while any is
// held, once per place and set of holders. A log call needs no report: it only queues the line for
// the observer, which runs on the logger's own thread as caller code.
//
// The caller's functions are found by where they live, not by marks: the service and the test
// programs are built with -finstrument-functions (cmake -DVORNIC_LOCKWATCH=ON) and the toolkit's
// libraries without, so each entry into an instrumented function is an entry into caller code
// (a callback, an override, a handler, a loader). Each is reported with where it was called
// from; scripts/lockwatch/check.py keeps those called from toolkit code with a toolkit lock held.
//
//   g++ -std=c++20 -O1 -fPIC -shared -fno-threadsafe-statics -o /tmp/lockwatch.so
//       scripts/lockwatch/lockwatch.cpp -ldl
//   LOCKWATCH_OUT=/tmp/held.txt LD_PRELOAD=/tmp/lockwatch.so build/tests/.../some_tests
//   python3 scripts/lockwatch/symbolize.py /tmp/held.txt build
//
// Each report names the function that took each lock still held; locks that the test itself
// holds, and std::async's own once-flag, show up too and are the reader's to set aside.
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {
struct Held {
  const void* object;
  void* takenAt;
  char kind;  // m mutex, r rwlock, o once, g static guard
};
__attribute__((tls_model("initial-exec"))) thread_local Held held[128];
__attribute__((tls_model("initial-exec"))) thread_local int heldCount = 0;
__attribute__((tls_model("initial-exec"))) thread_local int inside = 0;

void push(const void* object, void* at, char kind) {
  if (heldCount < 128) held[heldCount] = {object, at, kind};
  ++heldCount;
}
void pop(const void* object) {
  for (int i = (heldCount < 128 ? heldCount : 128) - 1; i >= 0; --i) {
    if (held[i].object == object) {
      for (int j = i; j + 1 < heldCount && j + 1 < 128; ++j) held[j] = held[j + 1];
      --heldCount;
      return;
    }
  }
}

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void describe(char* out, size_t size, void* address) {
  Dl_info info{};
  if (dladdr(address, &info) && info.dli_fname) {
    // The program itself may be named as it was started (relative to where that was).
    char program[4096];
    const char* file = info.dli_fname;
    if (file[0] != '/') {
      const ssize_t n = readlink("/proc/self/exe", program, sizeof program - 1);
      if (n > 0) {
        program[n] = 0;
        file = program;
      }
    }
    std::snprintf(out, size, "%s+0x%lx(%s)", file,
                  static_cast<unsigned long>(reinterpret_cast<char*>(address) - static_cast<char*>(info.dli_fbase)),
                  info.dli_sname ? info.dli_sname : "?");
  } else {
    std::snprintf(out, size, "%p", address);
  }
}

// `entered`: the caller's function entered, for an entry into caller code.
void report(const char* what, void* caller, void* entered = nullptr) {
  if (inside || heldCount == 0) return;
  ++inside;
  // One report per place and set of holders in each process.
  unsigned long long signature = reinterpret_cast<unsigned long long>(caller) * 0x9E3779B97F4A7C15ull;
  signature = (signature ^ reinterpret_cast<unsigned long long>(entered)) * 0x100000001B3ull;
  for (int i = 0; i < heldCount && i < 128; ++i)
    signature = (signature ^ reinterpret_cast<unsigned long long>(held[i].takenAt)) * 0x100000001B3ull;
  constexpr unsigned kSlots = 1u << 16;
  static unsigned long long seen[kSlots];
  bool fresh = true;
  for (unsigned slot = signature % kSlots, probes = 0; probes < 64; slot = (slot + 1) % kSlots, ++probes) {
    const unsigned long long was = __atomic_load_n(&seen[slot], __ATOMIC_RELAXED);
    if (was == signature) { fresh = false; break; }
    if (was == 0) {
      unsigned long long expected = 0;
      if (__atomic_compare_exchange_n(&seen[slot], &expected, signature, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) break;
      if (expected == signature) { fresh = false; break; }
    }
  }
  if (fresh) {
    const char* path = getenv("LOCKWATCH_OUT");
    int fd = path ? open(path, O_WRONLY | O_APPEND | O_CREAT, 0644) : 2;
    char buffer[16384];
    size_t n = 0;
    char line[1024];
    describe(line, sizeof line, caller);
    n += std::snprintf(buffer + n, sizeof buffer - n, "=== %s from %s pid %d\n", what, line, getpid());
    if (entered) {
      describe(line, sizeof line, entered);
      n += std::snprintf(buffer + n, sizeof buffer - n, "  entered %s\n", line);
    }
    for (int i = 0; i < heldCount && i < 128; ++i) {
      describe(line, sizeof line, held[i].takenAt);
      n += std::snprintf(buffer + n, sizeof buffer - n, "  held %c %p taken at %s\n", held[i].kind, held[i].object,
                         line);
    }
    void* frames[40];
    const int count = backtrace(frames, 40);
    for (int i = 1; i < count && n < sizeof buffer - 1100; ++i) {
      describe(line, sizeof line, frames[i]);
      n += std::snprintf(buffer + n, sizeof buffer - n, "  at %s\n", line);
    }
    (void)!write(fd, buffer, n);
    if (fd != 2) close(fd);
  }
  --inside;
}
}  // namespace

extern "C" {
int pthread_mutex_lock(pthread_mutex_t* m) {
  static auto real = next<int (*)(pthread_mutex_t*)>("pthread_mutex_lock");
  const int r = real(m);
  if (r == 0) push(m, __builtin_return_address(0), 'm');
  return r;
}
int pthread_mutex_trylock(pthread_mutex_t* m) {
  static auto real = next<int (*)(pthread_mutex_t*)>("pthread_mutex_trylock");
  const int r = real(m);
  if (r == 0) push(m, __builtin_return_address(0), 'm');
  return r;
}
int pthread_mutex_timedlock(pthread_mutex_t* m, const struct timespec* t) {
  static auto real = next<int (*)(pthread_mutex_t*, const struct timespec*)>("pthread_mutex_timedlock");
  const int r = real(m, t);
  if (r == 0) push(m, __builtin_return_address(0), 'm');
  return r;
}
int pthread_mutex_clocklock(pthread_mutex_t* m, clockid_t c, const struct timespec* t) {
  static auto real = next<int (*)(pthread_mutex_t*, clockid_t, const struct timespec*)>("pthread_mutex_clocklock");
  const int r = real(m, c, t);
  if (r == 0) push(m, __builtin_return_address(0), 'm');
  return r;
}
int pthread_mutex_unlock(pthread_mutex_t* m) {
  static auto real = next<int (*)(pthread_mutex_t*)>("pthread_mutex_unlock");
  pop(m);
  return real(m);
}
#define RW(name, ...)                                                                  \
  int name(pthread_rwlock_t* l) {                                                      \
    static auto real = next<int (*)(pthread_rwlock_t*)>(#name);                        \
    const int r = real(l);                                                             \
    if (r == 0) push(l, __builtin_return_address(0), 'r');                             \
    return r;                                                                          \
  }
RW(pthread_rwlock_rdlock)
RW(pthread_rwlock_wrlock)
RW(pthread_rwlock_tryrdlock)
RW(pthread_rwlock_trywrlock)
int pthread_rwlock_timedrdlock(pthread_rwlock_t* l, const struct timespec* t) {
  static auto real = next<int (*)(pthread_rwlock_t*, const struct timespec*)>("pthread_rwlock_timedrdlock");
  const int r = real(l, t);
  if (r == 0) push(l, __builtin_return_address(0), 'r');
  return r;
}
int pthread_rwlock_timedwrlock(pthread_rwlock_t* l, const struct timespec* t) {
  static auto real = next<int (*)(pthread_rwlock_t*, const struct timespec*)>("pthread_rwlock_timedwrlock");
  const int r = real(l, t);
  if (r == 0) push(l, __builtin_return_address(0), 'r');
  return r;
}
int pthread_rwlock_clockrdlock(pthread_rwlock_t* l, clockid_t c, const struct timespec* t) {
  static auto real = next<int (*)(pthread_rwlock_t*, clockid_t, const struct timespec*)>("pthread_rwlock_clockrdlock");
  const int r = real(l, c, t);
  if (r == 0) push(l, __builtin_return_address(0), 'r');
  return r;
}
int pthread_rwlock_clockwrlock(pthread_rwlock_t* l, clockid_t c, const struct timespec* t) {
  static auto real = next<int (*)(pthread_rwlock_t*, clockid_t, const struct timespec*)>("pthread_rwlock_clockwrlock");
  const int r = real(l, c, t);
  if (r == 0) push(l, __builtin_return_address(0), 'r');
  return r;
}
int pthread_rwlock_unlock(pthread_rwlock_t* l) {
  static auto real = next<int (*)(pthread_rwlock_t*)>("pthread_rwlock_unlock");
  pop(l);
  return real(l);
}

// std::call_once: the routine runs inside pthread_once, called from this trampoline (which
// scripts/lockwatch/check.py walks through as glue).
namespace {
__attribute__((tls_model("initial-exec"))) thread_local void (*onceRoutine)() = nullptr;
void onceTrampoline() {
  void (*routine)() = onceRoutine;
  routine();
}
}  // namespace
int pthread_once(pthread_once_t* once, void (*routine)()) {
  static auto real = next<int (*)(pthread_once_t*, void (*)())>("pthread_once");
  void* at = __builtin_return_address(0);
  push(once, at, 'o');
  void (*saved)() = onceRoutine;
  onceRoutine = routine;
  const int r = real(once, onceTrampoline);
  onceRoutine = saved;
  pop(once);
  return r;
}

// Function-local statics: their initialiser runs between acquire and release.
int __cxa_guard_acquire(long long* guard) {
  static auto real = next<int (*)(long long*)>("__cxa_guard_acquire");
  const int r = real(guard);
  if (r) push(guard, __builtin_return_address(0), 'g');
  return r;
}
void __cxa_guard_release(long long* guard) {
  static auto real = next<void (*)(long long*)>("__cxa_guard_release");
  pop(guard);
  real(guard);
}
void __cxa_guard_abort(long long* guard) {
  static auto real = next<void (*)(long long*)>("__cxa_guard_abort");
  pop(guard);
  real(guard);
}

// vornic::ExitRule::CallerCode::CallerCode()
void _ZN6vornic8ExitRule10CallerCodeC1Ev(void* self) {
  static auto real = next<void (*)(void*)>("_ZN6vornic8ExitRule10CallerCodeC1Ev");
  report("CALLERCODE", __builtin_return_address(0));
  real(self);
}
void _ZN6vornic8ExitRule10CallerCodeC2Ev(void* self) {
  static auto real = next<void (*)(void*)>("_ZN6vornic8ExitRule10CallerCodeC2Ev");
  report("CALLERCODE", __builtin_return_address(0));
  real(self);
}

// Every entry into a function of an instrumented program (-finstrument-functions): caller code,
// wherever it lives. `callSite` is where it returns to: in the caller, or, for a function
// inlined into another, in that one's caller.
void __cyg_profile_func_enter(void* function, void* callSite) {
  if (heldCount == 0 || inside) return;
  report("CALL", callSite, function);
}
void __cyg_profile_func_exit(void*, void*) {}
}
