// Times each array routine against its standard-library counterpart on the same data.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

// Each declaration here must match its definition by hand, as no header ties them together.
int max(int* first, int n);
void copy(int* source, int* destination, int n);
int count(char sought, char* first, int n);
void reverse(int* first, int n);

// The same signatures as the routines above, so that one timing template serves both sides of a
// pair.
int standard_max(int* first, int n);
void standard_copy(int* source, int* destination, int n);
int standard_count(char sought, char* first, int n);
void standard_reverse(int* first, int n);

namespace {

// The distribution comes by value because drawing from it changes it, and the shared ones are
// const.
template <typename T> std::vector<T> random_run(int n, std::uniform_int_distribution<int> value)
{
    // Seeding with n alone gives both sides of a pair identical data at each size, and repeats it
    // from run to run.
    std::mt19937 rng(static_cast<unsigned>(n));
    std::vector<T> run(static_cast<std::size_t>(n));
    std::generate(run.begin(), run.end(), [&] { return static_cast<T>(value(rng)); });
    return run;
}

std::uniform_int_distribution<int> const ints(-1000000, 1000000);
// Drawn as int and cast by random_run, as the standard does not allow char as the distribution's
// type.
std::uniform_int_distribution<int> const letters('a', 'z');

// Throughput in bytes of the run handled, so that every size and routine reads alike.
template <typename T> void count_bytes(benchmark::State& state)
{
    // For 1024 ints of 4 bytes, each iteration counts 4096 bytes; a copy counts its run once, not
    // once read and once written.
    state.SetBytesProcessed(state.iterations() * state.range(0) * std::int64_t{sizeof(T)});
}

template <int (*Max)(int*, int)> void time_max(benchmark::State& state)
{
    int const n = static_cast<int>(state.range(0));
    std::vector<int> values = random_run<int>(n, ints);
    for (auto _ : state) {
        // Using the result keeps the compiler from dropping the call as dead.
        benchmark::DoNotOptimize(Max(values.data(), n));
    }
    count_bytes<int>(state);
}

template <void (*Copy)(int*, int*, int)> void time_copy(benchmark::State& state)
{
    int const n = static_cast<int>(state.range(0));
    std::vector<int> source = random_run<int>(n, ints);
    std::vector<int> destination(source.size());
    for (auto _ : state) {
        Copy(source.data(), destination.data(), n);
        // Makes the compiler treat the stored values as read, so that the stores must really
        // happen.
        benchmark::ClobberMemory();
    }
    count_bytes<int>(state);
}

template <int (*Count)(char, char*, int)> void time_count(benchmark::State& state)
{
    int const n = static_cast<int>(state.range(0));
    std::vector<char> text = random_run<char>(n, letters);
    for (auto _ : state) {
        benchmark::DoNotOptimize(Count('e', text.data(), n));
    }
    count_bytes<char>(state);
}

template <void (*Reverse)(int*, int)> void time_reverse(benchmark::State& state)
{
    int const n = static_cast<int>(state.range(0));
    std::vector<int> values = random_run<int>(n, ints);
    for (auto _ : state) {
        // Each pass reverses what the last one left, so the data alternates between two orders;
        // the swaps done depend on n, not on the values.
        Reverse(values.data(), n);
        benchmark::ClobberMemory();
    }
    count_bytes<int>(state);
}

void sizes(benchmark::internal::Benchmark* benchmark)
{
    // As 4-byte ints these runs span 64 bytes to 16 MiB; as chars, a quarter of that.
    for (int const n : {16, 1024, 65536, 4194304}) {
        benchmark->Arg(n);
    }
}

// The compiler that built the timed code, which bench/ratios.py prints with its table.
char const* compiler()
{
#ifdef __clang__
    // Tested before __GNUC__, which clang defines too.
    return "clang++ " __clang_version__;
#elif defined(__GNUC__)
    return "g++ " __VERSION__;
#else
    return "unknown";
#endif
}

} // namespace

// Named "<routine>/<side>/<n>", which bench/ratios.py reads.
BENCHMARK(time_max<max>)->Name("max/routine")->Apply(sizes);
BENCHMARK(time_max<standard_max>)->Name("max/standard")->Apply(sizes);
BENCHMARK(time_copy<copy>)->Name("copy/routine")->Apply(sizes);
BENCHMARK(time_copy<standard_copy>)->Name("copy/standard")->Apply(sizes);
BENCHMARK(time_count<count>)->Name("count/routine")->Apply(sizes);
BENCHMARK(time_count<standard_count>)->Name("count/standard")->Apply(sizes);
BENCHMARK(time_reverse<reverse>)->Name("reverse/routine")->Apply(sizes);
BENCHMARK(time_reverse<standard_reverse>)->Name("reverse/standard")->Apply(sizes);

int main(int argc, char** argv)
{
    // Removes the flags it recognises from argv, so the check after it sees only what is left
    // over.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    // Has to precede the run, which prints the context before its first result.
    benchmark::AddCustomContext("compiler", compiler());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
