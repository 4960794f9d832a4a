/* Defaults for the sanitizer runtimes of every test binary. Leak checks are
   off: toolkit libraries (fontconfig, D-Bus, Qt) keep process-lifetime
   allocations that would drown real reports. */
const char* __asan_default_options(void) { return "detect_leaks=0:abort_on_error=1"; }
const char* __ubsan_default_options(void) { return "print_stacktrace=1:halt_on_error=1"; }
