/*
 * Reads index 16 of a 16-byte heap block through volatile accesses.
 */
#include "vornic/core/sanitizer_probe.h"

namespace vornic::detail {

int readPastHeapBlock() {
  char* volatile block = new char[16];
  const volatile char past = block[16];
  delete[] block;
  return past;
}

}  // namespace vornic::detail
