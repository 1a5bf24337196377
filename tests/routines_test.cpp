#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <climits>
#include <cstddef>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

int max(int* first, int n);
void copy(int* source, int* destination, int n);
int count(char sought, char* first, int n);
void reverse(int* first, int n);

namespace {

std::vector<int> const twelve = {-2, -8, -99, -1000, -1, -4, -33, -9, -33, -9, -4, -3};
std::vector<int> const twelve_reversed = {-3, -4, -9, -33, -9, -33, -4, -1, -1000, -99, -8, -2};

int size_of(std::vector<int> const& values)
{
    return static_cast<int>(values.size());
}

// Whole pages of memory, reserved inaccessible, of which a part can then be opened for reading and
// writing. A stray access to the rest faults.
#ifdef _WIN32
std::size_t page_size()
{
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
}
void* map_inaccessible(std::size_t bytes)
{
    return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
}
bool make_accessible(void* first, std::size_t bytes)
{
    DWORD previous = 0;
    return VirtualProtect(first, bytes, PAGE_READWRITE, &previous) != 0;
}
void unmap(void* mapping, std::size_t /*bytes*/)
{
    VirtualFree(mapping, 0, MEM_RELEASE);
}
#else
std::size_t page_size()
{
    return static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}
void* map_inaccessible(std::size_t bytes)
{
    // cppcheck-suppress invalidFunctionArg ; an anonymous mapping takes -1 for its descriptor
    void* const mapping = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
        return nullptr;
    }
    return mapping;
}
bool make_accessible(void* first, std::size_t bytes)
{
    return mprotect(first, bytes, PROT_READ | PROT_WRITE) == 0;
}
// cppcheck-suppress constParameterPointer ; munmap takes a plain pointer
void unmap(void* mapping, std::size_t bytes)
{
    munmap(mapping, bytes);
}
#endif

// Which end of a guarded run touches an inaccessible page.
enum class Guard { before, after };

// Holds a run flush against an inaccessible page, so that reading or writing one element beyond
// that end of the run faults. The rest of the accessible pages holds a poison value: a routine that
// strays to the other side reads the poison (and so gets a wrong result) or overwrites it.
template <typename T> class GuardedRun {
  public:
    GuardedRun(std::vector<T> const& values, Guard guard, T poison)
        : size_(values.size()), poison_(poison), page_elements_(page_size() / sizeof(T)),
          data_elements_(round_up(std::max<std::size_t>(size_, 1), page_elements_)),
          mapping_bytes_((data_elements_ + 2 * page_elements_) * sizeof(T)),
          mapping_(map_pages(mapping_bytes_)),
          data_begin_(static_cast<T*>(mapping_) + page_elements_),
          data_end_(data_begin_ + data_elements_),
          run_(guard == Guard::before ? data_begin_ : data_end_ - size_)
    {
        if (!make_accessible(data_begin_, data_elements_ * sizeof(T))) {
            unmap(mapping_, mapping_bytes_);
            throw std::runtime_error("cannot open the pages of a guarded run");
        }
        std::fill(data_begin_, data_end_, poison_);
        std::copy(values.begin(), values.end(), run_);
    }
    GuardedRun(GuardedRun const&) = delete;
    GuardedRun& operator=(GuardedRun const&) = delete;
    ~GuardedRun() { unmap(mapping_, mapping_bytes_); }

    T* data() { return run_; }
    [[nodiscard]] int size() const { return static_cast<int>(size_); }
    [[nodiscard]] std::vector<T> values() const { return std::vector<T>(run_, run_ + size_); }

    [[nodiscard]] bool poison_intact() const
    {
        auto const is_poison = [this](T value) { return value == poison_; };
        return std::all_of(data_begin_, run_, is_poison) &&
               std::all_of(run_ + size_, data_end_, is_poison);
    }

  private:
    static std::size_t round_up(std::size_t value, std::size_t step)
    {
        return (value + step - 1) / step * step;
    }

    static void* map_pages(std::size_t bytes)
    {
        void* const mapping = map_inaccessible(bytes);
        if (mapping == nullptr) {
            throw std::runtime_error("cannot reserve the pages of a guarded run");
        }
        return mapping;
    }

    std::size_t size_;
    T poison_;
    std::size_t page_elements_;
    std::size_t data_elements_;
    std::size_t mapping_bytes_;
    void* mapping_;
    T* data_begin_;
    T* data_end_;
    T* run_;
};

