// Sanitizer suppressions for test programs that open real windows: the
// toolkit libraries keep process-lifetime allocations that the leak checker
// would report at exit; leaks in this program's own code still show.
//
// And one report of the undefined-behaviour checker that is not ours: the
// toolkit's JavaScript engine is built without run-time type information, and
// when it releases a shared pointer (its virtual machine goes away once a web
// process has ended) the call lands in this program's instrumented copy of
// libstdc++'s control-block release, which the program exports; that copy's
// type check cannot read the engine's objects. Only checks inside that one
// libstdc++ header are left out. The list is handed over in an anonymous
// memory file, so nothing is written to disk.
// Include from exactly one source file of a test program.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\nleak:libwebkit2gtk-4.1.so\nleak:libjavascriptcoregtk-4.1.so\n"
         "leak:libfontconfig.so\nleak:libpango\nleak:libcairo.so\nleak:libharfbuzz.so\n"
         "leak:libX11.so\nleak:libepoxy.so\nleak:libgdk_pixbuf-2.0.so\nleak:libatk\n";
}

// Read while the sanitizers start, before their shadow memory and
// interceptors exist: uninstrumented, raw system calls only.
extern "C" __attribute__((no_sanitize("address", "undefined"))) const char* __ubsan_default_options() {
  static char options[64] = "";
  if (options[0] != '\0') return options;
  static const char kList[] = "vptr:bits/shared_ptr_base.h\n";
  const long fd = ::syscall(SYS_memfd_create, "ubsan-suppressions", 0);
  if (fd < 0 || ::syscall(SYS_write, fd, kList, sizeof kList - 1) != static_cast<long>(sizeof kList - 1)) return "";
  static const char kPrefix[] = "suppressions=/proc/self/fd/";
  char digits[24];
  int n = 0;
  for (long v = fd; n == 0 || v > 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
  char* out = options;
  for (const char* p = kPrefix; *p != '\0'; ++p) *out++ = *p;
  while (n > 0) *out++ = digits[--n];
  *out = '\0';
  return options;
}
