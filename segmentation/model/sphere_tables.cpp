#include "sphere_tables.h"

#include "../engine/inference_session.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <numeric>
#include <utility>
#include <stdexcept>

namespace ravel {

namespace {
constexpr int64_t kMaxTableRows = std::numeric_limits<int32_t>::max();
// The 3 x 3 x 3 grid of a submanifold table must keep its largest key within 2^40.
constexpr size_t kMaxGridCells = (size_t{1} << 40) + 1;

int64_t parity(int64_t x) { return ((x % 2) + 2) % 2; }
int octant(const int64_t* t) { return static_cast<int>(4 * parity(t[0]) + 2 * parity(t[1]) + parity(t[2])); }

// A cell index is converted to an integer only when the conversion is defined and the
// result fits the int32 tables: a tiny window or quant size (or a non-finite coordinate)
// would otherwise give an undefined conversion or a wrapped cell.
bool cellInRange(float cell) { return std::isfinite(cell) && std::fabs(cell) < 2147483648.0f; }

std::string cellRangeMessage(const std::string& branch, int level) {
    return "level " + std::to_string(level) + " branch " + branch +
           ": window or quant size too small for the patch extent (cell index out of range)";
}

void checkSizes(const AxisSizes& window, const AxisSizes& quant) {
    for (int a = 0; a < 3; ++a)
        if (!(window[a] > 0.0f && quant[a] > 0.0f))
            throw std::runtime_error("sphereQuant: window and quant sizes must be positive");
}

// Column minima over the first `rows` rows, starting from the largest finite float; a NaN
// never replaces the running minimum.
std::array<float, 3> columnMinima(const std::vector<float>& coords, size_t rows) {
    std::array<float, 3> mn{std::numeric_limits<float>::max(), std::numeric_limits<float>::max(),
                            std::numeric_limits<float>::max()};
    for (size_t i = 0; i < rows; ++i)
        for (int a = 0; a < 3; ++a)
            if (coords[3 * i + a] < mn[a]) mn[a] = coords[3 * i + a];
    return mn;
}

// In-window cells of the first `rows` rows, all in float32; `outOfRange` is the text thrown
// for a cell that cannot be converted.
std::vector<int64_t> inWindowCells(const std::vector<float>& coords, size_t rows, const AxisSizes& window,
                                   const AxisSizes& quant, const std::string& outOfRange) {
    const std::array<float, 3> mn = columnMinima(coords, rows);
    std::vector<int64_t> cells(3 * rows);
    for (size_t i = 0; i < rows; ++i)
        for (int a = 0; a < 3; ++a) {
            const float d = coords[3 * i + a] - mn[a];
            const float cell = std::floor(std::fmod(d, window[a]) / quant[a]);
            if (!cellInRange(cell)) throw std::runtime_error(outOfRange);
            cells[3 * i + a] = static_cast<int64_t>(cell);
        }
    return cells;
}

// A sort key with the element it belongs to.
struct KeyedIndex {
    uint64_t key;
    int64_t index;
};

// Stable least-significant-digit radix sort by key over the low `bits` bits (all other key
// bits are 0): equal keys keep their order, as a stable comparison sort would leave them, at
// a few linear passes instead of n log n comparisons.
void radixSortByKey(std::vector<KeyedIndex>& items, int bits) {
    constexpr int kDigit = 11;
    constexpr size_t kBuckets = size_t{1} << kDigit;
    std::vector<KeyedIndex> scratch(items.size());
    std::vector<size_t> count(kBuckets);
    for (int shift = 0; shift < bits; shift += kDigit) {
        std::fill(count.begin(), count.end(), 0);
        for (const KeyedIndex& e : items) ++count[(e.key >> shift) & (kBuckets - 1)];
        if (count[items.empty() ? 0 : (items.front().key >> shift) & (kBuckets - 1)] == items.size()) continue;
        size_t sum = 0;
        for (size_t& c : count) sum += std::exchange(c, sum);
        for (const KeyedIndex& e : items) scratch[count[(e.key >> shift) & (kBuckets - 1)]++] = e;
        items.swap(scratch);
    }
}

int bitWidth(uint64_t v) { return v == 0 ? 0 : 64 - __builtin_clzll(v); }

void checkRows(bool ok, const char* builder) {
    if (!ok) throw std::runtime_error(std::string(builder) + ": row counts do not fit the given rows");
}
}  // namespace

LexPartition sphereLexPartition(const std::vector<int64_t>& triples) {
    if (triples.size() % 3 != 0) throw std::runtime_error("sphereLexPartition: triples size must be a multiple of 3");
    const size_t n = triples.size() / 3;
    LexPartition p;
    p.order.resize(n);
    p.rank.resize(n);
    p.group.resize(n);
    if (n == 0) return p;
    // Each component offset by its minimum keeps its order as an unsigned number; when the
    // three offsets fit 64 bits together, one packed key orders the triples exactly as the
    // component-wise signed comparison does, and a radix sort replaces the comparison sort.
    std::array<int64_t, 3> lo{}, hi{};
    for (int a = 0; a < 3; ++a) lo[a] = hi[a] = triples[a];
    for (size_t e = 1; e < n; ++e)
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], triples[3 * e + a]);
            hi[a] = std::max(hi[a], triples[3 * e + a]);
        }
    std::array<int, 3> width{};
    for (int a = 0; a < 3; ++a) width[a] = bitWidth(static_cast<uint64_t>(hi[a]) - static_cast<uint64_t>(lo[a]));
    std::vector<KeyedIndex> sorted(n);
    if (width[0] + width[1] + width[2] <= 64) {
        for (size_t e = 0; e < n; ++e) {
            uint64_t key = 0;
            for (int a = 0; a < 3; ++a) {
                const uint64_t offset = static_cast<uint64_t>(triples[3 * e + a]) - static_cast<uint64_t>(lo[a]);
                key = width[a] == 64 ? offset : (key << width[a]) | offset;
            }
            sorted[e] = {key, static_cast<int64_t>(e)};
        }
        radixSortByKey(sorted, width[0] + width[1] + width[2]);
    } else {
        for (size_t e = 0; e < n; ++e) sorted[e] = {0, static_cast<int64_t>(e)};
        std::stable_sort(sorted.begin(), sorted.end(), [&](const KeyedIndex& x, const KeyedIndex& y) {
            const int64_t* tx = &triples[3 * static_cast<size_t>(x.index)];
            const int64_t* ty = &triples[3 * static_cast<size_t>(y.index)];
            if (tx[0] != ty[0]) return tx[0] < ty[0];
            if (tx[1] != ty[1]) return tx[1] < ty[1];
            return tx[2] < ty[2];
        });
    }
    p.counts.reserve(n);
    p.uniques.reserve(3 * n);
    const int64_t* previous = nullptr;
    for (size_t s = 0; s < n; ++s) {
        const int64_t e = sorted[s].index;
        const int64_t* t = &triples[3 * static_cast<size_t>(e)];
        if (previous && t[0] == previous[0] && t[1] == previous[1] && t[2] == previous[2]) {
            ++p.counts.back();
        } else {
            p.counts.push_back(1);
            p.uniques.insert(p.uniques.end(), t, t + 3);
        }
        previous = t;
        p.order[s] = e;
        p.group[static_cast<size_t>(e)] = static_cast<int64_t>(p.counts.size()) - 1;
        p.rank[static_cast<size_t>(e)] = static_cast<int64_t>(s);
    }
    return p;
}

