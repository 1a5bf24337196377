// The replaceable global allocation functions, counting their calls. The array, nothrow and sized
// forms of every standard library in use forward to these by default. They have a source of their
// own, so that no caller sees new and delete become malloc and free.
#include "heap_calls.h"

#include <cstdlib>
#include <new>

namespace {

HeapCalls& calls()
{
    static HeapCalls counted;
    return counted;
}

} // namespace

HeapCalls heap_calls()
{
    return calls();
}

void* operator new(std::size_t size)
{
    ++calls().allocations;
    // NOLINTNEXTLINE(cppcoreguidelines-no-malloc): operator new is built on malloc
    if (void* const memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}

void operator delete(void* memory) noexcept
{
    if (memory != nullptr) {
        ++calls().deallocations;
    }
    // NOLINTNEXTLINE(cppcoreguidelines-no-malloc): what operator new took from malloc
    std::free(memory);
}

// GCC asks for the sized form to be replaced along with the plain one.
void operator delete(void* memory, std::size_t /*size*/) noexcept
{
    operator delete(memory);
}
