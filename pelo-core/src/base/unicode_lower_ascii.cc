// toLowerFull for builds without ICU (PELO_ICU off: the Windows cross build,
// for which no ICU is packaged). ASCII letters are lower-cased; every other
// character passes unchanged, so non-ASCII text matches only as sent. This
// file goes away when the lower-case mapping comes from generated tables.
#include <cstddef>
#include <string>

#include "base/unicode_lower.h"

namespace pelo {

std::string toLowerFull(std::string text) {
  for (char& c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 'A' && u <= 'Z') c = static_cast<char>(u + 32);
  }
  return text;
}

}  // namespace pelo