std::vector<int64_t> sphereQuant(const std::vector<float>& coords, const AxisSizes& window, const AxisSizes& quant) {
    checkSizes(window, quant);
    return inWindowCells(
        coords, coords.size() / 3, window, quant,
        "sphereQuant: window or quant size too small for the coordinate extent (cell index out of range)");
}

WindowTables sphereWindowTables(const std::vector<float>& coords, const AxisSizes& window, const AxisSizes& quant,
                                int64_t rows, int64_t realRows, int64_t windowCap, int64_t pairCap, bool spherical,
                                const std::string& branch, int level) {
    checkSizes(window, quant);
    checkRows(realRows >= 0 && realRows <= rows && rows <= kMaxTableRows &&
                  static_cast<uint64_t>(realRows) <= coords.size() / 3,
              "sphereWindowTables");
    const size_t n = static_cast<size_t>(realRows);
    const size_t R = static_cast<size_t>(rows);
    const std::string outOfRange = cellRangeMessage(branch, level);

    const std::array<float, 3> mn = columnMinima(coords, n);
    std::vector<int64_t> windowCells(3 * n);
    for (size_t i = 0; i < n; ++i)
        for (int a = 0; a < 3; ++a) {
            const float cell = std::floor((coords[3 * i + a] - mn[a]) / window[a]);
            if (!cellInRange(cell)) throw std::runtime_error(outOfRange);
            windowCells[3 * i + a] = static_cast<int64_t>(cell);
        }
    const LexPartition part = sphereLexPartition(windowCells);
    const int64_t G = static_cast<int64_t>(part.counts.size());

    int64_t pairs = 0;
    for (int64_t c : part.counts) pairs += c * c;
    if (pairs > pairCap)
        std::fprintf(
            stderr,
            "qRavel: level %d branch %s: %lld pairs > cap %lld - continuing; consider raising adapter.caps.M in "
            "the manifest\n",
            level, branch.c_str(), static_cast<long long>(pairs), static_cast<long long>(pairCap));

    const int64_t padding = rows - realRows;
    if (G > windowCap)
        throw std::runtime_error("level " + std::to_string(level) + " branch " + branch + ": " + std::to_string(G) +
                                 " windows > cap " + std::to_string(windowCap) + " - re-export with larger caps");
    if (G + padding > windowCap)
        throw std::runtime_error("level " + std::to_string(level) + " branch " + branch + ": " + std::to_string(G) +
                                 " windows + " + std::to_string(padding) + " padding > window cap " +
                                 std::to_string(windowCap) + " - re-export with larger caps");

    // The window-sorted coordinates and their in-window cells come first, so a failure leaves
    // nothing half-built behind.
    std::vector<float> sorted(3 * n);
    for (size_t s = 0; s < n; ++s)
        std::memcpy(&sorted[3 * s], &coords[3 * static_cast<size_t>(part.order[s])], 3 * sizeof(float));
    const std::vector<int64_t> cells = inWindowCells(sorted, n, window, quant, outOfRange);

    WindowTables t;
    t.cnt.assign(static_cast<size_t>(windowCap), 0);
    for (int64_t g = 0; g < G; ++g) t.cnt[g] = static_cast<int32_t>(part.counts[g]);
    for (int64_t k = 0; k < padding; ++k) t.cnt[G + k] = 1;
    t.srt.resize(R);
    for (size_t s = 0; s < R; ++s) t.srt[s] = static_cast<int32_t>(s < n ? part.order[s] : static_cast<int64_t>(s));
    t.inv.resize(R);
    for (size_t s = 0; s < R; ++s) t.inv[t.srt[s]] = static_cast<int32_t>(s);
    const size_t k = spherical ? 2 : 3;
    t.q.assign(R * k, 0);
    for (size_t s = 0; s < n; ++s)
        for (size_t a = 0; a < k; ++a) t.q[s * k + a] = static_cast<int32_t>(cells[3 * s + a]);
    if (spherical) {
        t.r.assign(R, 0.0f);
        for (size_t s = 0; s < n; ++s) t.r[s] = sorted[3 * s + 2];
    }
    return t;
}

