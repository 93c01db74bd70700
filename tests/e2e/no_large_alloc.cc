// Preloaded into corvane to make every allocation of 1 MiB or more fail, as
// when memory runs out in the middle of a run. Smaller ones go to the C
// library's allocator as usual.
#include <cerrno>
#include <cstddef>

extern "C" void* __libc_malloc(size_t size);

extern "C" void* malloc(size_t size) {
  if (size >= (size_t{1} << 20)) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_malloc(size);
}
