// Writing speed of the LAS / LAZ writer on 10^7 points of a scanned surface
// (frames walked row by row, as the export writes them), beside a plain
// in-memory copy of the same records.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <streambuf>
#include <vector>

#include "las_cases.hpp"
#include "quillon_las/lazperf.hpp"

namespace
{

// Times the LAS / LAZ writer by feeding it the same packed records through writeAll, into a buffer
// that only counts, and writeFile, into a real file, with BM_CopyRecords as the floor. The loops
// step through the records by lazperf::point2::Size, so the packed layout must agree with the
// point format 2 set in both configs. A chunk size of 0 asks for plain LAS, the default chunk size
// for compressed LAZ.
constexpr size_t PointCount = 10'000'000;

const std::vector<char>& records()
{
    // Packed on the first call, which each benchmark makes before its timing loop.
    static const std::vector<char> recs = lascases::packAll(lascases::scanSurfacePoints(PointCount));
    return recs;
}

// A seekable stream buffer that keeps nothing and measures the file size, so
// the benchmark times the writer rather than the disk.
class CountingBuf : public std::streambuf
{
public:
    std::streamoff size() const { return size_; }

protected:
    int_type overflow(int_type c) override
    {
        // An eof argument carries no byte to store, and not_eof turns it into a value that still
        // reports success.
        if (c != traits_type::eof())
            advance(1);
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char*, std::streamsize n) override
    {
        advance(n);
        return n;
    }
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override
    {
        // Seeking -8 from the end of 1000 bytes gives 992. A tellp() arrives here as an offset of
        // 0 from the current position and so just returns it.
        const off_type base = dir == std::ios_base::beg ? 0 : dir == std::ios_base::cur ? pos_ : size_;
        pos_ = base + off;
        return pos_type(pos_);
    }
    pos_type seekpos(pos_type p, std::ios_base::openmode) override
    {
        pos_ = off_type(p);
        return p;
    }

private:
    void advance(std::streamoff n)
    {
        pos_ += n;
        // The size is the furthest position reached, not the sum of the writes: going back to 0
        // after 1000 bytes and rewriting 300 leaves it at 1000.
        if (pos_ > size_)
            size_ = pos_;
    }
    std::streamoff pos_ = 0, size_ = 0;
};

void writeAll(benchmark::State& state, uint32_t chunkSize)
{
    const auto& recs = records();
    lazperf::writer::named_file::config c({0.01, 0.01, 0.01}, {0, 0, 0}, chunkSize);
    // Has to be set before to_header(), which builds the header from the config as it stands then.
    c.pdrf = 2;
    lazperf::header13 h = c.to_header();
    h.system_identifier = "Unknown";
    h.generating_software = "Pelko";
    std::streamoff bytes = 0;
    for (auto _ : state)
    {
        // New in each round, so the size starts at 0, and declared before the stream and the
        // writer so that it outlives both.
        CountingBuf buf;
        std::ostream out(&buf);
        lazperf::writer::basic_file w;
        w.open(out, h, chunkSize);
        for (size_t i = 0; i < recs.size(); i += lazperf::point2::Size)
            w.writePoint(recs.data() + i);
        w.close();
        // Read after close(), because the writer completes the file there.
        bytes = buf.size();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(PointCount));
    state.counters["file_MB"] = double(bytes) / 1e6;
    state.counters["bytes_per_point"] = double(bytes) / double(PointCount);
}

void BM_WriteLas(benchmark::State& state) { writeAll(state, 0); }
void BM_WriteLaz(benchmark::State& state) { writeAll(state, lazperf::DefaultChunkSize); }

// The same through a real file (page cache and file stream included).
void writeFile(benchmark::State& state, uint32_t chunkSize)
{
    const auto& recs = records();
    lazperf::writer::named_file::config c({0.01, 0.01, 0.01}, {0, 0, 0}, chunkSize);
    c.pdrf = 2;
    // The process id keeps two runs at the same time from writing to one file.
    const auto path =
        std::filesystem::temp_directory_path() / ("bench_las_" + std::to_string(::getpid()) + ".out");
    for (auto _ : state)
    {
        lazperf::writer::named_file w(path.string(), c);
        for (size_t i = 0; i < recs.size(); i += lazperf::point2::Size)
            w.writePoint(recs.data() + i);
        w.close();
    }
    // Every round writes to the same path, so this is the size of one file; it must be read before
    // the removal.
    state.counters["file_MB"] = double(std::filesystem::file_size(path)) / 1e6;
    std::filesystem::remove(path);
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(PointCount));
}

void BM_WriteLasFile(benchmark::State& state) { writeFile(state, 0); }
void BM_WriteLazFile(benchmark::State& state) { writeFile(state, lazperf::DefaultChunkSize); }

void BM_CopyRecords(benchmark::State& state)
{
    const auto& recs = records();
    // Allocated and zeroed before the loop, so the first touch of its memory is not timed.
    std::vector<char> dst(recs.size());
    for (auto _ : state)
    {
        for (size_t i = 0; i < recs.size(); i += lazperf::point2::Size)
            std::memcpy(dst.data() + i, recs.data() + i, lazperf::point2::Size);
        benchmark::DoNotOptimize(dst.data());
        // Together with DoNotOptimize this makes the compiler treat the copied bytes as read, so
        // it cannot drop the copy.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(PointCount));
}

}  // namespace

BENCHMARK(BM_CopyRecords)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_WriteLas)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WriteLaz)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WriteLasFile)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WriteLazFile)->Unit(benchmark::kMillisecond)->Iterations(3);
