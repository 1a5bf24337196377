// Demonstrates four elementary array routines on built-in data and reports what they produce.

#include <cerrno>
#include <cstring>
#include <functional>
#include <iostream>
#include <limits>

// Returns the largest of the n values from first on, or INT_MIN without reading for an n below 1.
int max(int* first, int n);

// Copies the n values from source on into destination, in order; an n below 1 copies nothing.
void copy(int* source, int* destination, int n);

// Returns how many of the n characters from first on equal sought; an n below 1 reads nothing.
int count(char sought, char* first, int n);

// Reverses the order of the n values from first on, in place; an n below 1 changes nothing.
void reverse(int* first, int n);

int main()
{
    constexpr int ilength = 12;
    constexpr int clength = 9;
    int idata[ilength] = {-2, -8, -99, -1000, -1, -4, -33, -9, -33, -9, -4, -3};
    int target[ilength];
    char cdata[clength] = {'a', 'b', 'c', 'd', 'e', 'f', 'e', 'h', 'i'};

    // A failed write of the system's sets errno itself; cleared, so that a failure that sets none
    // reports no reason rather than an older one.
    errno = 0;

    int const largest = max(idata, ilength);
    std::cout << "The max value in idata is: " << largest << std::endl;

    copy(idata, target, ilength);
    std::cout << "The values in the target array are now: " << std::endl;
    for (int i = 0; i < ilength; ++i) {
        std::cout << target[i] << ' ';
    }
    std::cout << std::endl;

    int const times = count('e', cdata, clength);
    std::cout << "The char e appears this many times: " << times;

    reverse(target, ilength);
    std::cout << "After reverseing, the values in the target array are now: " << std::endl;
    for (int i = 0; i < ilength; ++i) {
        std::cout << target[i] << ' ';
    }
    std::cout << std::endl;

    if (!std::cout) {
        int const reason = errno;
        // Put together first and written at once, so that the line cannot be split up or
        // interleaved with what other processes write to the same place; in fixed storage, so
        // that reporting the failure cannot itself fail for want of memory.
        char line[256] = "array-demo: writing to standard output failed";
        if (reason != 0) {
            // Cut short where it would leave no room for the line end and the terminating NUL.
            std::strncat(line, ": ", sizeof line - 2 - std::strlen(line));
            std::strncat(line, std::strerror(reason), sizeof line - 2 - std::strlen(line));
        }
        std::strncat(line, "\n", sizeof line - 1 - std::strlen(line));
        std::cerr << line << std::flush;
        return 1;
    }
    return 0;
}

int max(int* first, int n)
{
    // The smallest int is the identity of max: all n values are compared alike, and the result is
    // still one of them.
    int largest = std::numeric_limits<int>::min();
    for (int i = 0; i < n; ++i) {
        if (first[i] > largest) {
            largest = first[i];
        }
    }
    return largest;
}

// Copies n values between runs that share no element. It is the loop of copy, but __restrict
// promises the compiler that no write to destination changes source, so that it may move many
// values at once: optimising, GCC and Clang turn the loop into a call of the C library's memmove or
// memcpy.
static void copy_disjoint(int const* __restrict source, int* __restrict destination, int n)
{
    for (int i = 0; i < n; ++i) {
        destination[i] = source[i];
    }
}

void copy(int* source, int* destination, int n)
{
    if (n < 1) {
        return;
    }
    // The runs share no element where the destination ends at or before the start of the source,
    // or the source ends at or before the start of the destination. std::less orders any two
    // pointers and agrees with < within one array, where < across arrays is unspecified and the
    // order of std::uintptr_t values is not promised.
    std::less<> const below;
    if (!below(destination, source + n) || !below(source, destination + n)) {
        copy_disjoint(source, destination, n);
        return;
    }
    // The runs overlap, so copy_disjoint's __restrict promise would be false and its behaviour
    // undefined: element by element from the first here, so that a destination ahead of its
    // source repeats the values it has already written.
    for (int i = 0; i < n; ++i) {
        destination[i] = source[i];
    }
}

int count(char sought, char* first, int n)
{
    int matches = 0;
    for (int i = 0; i < n; ++i) {
        if (first[i] == sought) {
            ++matches;
        }
    }
    return matches;
}

// Swaps low[i] with high[half - 1 - i] for every i below half. The two halves of a run share no
// element, which __restrict tells the compiler: inlined into reverse, where both halves are offsets
// of one pointer, the loop is not vectorised by clang without it.
static void swap_mirrored(int* __restrict low, int* __restrict high, int half)
{
    for (int i = 0; i < half; ++i) {
        int const held = low[i];
        low[i] = high[half - 1 - i];
        high[half - 1 - i] = held;
    }
}

void reverse(int* first, int n)
{
    if (n < 2) {
        return;
    }
    // Swap the front half with the back half read backwards; an odd middle element stays put.
    // For n = 5, half is 2 and the back half starts at first + 3: first[0] swaps with first[4],
    // first[1] with first[3], and first[2] keeps its place.
    int const half = n / 2;
    swap_mirrored(first, first + (n - half), half);
}
