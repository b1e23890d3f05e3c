/*
 * Builds one prefixed line and writes it to descriptor 2, looping until every byte of it is out.
 */
#include "core/log.h"

#include <unistd.h>

#include <string>

namespace lumenary {

void log_line(std::string_view text) {
  std::string line = "[lumenary] ";
  line.append(text);
  line.push_back('\n');
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(2, p, left);
    // An error or a zero-byte write drops the rest of the line.
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace lumenary
