// The replaceable global allocation functions, counting their calls. Every form but the aligned
// ones is replaced, as a sanitizer's runtime replaces them all: a library may take memory from one
// form and give it back through another (GoogleTest's nothrow new and the plain delete, for one),
// and both must then meet malloc and free. The aligned forms stay the runtime's own, uncounted:
// nothing here asks for over-aligned memory, and what a library takes from them goes back to them.
// They have a source of their own, so that no caller sees new and delete become malloc and free.
#include "heap_calls.h"

#include <cstdlib>
#include <new>

namespace {

HeapCalls& calls()
{
    static HeapCalls counted;
    return counted;
}

// Null where malloc fails.
void* allocate(std::size_t size) noexcept
{
    ++calls().allocations;
    // NOLINTNEXTLINE(cppcoreguidelines-no-malloc): operator new is built on malloc
    return std::malloc(size == 0 ? 1 : size);
}

void deallocate(void* memory) noexcept
{
    if (memory != nullptr) {
        ++calls().deallocations;
    }
    // NOLINTNEXTLINE(cppcoreguidelines-no-malloc): what operator new took from malloc
    std::free(memory);
}

void* allocate_or_throw(std::size_t size)
{
    if (void* const memory = allocate(size)) {
        return memory;
    }
    throw std::bad_alloc();
}

} // namespace

HeapCalls heap_calls()
{
    return calls();
}

void* operator new(std::size_t size)
{
    return allocate_or_throw(size);
}

void* operator new[](std::size_t size)
{
    return allocate_or_throw(size);
}

void* operator new(std::size_t size, std::nothrow_t const& /*tag*/) noexcept
{
    return allocate(size);
}

void* operator new[](std::size_t size, std::nothrow_t const& /*tag*/) noexcept
{
    return allocate(size);
}

void operator delete(void* memory) noexcept
{
    deallocate(memory);
}

void operator delete[](void* memory) noexcept
{
    deallocate(memory);
}

void operator delete(void* memory, std::size_t /*size*/) noexcept
{
    deallocate(memory);
}

void operator delete[](void* memory, std::size_t /*size*/) noexcept
{
    deallocate(memory);
}

void operator delete(void* memory, std::nothrow_t const& /*tag*/) noexcept
{
    deallocate(memory);
}

void operator delete[](void* memory, std::nothrow_t const& /*tag*/) noexcept
{
    deallocate(memory);
}
