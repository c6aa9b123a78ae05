// Trace points inside WebKit's processes, for bench/profile-roads: where a web
// process's start goes. Preloaded into every process of a profiled run
// (LD_PRELOAD=trace_shim.so), it comes first in the global scope, so the calls
// below reach its wrappers before the real functions: when the program spawns
// a WebKit process, when that process's libraries are loaded, when it loads
// the graphics driver, and its first font look-ups. Each writes
// "quenwick-trace <ns since the epoch> <process>: <step>" to stderr, which
// WebKit's processes share with the program that started them. Only WebKit's
// processes are traced; the program's own steps are its own trace points.

#define _GNU_SOURCE
#include <dlfcn.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static const char* ProcessName(void) {
  static char name[32];
  if (name[0] != '\0') return name;
  FILE* comm = fopen("/proc/self/comm", "r");
  if (comm == NULL) return "?";
  if (fgets(name, sizeof name, comm) == NULL) name[0] = '\0';
  fclose(comm);
  name[strcspn(name, "\n")] = '\0';
  // /proc comm is cut at 15 bytes.
  if (strcmp(name, "WebKitWebProces") == 0) strcpy(name, "web");
  if (strcmp(name, "WebKitNetworkPr") == 0) strcpy(name, "network");
  return name;
}

static int Traced(void) {
  const char* name = ProcessName();
  return strcmp(name, "web") == 0 || strcmp(name, "network") == 0;
}

static long long Now(void) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

static void VNoteAt(long long at, const char* process, const char* format, va_list args) {
  char step[160];
  vsnprintf(step, sizeof step, format, args);
  char line[256];
  int length = snprintf(line, sizeof line, "quenwick-trace %lld %s: %s\n", at, process, step);
  if (length > 0)
    (void)!write(2, line, (size_t)length < sizeof line ? (size_t)length : sizeof line);
}

static void NoteAs(const char* process, const char* format, ...) {
  va_list args;
  va_start(args, format);
  VNoteAt(Now(), process, format, args);
  va_end(args);
}

// A step of this process at a given time, when it is one of WebKit's.
static void NoteAt(long long at, const char* format, ...) {
  if (!Traced()) return;
  va_list args;
  va_start(args, format);
  VNoteAt(at, ProcessName(), format, args);
  va_end(args);
}

#define Note(...) NoteAt(Now(), __VA_ARGS__)

// The program's side: WebKit starts its processes through GLib, which calls
// posix_spawn. Noted in the parent, just before the child exists.
static void NoteSpawn(const char* path) {
  const char* kind = strstr(path, "WebKitWebProcess")       ? "web"
                     : strstr(path, "WebKitNetworkProcess") ? "network"
                                                            : NULL;
  if (kind != NULL) NoteAs(kind, "spawned");
}

int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
  static int (*real)(pid_t*, const char*, const posix_spawn_file_actions_t*,
                     const posix_spawnattr_t*, char* const[], char* const[]);
  if (real == NULL) *(void**)(&real) = dlsym(RTLD_NEXT, "posix_spawn");
  NoteSpawn(path);
  return real(pid, path, actions, attributes, argv, envp);
}

int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
  static int (*real)(pid_t*, const char*, const posix_spawn_file_actions_t*,
                     const posix_spawnattr_t*, char* const[], char* const[]);
  if (real == NULL) *(void**)(&real) = dlsym(RTLD_NEXT, "posix_spawnp");
  NoteSpawn(file);
  return real(pid, file, actions, attributes, argv, envp);
}

// The child's side. Every library is mapped and relocated before the first
// constructor runs.
__attribute__((constructor)) static void LibrariesLoaded(void) { Note("libraries loaded"); }

#define FIRST_CALL(step, call)         \
  do {                                 \
    static int seen;                   \
    if (!seen) {                       \
      seen = 1;                        \
      Note("%s begins", step);         \
      __typeof__(call) result_ = call; \
      Note("%s ends", step);           \
      return result_;                  \
    }                                  \
    return call;                       \
  } while (0)

// Mesa's loaders open the driver (and LLVM with it) with dlopen, trying
// one folder after another: the first that opens is the one noted.
void* dlopen(const char* name, int flags) {
  static void* (*real)(const char*, int);
  static int seen;
  if (real == NULL) *(void**)(&real) = dlsym(RTLD_NEXT, "dlopen");
  if (seen || name == NULL || strstr(name, "_dri.so") == NULL) return real(name, flags);
  const long long begin = Now();
  void* library = real(name, flags);
  if (library != NULL) {
    seen = 1;
    NoteAt(begin, "graphics: driver load begins");
    Note("graphics: driver load ends");
  }
  return library;
}

typedef struct FcConfig FcConfig;
typedef struct FcPattern FcPattern;
typedef int FcResult;
typedef int FcMatchKind;
typedef int FcBool;

// The first of these that a process calls reads fontconfig's configuration.
FcConfig* FcConfigReference(FcConfig* config) {
  static FcConfig* (*real)(FcConfig*);
  if (real == NULL) *(void**)(&real) = dlsym(RTLD_NEXT, "FcConfigReference");
  FIRST_CALL("fonts: FcConfigReference", real(config));
}

FcBool FcConfigSubstitute(FcConfig* config, FcPattern* pattern, FcMatchKind kind) {
  static FcBool (*real)(FcConfig*, FcPattern*, FcMatchKind);
  if (real == NULL) *(void**)(&real) = dlsym(RTLD_NEXT, "FcConfigSubstitute");
  FIRST_CALL("fonts: FcConfigSubstitute", real(config, pattern, kind));
}

FcPattern* FcFontMatch(FcConfig* config, FcPattern* pattern, FcResult* result) {
  static FcPattern* (*real)(FcConfig*, FcPattern*, FcResult*);
  if (real == NULL) *(void**)(&real) = dlsym(RTLD_NEXT, "FcFontMatch");
  FIRST_CALL("fonts: FcFontMatch", real(config, pattern, result));
}