// The kinds of integer runs that have broken array routines before: any values at all, only
// negative ones (a maximum that starts from 0), few distinct ones (repeated maxima), and the
// extremes of int.
enum class Shape { any, negative, few_distinct, extremes };

std::vector<int> random_run(std::mt19937& rng, int n, Shape shape)
{
    std::uniform_int_distribution<int> any(INT_MIN, INT_MAX);
    std::uniform_int_distribution<int> negative(INT_MIN, -1);
    std::uniform_int_distribution<int> few(-3, 3);
    std::vector<int> const extreme_values = {INT_MIN, INT_MIN + 1, -1, 0, 1, INT_MAX - 1, INT_MAX};
    std::uniform_int_distribution<std::size_t> extreme(0, extreme_values.size() - 1);

    std::vector<int> run(static_cast<std::size_t>(n));
    for (int& value : run) {
        switch (shape) {
        case Shape::any: value = any(rng); break;
        case Shape::negative: value = negative(rng); break;
        case Shape::few_distinct: value = few(rng); break;
        case Shape::extremes: value = extreme_values[extreme(rng)]; break;
        }
    }
    return run;
}

// Short runs, both sides of the boundaries where vectorised loops change their path, and a few
// longer ones that span pages.
std::vector<int> const lengths = {1,  2,  3,  4,  5,   7,   8,   9,   15,   16,   17,   31,   32,
                                  33, 63, 64, 65, 100, 255, 256, 257, 1023, 1024, 1025, 4097, 9999};

std::vector<Shape> const shapes = {Shape::any, Shape::negative, Shape::few_distinct,
                                   Shape::extremes};

std::vector<Guard> const guards = {Guard::before, Guard::after};

char const* name_of(Guard guard)
{
    return guard == Guard::before ? "before" : "after";
}

char const* name_of(Shape shape)
{
    switch (shape) {
    case Shape::any: return "any";
    case Shape::negative: return "negative";
    case Shape::few_distinct: return "few_distinct";
    case Shape::extremes: return "extremes";
    }
    return "?";
}

std::string describe(int n, Shape shape, Guard guard)
{
    return "n=" + std::to_string(n) + " shape=" + name_of(shape) + " guard=" + name_of(guard);
}

// Calls check(values, guard) on a seeded random run of every length and shape, with either end
// guarded.
template <typename Check> void for_each_int_run(unsigned seed, Check check)
{
    std::mt19937 rng(seed);
    for (int const n : lengths) {
        for (Shape const shape : shapes) {
            for (Guard const guard : guards) {
                SCOPED_TRACE(describe(n, shape, guard));
                check(random_run(rng, n, shape), guard);
            }
        }
    }
}

TEST(Max, FindsTheLargestValue)
{
    struct Case {
        std::vector<int> values;
        int expected{};
    };
    std::vector<Case> const cases = {
        {twelve, -1}, // all negative: the answer is not a starting value of 0
        {{42}, 42},
        {{-7}, -7},
        {{5, 9, 1, 9, 3}, 9}, // the largest value twice
        {{9, 1, 2}, 9},       // first
        {{1, 2, 9}, 9},       // last
        {{INT_MIN, INT_MIN}, INT_MIN},
        {{INT_MIN, INT_MAX, 0}, INT_MAX},
    };
    for (Case const& item : cases) {
        std::vector<int> values = item.values;
        EXPECT_EQ(max(values.data(), size_of(values)), item.expected)
            << testing::PrintToString(item.values);
        EXPECT_EQ(values, item.values);
    }
}

TEST(Count, CountsMatchingCharacters)
{
    struct Case {
        char sought{};
        std::string run;
        int expected{};
    };
    std::vector<Case> const cases = {
        {'e', "abcdefehi", 2},
        {'g', "abcdefehi", 0},
        {'a', "abcdefehi", 1}, // first
        {'i', "abcdefehi", 1}, // last
        {'x', "xxxx", 4},
        {'\0', std::string("a\0b\0", 4), 2}, // a NUL is an ordinary character, not an end
        {'a', std::string("\0a", 2), 1},
        {'\xff', "\xff\x7f\x80\xff", 2},
    };
    for (Case const& item : cases) {
        std::string run = item.run;
        EXPECT_EQ(count(item.sought, run.data(), static_cast<int>(run.size())), item.expected)
            << "sought " << static_cast<int>(item.sought) << " in "
            << testing::PrintToString(item.run);
    }
}

