// Demonstrates four elementary array routines on built-in data and reports what they produce.

#include <cerrno>
#include <cstdio>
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

// Says in one line on standard error that standard output could not be written and, unless reason
// is 0, why: the text of that errno value.
static void report_write_failure(int reason);

int main()
{
    constexpr int ilength = 12;
    constexpr int clength = 9;
    int idata[ilength] = {-2, -8, -99, -1000, -1, -4, -33, -9, -33, -9, -4, -3};
    int target[ilength];
    char cdata[clength] = {'a', 'b', 'c', 'd', 'e', 'f', 'e', 'h', 'i'};

    // Cleared, so that a failure that sets no errno does not report a reason left from before the
    // run. A reason may still be left from within it, as a write that succeeds may set errno: glibc
    // sets ENOTTY on its first write to a device that is no terminal.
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
        report_write_failure(errno);
        return 1;
    }
    return 0;
}

static void report_write_failure(int reason)
{
    // Put together in fixed storage, so that reporting cannot fail for want of memory, and written
    // at once, so that the C library's stdio hands the system the whole line in one write.
    char line[256];
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): snprintf formats into fixed storage
    std::snprintf(line, sizeof line, "array-demo: writing to standard output failed%s%s\n",
                  reason != 0 ? ": " : "", reason != 0 ? std::strerror(reason) : "");
    std::cerr << line << std::flush;
}

int max(int* first, int n)
{
    // Starting from the smallest int changes no result, so all n values are compared alike, and the
    // result is still one of them.
    int largest = std::numeric_limits<int>::min();
    for (int i = 0; i < n; ++i) {
        if (first[i] > largest) {
            largest = first[i];
        }
    }
    return largest;
}

// The loop of copy for runs that do not overlap. __restrict tells the compiler so, and it may then
// move many values at once: GCC and Clang call memmove or memcpy.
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
    // The runs do not overlap where one ends at or before the start of the other. std::less,
    // unlike <, also orders pointers into different arrays.
    std::less<> const below;
    if (!below(destination, source + n) || !below(source, destination + n)) {
        copy_disjoint(source, destination, n);
        return;
    }
    // The runs overlap, so copy_disjoint, whose __restrict rules that out, cannot serve. The loop
    // goes forward, so a destination that starts after its source copies values that the loop has
    // already written.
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

// Swaps low[i] with high[half - 1 - i] for every i below half. __restrict tells the compiler that
// the halves do not overlap: without it, clang does not vectorise the loop inlined into reverse.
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
    // The front half swaps with the back half read backwards. For n = 5, half is 2: first[0]
    // swaps with first[4], first[1] with first[3], and the middle element first[2] stays put.
    int const half = n / 2;
    swap_mirrored(first, first + (n - half), half);
}