std::vector<int32_t> sphereSubmGatherTable(const std::vector<int64_t>& voxels, const SpatialShape& shape,
                                           int64_t rows) {
    if (voxels.size() % 3 != 0) throw std::runtime_error("sphereSubmGatherTable: voxels size must be a multiple of 3");
    size_t cells = 0;
    if (shape[0] < 1 || shape[1] < 1 || shape[2] < 1 ||
        !checkedDimProduct({shape[0], shape[1], shape[2]}, 0, kMaxGridCells, cells))
        throw std::runtime_error(
            "sphereSubmGatherTable: spatial shape too large (patch extent does not fit the graph's fixed grid)");
    const size_t n = voxels.size() / 3;
    checkRows(rows >= 0 && rows <= kMaxTableRows && n <= static_cast<uint64_t>(rows), "sphereSubmGatherTable");
    const int64_t D0 = shape[0], D1 = shape[1], D2 = shape[2];
    // Keys of cells inside the grid stay below 2^40. A voxel outside the grid (which no patch
    // builds) gets a wrapped key instead of an undefined signed overflow.
    auto key = [&](int64_t a, int64_t b, int64_t c) {
        return static_cast<int64_t>((static_cast<uint64_t>(a) * static_cast<uint64_t>(D1) + static_cast<uint64_t>(b)) *
                                        static_cast<uint64_t>(D2) +
                                    static_cast<uint64_t>(c));
    };
    // Keys offset by the smallest one keep their signed order as unsigned numbers.
    std::vector<int64_t> cellKeys(n);
    int64_t smallest = std::numeric_limits<int64_t>::max(), largest = std::numeric_limits<int64_t>::min();
    for (size_t i = 0; i < n; ++i) {
        cellKeys[i] = key(voxels[3 * i], voxels[3 * i + 1], voxels[3 * i + 2]);
        smallest = std::min(smallest, cellKeys[i]);
        largest = std::max(largest, cellKeys[i]);
    }
    std::vector<KeyedIndex> sorted(n);
    for (size_t i = 0; i < n; ++i)
        sorted[i] = {static_cast<uint64_t>(cellKeys[i]) - static_cast<uint64_t>(smallest), static_cast<int64_t>(i)};
    radixSortByKey(sorted, n ? bitWidth(static_cast<uint64_t>(largest) - static_cast<uint64_t>(smallest)) : 0);
    // Rows sharing a cell resolve to the first of them in sorted order, the lowest row index,
    // so the neighbours are found once per distinct cell and copied to each of its rows.
    std::vector<int64_t> keys;
    std::vector<int32_t> firstRow;
    std::vector<size_t> cellStart;
    keys.reserve(n);
    firstRow.reserve(n);
    cellStart.reserve(n + 1);
    for (size_t s = 0; s < n; ++s) {
        const int64_t k = cellKeys[static_cast<size_t>(sorted[s].index)];
        if (s == 0 || k != keys.back()) {
            keys.push_back(k);
            firstRow.push_back(static_cast<int32_t>(sorted[s].index));
            cellStart.push_back(s);
        }
    }
    cellStart.push_back(n);

    const size_t R = static_cast<size_t>(rows);
    std::vector<int32_t> table(R * 27, static_cast<int32_t>(rows));
    for (size_t j = 0; j < R; ++j) table[27 * j + 13] = static_cast<int32_t>(j);
    // The cells (a + dx, b + dy, c - 1 .. c + 1) have consecutive keys, and for cells taken in
    // key order the first of them rises with the cell's own key: one cursor per (dx, dy)
    // column walks the distinct keys forward instead of a search per offset. A cursor that
    // would have to step back (a voxel outside the grid breaks the order) searches instead.
    std::array<size_t, 9> cursor{};
    const size_t U = keys.size();
    for (size_t u = 0; u < U; ++u) {
        const int64_t* v = &voxels[3 * static_cast<size_t>(firstRow[u])];
        const int64_t a0 = v[0], b0 = v[1], c0 = v[2];
        const int64_t cLo = std::max<int64_t>(c0 - 1, 0), cHi = std::min<int64_t>(c0 + 1, D2 - 1);
        if (cLo > cHi) continue;
        std::array<int32_t, 27> found;
        found.fill(static_cast<int32_t>(rows));
        bool any = false;
        for (int dx = -1; dx <= 1; ++dx) {
            const int64_t a = a0 + dx;
            if (a < 0 || a >= D0) continue;
            for (int dy = -1; dy <= 1; ++dy) {
                const int64_t b = b0 + dy;
                if (b < 0 || b >= D1) continue;
                const int64_t first = key(a, b, cLo);
                size_t& c = cursor[static_cast<size_t>((dx + 1) * 3 + dy + 1)];
                if (c > 0 && keys[c - 1] >= first)
                    c = static_cast<size_t>(std::lower_bound(keys.begin(), keys.end(), first) - keys.begin());
                else
                    while (c < U && keys[c] < first) ++c;
                for (size_t s = c; s < U && keys[s] <= first + (cHi - cLo); ++s) {
                    const int64_t dz = cLo + (keys[s] - first) - c0;
                    found[static_cast<size_t>((dx + 1) * 9 + (dy + 1) * 3 + dz + 1)] = firstRow[s];
                    any = true;
                }
            }
        }
        if (!any) continue;
        for (size_t t = cellStart[u]; t < cellStart[u + 1]; ++t) {
            int32_t* row = &table[27 * static_cast<size_t>(sorted[t].index)];
            for (int o = 0; o < 27; ++o)
                if (o != 13) row[o] = found[static_cast<size_t>(o)];
        }
    }
    return table;
}

