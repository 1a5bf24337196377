// The replaceable global allocation functions, counting their calls. Every form is replaced but the
// aligned ones. A library may take memory through one form and give it back through another:
// GoogleTest takes some through the nothrow new and frees it through the plain delete. So, as in a
// sanitizer's runtime, which replaces every form, each replaced form takes memory from malloc and
// gives it back to free. The aligned forms are left to the runtime, and not counted:
// nothing here asks for over-aligned memory, and what a library takes through them goes back
// through them. They are defined in a source of their own, so that no other source is compiled
// knowing that new and delete call malloc and free.
#include "heap_calls.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Atomic, as a test may allocate on two threads at once.
struct Counts {
    std::atomic<std::size_t> allocations{0};
    std::atomic<std::size_t> deallocations{0};
};

// Its constructor is constexpr, so it is initialized before any dynamic initialization and counts
// from the first allocation of all.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables): the counts are the state
Counts counts;

// Null where malloc fails.
void* allocate(std::size_t size) noexcept
{
    ++counts.allocations;
    // NOLINTNEXTLINE(cppcoreguidelines-no-malloc): operator new is built on malloc
    return std::malloc(size == 0 ? 1 : size);
}

void deallocate(void* memory) noexcept
{
    if (memory != nullptr) {
        ++counts.deallocations;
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
    return {counts.allocations.load(), counts.deallocations.load()};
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
