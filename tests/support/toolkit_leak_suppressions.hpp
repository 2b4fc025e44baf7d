// Leak-checker suppressions for test programs that open real windows: the
// toolkit libraries keep process-lifetime allocations that the leak checker
// would report at exit; leaks in this program's own code still show.
// Include from exactly one source file of a test program.
#pragma once

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\nleak:libwebkit2gtk-4.1.so\nleak:libjavascriptcoregtk-4.1.so\n"
         "leak:libfontconfig.so\nleak:libpango\nleak:libcairo.so\nleak:libharfbuzz.so\n"
         "leak:libX11.so\nleak:libepoxy.so\nleak:libgdk_pixbuf-2.0.so\nleak:libatk\n";
}
