#include "kavel/connected_components.hpp"

#include <limits>
#include <vector>
#include <stdexcept>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>
#include <tbb/partitioner.h>

#include "kavel/kdtree.hpp"

namespace libkavel {
namespace {

constexpr std::uint64_t kLow = 0xFFFFFFFFull;

inline std::uint32_t parentOf(std::uint64_t word) { return std::uint32_t(word & kLow); }
inline std::uint32_t rankOf(std::uint64_t word) { return std::uint32_t(word >> 32) & 0x7FFFFFFFu; }
inline std::uint64_t makeWord(std::uint32_t rank, std::uint32_t parent) {
  return (std::uint64_t(rank) << 32) | parent;
}

}  // namespace

UnionFind::UnionFind(std::size_t size) : size_(size) {
  if (size > std::size_t(0x7FFFFFFF)) throw std::length_error("UnionFind: too many elements");
  words_.reset(new std::atomic<std::uint64_t>[size == 0 ? 1 : size]);
  for (std::size_t i = 0; i < size; ++i) words_[i].store(i, std::memory_order_relaxed);
}

std::uint32_t UnionFind::rank(std::uint32_t x) const { return rankOf(words_[x].load()); }

std::uint32_t UnionFind::find(std::uint32_t x) {
  while (true) {
    std::uint64_t wx = words_[x].load();
    const std::uint32_t p = parentOf(wx);
    if (p == x) return x;
    const std::uint32_t g = parentOf(words_[p].load());
    if (p != g) {
      // Path halving: point x at its grandparent; a lost race only means another thread
      // changed x first, and it never points x outside its own ancestry.
      const std::uint64_t desired = (wx & ~kLow) | g;
      words_[x].compare_exchange_strong(wx, desired);
    }
    x = g;
  }
}

void UnionFind::unite(std::uint32_t a, std::uint32_t b) {
  while (true) {
    std::uint32_t ra = find(a);
    std::uint32_t rb = find(b);
    if (ra == rb) return;
    std::uint32_t ka = rankOf(words_[ra].load());
    std::uint32_t kb = rankOf(words_[rb].load());
    if (ka > kb || (ka == kb && ra < rb)) {
      std::swap(ra, rb);
      std::swap(ka, kb);
    }
    std::uint64_t expected = makeWord(ka, ra);
    if (!words_[ra].compare_exchange_strong(expected, makeWord(ka, rb))) continue;
    if (ka == kb) {
      std::uint64_t old_rb = makeWord(kb, rb);
      words_[rb].compare_exchange_strong(old_rb, makeWord(kb + 1, rb));
    }
    return;
  }
}

Labels connected_components(const PointMatrix& points, double radius,
                            std::uint32_t min_neighbours, Executor& executor) {
  const std::size_t n = std::size_t(points.rows());
  Labels labels(n, -1);
  if (n == 0) return labels;

  const double radius_sq = radius * radius;
  const RadiusIndex tree(points, radius_sq, executor);
  std::vector<std::vector<std::uint32_t>> neighbours(n);
  std::vector<std::uint8_t> core(n, 0);
  UnionFind uf(n);

  executor.execute([&] {
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, n),
        [&](const tbb::blocked_range<std::size_t>& r) {
          std::vector<std::pair<std::uint32_t, double>> found;
          for (std::size_t a = r.begin(); a != r.end(); ++a) {
            tree.radiusSearch(points.row(Eigen::Index(a)).data(), found);
            core[a] = found.size() >= min_neighbours ? 1 : 0;
            auto& list = neighbours[a];
            list.reserve(found.size());
            for (const auto& f : found)
              if (f.first != a) list.push_back(f.first);
          }
        },
        tbb::static_partitioner());
  });

  // Union pass. The roots (and so the label values) are those of one pass over the core-core
  // edges, each once from its larger end, in point order. That pass touches each component's
  // elements only through the component's own edges, so it runs as one such pass per component:
  // the components are found first by concurrent unions in any order, then each replays its own
  // edges in point order on its own elements, the components side by side.
  auto coreEdges = [&](std::size_t i, auto&& visit) {
    for (std::uint32_t b : neighbours[i])
      if (b < i && core[b]) visit(b);
  };
  executor.execute([&] {
    UnionFind grouping(n);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t i = r.begin(); i != r.end(); ++i)
        if (core[i]) coreEdges(i, [&](std::uint32_t b) { grouping.unite(std::uint32_t(i), b); });
    });
    // Core points by component, each component's points in ascending order.
    std::vector<std::uint64_t> members;
    members.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
      if (core[i]) members.push_back(i);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, members.size()), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t k = r.begin(); k != r.end(); ++k) {
        const std::uint32_t i = std::uint32_t(members[k]);
        members[k] = (std::uint64_t(grouping.find(i)) << 32) | i;
      }
    });
    tbb::parallel_sort(members.begin(), members.end());
    std::vector<std::size_t> starts;
    for (std::size_t k = 0; k < members.size(); ++k)
      if (k == 0 || (members[k] >> 32) != (members[k - 1] >> 32)) starts.push_back(k);
    starts.push_back(members.size());
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, starts.size() - 1, 1), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t g = r.begin(); g != r.end(); ++g) {
        for (std::size_t k = starts[g]; k < starts[g + 1]; ++k) {
          const std::uint32_t i = std::uint32_t(members[k] & kLow);
          coreEdges(i, [&](std::uint32_t b) { uf.unite(i, b); });
        }
      }
    });
  });

  executor.execute([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t i = r.begin(); i != r.end(); ++i)
        if (core[i]) labels[i] = std::int32_t(uf.find(std::uint32_t(i)));
    });
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t i = r.begin(); i != r.end(); ++i) {
        if (core[i]) continue;
        double best = std::numeric_limits<double>::max();
        std::int32_t label = -1;
        const auto p = points.row(Eigen::Index(i));
        for (std::uint32_t b : neighbours[i]) {
          if (!core[b]) continue;
          const double d2 = (points.row(Eigen::Index(b)) - p).squaredNorm();
          if (d2 < best) {
            best = d2;
            label = labels[b];
          }
        }
        labels[i] = label;
      }
    });
  });
  return labels;
}

}  // namespace libkavel