DownTables sphereDownGatherTables(const LexPartition& children, const std::vector<int64_t>& parentRanks,
                                  int64_t childRows, int64_t parentRows) {
    const size_t n = children.order.size();
    if (parentRanks.size() != n)
        throw std::runtime_error("sphereDownGatherTables: parent rank count does not match the child rows");
    for (int64_t p : parentRanks)
        if (p < 0 || p >= parentRows)
            throw std::runtime_error("sphereDownGatherTables: parent rank exceeds the next-level capacity");
    const size_t G = children.counts.size();
    checkRows(childRows >= 0 && childRows <= kMaxTableRows && parentRows <= kMaxTableRows &&
                  n <= static_cast<uint64_t>(childRows) && children.uniques.size() == 3 * G && G <= n,
              "sphereDownGatherTables");
    const size_t Rc = static_cast<size_t>(childRows);
    DownTables t;
    t.perm.assign(Rc, 0);
    for (size_t s = 0; s < n; ++s) t.perm[s] = static_cast<int32_t>(children.order[s]);
    t.boundaries.assign(Rc + 1, static_cast<int32_t>(n));
    int64_t start = 0;
    for (size_t g = 0; g < G; ++g) {
        t.boundaries[g] = static_cast<int32_t>(start);
        start += children.counts[g];
    }
    t.boundaries[G] = static_cast<int32_t>(start);
    t.down.assign(static_cast<size_t>(std::max<int64_t>(parentRows, 0)) * 8, static_cast<int32_t>(childRows));
    for (size_t g = 0; g < G; ++g) {
        const int64_t first = t.boundaries[g];
        // A partition whose counts or order do not describe n elements stops here instead of
        // reading past its lists.
        if (first < 0 || static_cast<size_t>(first) >= n) break;
        const int64_t e = children.order[static_cast<size_t>(first)];
        if (e < 0 || static_cast<size_t>(e) >= n) break;
        const int64_t p = parentRanks[static_cast<size_t>(e)];
        t.down[8 * static_cast<size_t>(p) + octant(&children.uniques[3 * g])] = static_cast<int32_t>(g);
    }
    return t;
}