TEST(Count, ReadsExactlyNCharactersOfAnUnterminatedRun)
{
    std::vector<char> const letters = {'a', 'b', 'c', 'd', 'e', 'f', 'e', 'h', 'i'};
    for (Guard const guard : guards) {
        GuardedRun<char> run(letters, guard, 'e');
        EXPECT_EQ(count('e', run.data(), run.size()), 2);
        EXPECT_EQ(count('e', run.data(), 5), 1); // only the first five count
        EXPECT_TRUE(run.poison_intact());
    }
}

TEST(CopyAndReverse, WorkOnTheBuiltInValues)
{
    std::vector<int> source = twelve;
    std::vector<int> target(twelve.size());
    copy(source.data(), target.data(), size_of(target));
    EXPECT_EQ(target, twelve);

    reverse(target.data(), size_of(target));
    EXPECT_EQ(target, twelve_reversed);
    EXPECT_EQ(source, twelve); // the copy is separate from its source

    reverse(target.data(), size_of(target));
    EXPECT_EQ(target, twelve);
}

TEST(Reverse, ReversesRunsOfEveryParity)
{
    struct Case {
        std::vector<int> values;
        std::vector<int> expected;
    };
    std::vector<Case> const cases = {
        {{1}, {1}},
        {{1, 2}, {2, 1}},
        {{1, 2, 3}, {3, 2, 1}}, // the middle element keeps its place
        {{1, 2, 3, 4}, {4, 3, 2, 1}},
        {{INT_MIN, 0, INT_MAX}, {INT_MAX, 0, INT_MIN}},
    };
    for (Case const& item : cases) {
        std::vector<int> values = item.values;
        reverse(values.data(), size_of(values));
        EXPECT_EQ(values, item.expected);
    }
}

// The routines never dereference their pointers for an n below 1: a null pointer is safe there.
// Given guarded runs instead, copy and reverse must leave the runs and their poison as they were.
std::vector<int> const counts_below_one = {0, -1, -12, INT_MIN};

TEST(Max, ReadsNothingForACountBelowOne)
{
    for (int const n : counts_below_one) {
        SCOPED_TRACE("n=" + std::to_string(n));
        EXPECT_EQ(max(nullptr, n), INT_MIN);
    }
}

TEST(Copy, TouchesNothingForACountBelowOne)
{
    std::vector<int> const values = {1, 2, 3};
    std::vector<int> const untouched = {-7, -7, -7};
    for (int const n : counts_below_one) {
        SCOPED_TRACE("n=" + std::to_string(n));
        copy(nullptr, nullptr, n);
        for (Guard const guard : guards) {
            SCOPED_TRACE(std::string("guard=") + name_of(guard));
            GuardedRun<int> source(values, guard, 0x5a5a5a5a);
            GuardedRun<int> destination(untouched, guard, 0x3c3c3c3c);
            copy(source.data(), destination.data(), n);
            EXPECT_EQ(destination.values(), untouched);
            EXPECT_EQ(source.values(), values);
            EXPECT_TRUE(source.poison_intact());
            EXPECT_TRUE(destination.poison_intact());
        }
    }
}

TEST(Count, ReadsNothingForACountBelowOne)
{
    for (int const n : counts_below_one) {
        SCOPED_TRACE("n=" + std::to_string(n));
        EXPECT_EQ(count('e', nullptr, n), 0);
    }
}

TEST(Reverse, TouchesNothingForACountBelowOne)
{
    std::vector<int> const values = {1, 2, 3};
    for (int const n : counts_below_one) {
        SCOPED_TRACE("n=" + std::to_string(n));
        reverse(nullptr, n);
        for (Guard const guard : guards) {
            SCOPED_TRACE(std::string("guard=") + name_of(guard));
            GuardedRun<int> run(values, guard, 0x5a5a5a5a);
            reverse(run.data(), n);
            EXPECT_EQ(run.values(), values);
            EXPECT_TRUE(run.poison_intact());
        }
    }
}

