// Counts the calls of the global allocation functions, which the test program replaces.
#ifndef ARRAY_DEMO_TESTS_HEAP_CALLS_H
#define ARRAY_DEMO_TESTS_HEAP_CALLS_H

#include <cstddef>

struct HeapCalls {
    std::size_t allocations = 0;
    std::size_t deallocations = 0;
};

// The calls made in the whole test program so far.
HeapCalls heap_calls();

#endif
