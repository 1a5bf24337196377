// The standard algorithms behind the routines' own interface. They are compiled apart from the
// timing loops, as the routines are, so that neither side is inlined into the loop that times it.

#include <algorithm>

// Returns the largest of the n values from first on; n must be at least 1.
int standard_max(int* first, int n)
{
    return *std::max_element(first, first + n);
}

void standard_copy(int* source, int* destination, int n)
{
    std::copy(source, source + n, destination);
}

int standard_count(char sought, char* first, int n)
{
    return static_cast<int>(std::count(first, first + n, sought));
}

void standard_reverse(int* first, int n)
{
    std::reverse(first, first + n);
}
