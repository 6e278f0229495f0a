// The main of every benchmark program without start-up of its own.
#include "RunBenchmarks.h"

int main(int argc, char** argv) { return ord_bench::runBenchmarks(argc, argv); }