// Differential tests over seeded random runs: max, count and reverse against their
// standard-library counterparts, and copy against its source's values or, where the runs overlap,
// against a forward loop. Each run is guarded on one side by an inaccessible page and on the other
// by poison.

TEST(Max, MatchesStdMaxElement)
{
    for_each_int_run(1, [](std::vector<int> const& values, Guard guard) {
        GuardedRun<int> run(values, guard, INT_MAX);
        EXPECT_EQ(max(run.data(), run.size()), *std::max_element(values.begin(), values.end()));
        EXPECT_EQ(run.values(), values);
        EXPECT_TRUE(run.poison_intact());
    });
}

// Runs that do not overlap: the destination must end up with the source's values, which std::copy
// would give too.
TEST(Copy, OfDisjointRunsGivesTheSourceValues)
{
    for_each_int_run(2, [](std::vector<int> const& values, Guard guard) {
        GuardedRun<int> source(values, guard, 0x5a5a5a5a);
        GuardedRun<int> destination(std::vector<int>(values.size(), -7), guard, 0x3c3c3c3c);
        copy(source.data(), destination.data(), source.size());
        EXPECT_EQ(destination.values(), values);
        EXPECT_EQ(source.values(), values);
        EXPECT_TRUE(source.poison_intact());
        EXPECT_TRUE(destination.poison_intact());
    });
}

// Overlapping runs against the forward element-by-element copy written out here: with the
// destination ahead of its source, the values already written are copied on again. The offsets,
// from one element to 40, pass the shorter lengths, so that runs that meet end to start and runs
// with a gap between them are checked too.
TEST(Copy, OfOverlappingRunsMatchesAForwardLoop)
{
    std::mt19937 rng(5);
    for (int const n : lengths) {
        for (int offset = 1; offset <= 40; ++offset) {
            for (bool const ahead : {true, false}) {
                for (Guard const guard : guards) {
                    SCOPED_TRACE(describe(n, Shape::any, guard) + " destination " +
                                 (ahead ? "ahead" : "behind") + " by " + std::to_string(offset));
                    std::vector<int> const values = random_run(rng, n + offset, Shape::any);
                    std::size_t const source_at = ahead ? 0 : static_cast<std::size_t>(offset);
                    std::size_t const destination_at = ahead ? static_cast<std::size_t>(offset) : 0;
                    std::vector<int> expected = values;
                    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
                        expected[destination_at + i] = expected[source_at + i];
                    }
                    GuardedRun<int> run(values, guard, 0x5a5a5a5a);
                    copy(run.data() + source_at, run.data() + destination_at, n);
                    EXPECT_EQ(run.values(), expected);
                    EXPECT_TRUE(run.poison_intact());
                }
            }
        }
    }
}

TEST(Count, MatchesStdCount)
{
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> any_char(CHAR_MIN, CHAR_MAX);
    std::uniform_int_distribution<int> few_chars('a', 'c');
    for (int const n : lengths) {
        for (bool const few : {false, true}) {
            for (Guard const guard : guards) {
                SCOPED_TRACE(describe(n, few ? Shape::few_distinct : Shape::any, guard));
                std::vector<char> values(static_cast<std::size_t>(n));
                std::generate(values.begin(), values.end(), [&] {
                    return static_cast<char>(few ? few_chars(rng) : any_char(rng));
                });
                char const sought = values[values.size() / 2];
                GuardedRun<char> run(values, guard, sought);
                EXPECT_EQ(count(sought, run.data(), n),
                          std::count(values.begin(), values.end(), sought));
                EXPECT_EQ(run.values(), values);
                EXPECT_TRUE(run.poison_intact());
            }
        }
    }
}

TEST(Reverse, MatchesStdReverse)
{
    for_each_int_run(4, [](std::vector<int> const& values, Guard guard) {
        GuardedRun<int> run(values, guard, 0x5a5a5a5a);
        reverse(run.data(), run.size());
        std::vector<int> expected = values;
        std::reverse(expected.begin(), expected.end());
        EXPECT_EQ(run.values(), expected);
        EXPECT_TRUE(run.poison_intact());
    });
}

} // namespace