std::vector<int32_t> sphereInverseGatherTable(const std::vector<int64_t>& childVoxels,
                                              const std::vector<int64_t>& parentRanks, int64_t childRows,
                                              int64_t parentRows) {
    const size_t n = childVoxels.size() / 3;
    if (parentRanks.size() != n)
        throw std::runtime_error("sphereInverseGatherTable: parent rank count does not match the child rows");
    checkRows(childRows >= 0 && childRows <= kMaxTableRows && parentRows <= kMaxTableRows &&
                  n <= static_cast<uint64_t>(childRows),
              "sphereInverseGatherTable");
    std::vector<int32_t> table(static_cast<size_t>(childRows) * 8, static_cast<int32_t>(parentRows));
    for (size_t i = 0; i < n; ++i) {
        const int64_t p = parentRanks[i];
        if (p < 0 || p >= parentRows)
            throw std::runtime_error("sphereInverseGatherTable: parent rank exceeds the next-level capacity");
        table[8 * i + octant(&childVoxels[3 * i])] = static_cast<int32_t>(p);
    }
    return table;
}

std::vector<float> sphereScatterMean(const std::vector<float>& xyz, const std::vector<int64_t>& index,
                                     int64_t groupCount) {
    if (xyz.size() != 3 * index.size())
        throw std::runtime_error("sphereScatterMean: xyz size does not match the index count");
    const size_t G = static_cast<size_t>(std::max<int64_t>(groupCount, 0));
    std::vector<double> sums(3 * G, 0.0);
    std::vector<int64_t> counts(G, 0);
    for (size_t i = 0; i < index.size(); ++i) {
        const int64_t b = index[i];
        if (b < 0 || b >= groupCount) throw std::runtime_error("sphereScatterMean: index out of range");
        for (int a = 0; a < 3; ++a) sums[3 * b + a] += static_cast<double>(xyz[3 * i + a]);
        ++counts[b];
    }
    // An empty group is a quiet NaN with one fixed bit pattern, so tables stay byte-identical.
    const uint32_t nanBits = 0x7FC00000u;
    float nan;
    std::memcpy(&nan, &nanBits, sizeof nan);
    std::vector<float> mean(3 * G);
    for (size_t g = 0; g < G; ++g)
        for (int a = 0; a < 3; ++a)
            mean[3 * g + a] =
                counts[g] >= 1 ? static_cast<float>(sums[3 * g + a] / static_cast<double>(counts[g])) : nan;
    return mean;
}

}  // namespace ravel
