#pragma once
// A read one byte past a heap block, made inside this library. The fuzz lane's driver calls it
// to show that the libraries its readers run on are built with the address sanitizer, not only
// the driver itself: compiled without it, the read goes unnoticed. Nothing else calls it.

namespace vornic::detail {

// The byte past the end of a 16-byte block (a sanitizer report when this library is built
// with the address sanitizer).
int readPastHeapBlock();

}  // namespace vornic::detail
