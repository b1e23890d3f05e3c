#include "shell/startup_trace.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace lumenary {

namespace {

double boot_ms() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// When the kernel started the process, on the same clock (clock-tick resolution), so the time
// spent loading the libraries before main shows too.
double exec_ms() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return boot_ms();
  // Field 22 (starttime); the text after ')' starts at field 3.
  const char* p = text.c_str() + close + 2;
  for (int field = 3; field < 22 && *p != '\0'; ++field) {
    p = std::strchr(p, ' ');
    if (p == nullptr) return boot_ms();
    ++p;
  }
  double ticks = std::strtod(p, nullptr);
  return ticks * 1e3 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

bool startup_trace_enabled() {
  static const bool enabled = [] {
    const char* value = std::getenv("LUMENARY_TRACE_STARTUP");
    return value != nullptr && std::strcmp(value, "1") == 0;
  }();
  return enabled;
}

void startup_mark(const char* step) {
  if (!startup_trace_enabled()) return;
  static const double origin = exec_ms();
  std::fprintf(stderr, "[lumenary] startup +%.1f ms %s\n", boot_ms() - origin, step);
}

}  // namespace lumenary
