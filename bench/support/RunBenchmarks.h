// Runs a benchmark program's registered benchmarks and makes its exit status say whether every
// case measured something.
#pragma once

namespace ord_bench {

// Initialises Google Benchmark from the command line (its own flags; any other argument is
// reported and gives 1), runs the selected benchmarks with the display reporter the flags ask
// for, and returns 0 only when at least one benchmark matched and no case ended with an error
// (SkipWithError, or an error of the library such as a failed thread set-up); otherwise 1, the
// failed cases listed on stderr after the results.
int runBenchmarks(int argc, char** argv);

} // namespace ord_bench
