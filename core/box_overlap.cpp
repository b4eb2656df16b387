#include "core/box_overlap.hpp"

#include <algorithm>
#include <map>
#include <numeric>

#include "core/checked.hpp"

namespace tervox::core {
namespace {

using Pair = std::pair<std::size_t, std::size_t>;

[[nodiscard]] std::size_t rank_of(const Box& b) { return std::min(b.offset.size(), b.shape.size()); }

[[nodiscard]] std::uint64_t end_of(const Box& b, std::size_t k) { return saturate(checked_add(b.offset[k], b.shape[k])); }

// A non-empty half-open range after recoding.
struct Range {
  std::uint64_t start;
  std::uint64_t end;
};

// Recodes dimension k so that every range is non-empty and two ranges meet exactly when the
// originals do under boxes_overlap's rule: coordinates become their rank among all ends (times
// m = n + 2); a non-empty [s, e) becomes [s*m + m - 1, e*m), and an empty range at p becomes the
// slot [p*m + i + 1, p*m + i + 2) of its own box i, strictly inside exactly the ranges that held p
// strictly inside, and apart from every other empty range. Ranks stay below 2n, so with n below
// 2^30 nothing passes 2^63.
std::vector<Range> recode(std::span<const Box> boxes, std::size_t k, std::uint64_t& steps) {
  const std::size_t n = boxes.size();
  std::vector<std::uint64_t> coords;
  coords.reserve(2 * n);
  for (const Box& b : boxes) {
    coords.push_back(b.offset[k]);
    coords.push_back(end_of(b, k));
  }
  std::sort(coords.begin(), coords.end(), [&](std::uint64_t a, std::uint64_t b) {
    ++steps;
    return a < b;
  });
  coords.erase(std::unique(coords.begin(), coords.end()), coords.end());
  const auto rank = [&](std::uint64_t c) {
    const auto it = std::lower_bound(coords.begin(), coords.end(), c, [&](std::uint64_t a, std::uint64_t b) {
      ++steps;
      return a < b;
    });
    return static_cast<std::uint64_t>(it - coords.begin());
  };
  const std::uint64_t m = n + 2;
  std::vector<Range> ranges(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t s = rank(boxes[i].offset[k]) * m;
    if (boxes[i].shape[k] == 0 || end_of(boxes[i], k) == boxes[i].offset[k])
      ranges[i] = Range{s + i + 1, s + i + 2};
    else
      ranges[i] = Range{s + m - 1, rank(end_of(boxes[i], k)) * m};
  }
  return ranges;
}

class Fenwick {
 public:
  explicit Fenwick(std::size_t n) : tree_(n + 1, 0) {}
  void add(std::size_t i, std::uint64_t& steps) {
    for (++i; i < tree_.size(); i += i & (~i + 1), ++steps) ++tree_[i];
  }
  // The count added at positions below i.
  [[nodiscard]] std::uint64_t prefix(std::size_t i, std::uint64_t& steps) const {
    std::uint64_t sum = 0;
    for (; i > 0; i -= i & (~i + 1), ++steps) sum += tree_[i];
    return sum;
  }

 private:
  std::vector<std::uint64_t> tree_;
};

// For each query x, the number of points y with p[y] >= q[x] and u[y] >= v[x].
std::vector<std::uint64_t> dominance(const std::vector<std::uint64_t>& p, const std::vector<std::uint64_t>& u,
                                     const std::vector<std::uint64_t>& q, const std::vector<std::uint64_t>& v,
                                     std::uint64_t& steps) {
  const std::size_t n = p.size();
  const auto less = [&](std::uint64_t a, std::uint64_t b) {
    ++steps;
    return a < b;
  };
  std::vector<std::size_t> points(n);
  std::vector<std::size_t> queries(n);
  std::iota(points.begin(), points.end(), std::size_t{0});
  std::iota(queries.begin(), queries.end(), std::size_t{0});
  std::sort(points.begin(), points.end(), [&](std::size_t a, std::size_t b) { return less(p[b], p[a]); });
  std::sort(queries.begin(), queries.end(), [&](std::size_t a, std::size_t b) { return less(q[b], q[a]); });
  std::vector<std::uint64_t> keys = u;
  std::sort(keys.begin(), keys.end(), less);
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  const auto position = [&](std::uint64_t value) {
    return static_cast<std::size_t>(std::lower_bound(keys.begin(), keys.end(), value, less) - keys.begin());
  };
  Fenwick added(keys.size());
  std::vector<std::uint64_t> counts(n);
  std::size_t next = 0;
  for (const std::size_t x : queries) {
    for (; next < n && !less(p[points[next]], q[x]); ++next) added.add(position(u[points[next]]), steps);
    counts[x] = next - added.prefix(position(v[x]), steps);
  }
  return counts;
}

// Whether each box overlaps another, from the number of boxes meeting it (itself included) over
// one or two recoded dimensions: all n, less those apart in some dimension, by inclusion and
// exclusion. Apart in a dimension means the other starts at or after this end (L) or ends at or
// before this start (R); recoded ranges are never both.
std::vector<bool> overlaps_another(const std::vector<std::vector<Range>>& dims, std::uint64_t& steps) {
  const std::size_t n = dims.front().size();
  std::vector<std::uint64_t> meet(n, n);
  std::vector<std::vector<std::uint64_t>> starts, ends, flipped_starts, flipped_ends;
  for (const auto& ranges : dims) {
    auto& s = starts.emplace_back(n);
    auto& e = ends.emplace_back(n);
    auto& fs = flipped_starts.emplace_back(n);
    auto& fe = flipped_ends.emplace_back(n);
    for (std::size_t i = 0; i < n; ++i) {
      s[i] = ranges[i].start;
      e[i] = ranges[i].end;
      fs[i] = ~ranges[i].start;  // c <= d exactly when ~c >= ~d
      fe[i] = ~ranges[i].end;
    }
    const std::vector<std::uint64_t> all(n, 0);
    // L: start[y] >= end[x]; R: end[y] <= start[x]. With one dimension, dominance over a second
    // coordinate that always passes (0 >= 0) counts the first alone.
    const auto apart_after = dominance(s, all, e, all, steps);
    const auto apart_before = dominance(fe, all, fs, all, steps);
    for (std::size_t i = 0; i < n; ++i) meet[i] -= apart_after[i] + apart_before[i];
  }
  if (dims.size() == 2) {
    const auto& s0 = starts[0];
    const auto& e0 = ends[0];
    const auto& fs0 = flipped_starts[0];
    const auto& fe0 = flipped_ends[0];
    const auto& s1 = starts[1];
    const auto& e1 = ends[1];
    const auto& fs1 = flipped_starts[1];
    const auto& fe1 = flipped_ends[1];
    const auto ll = dominance(s0, s1, e0, e1, steps);
    const auto lr = dominance(s0, fe1, e0, fs1, steps);
    const auto rl = dominance(fe0, s1, fs0, e1, steps);
    const auto rr = dominance(fe0, fe1, fs0, fs1, steps);
    for (std::size_t i = 0; i < n; ++i) meet[i] += ll[i] + lr[i] + rl[i] + rr[i];
  }
  std::vector<bool> flags(n);
  for (std::size_t i = 0; i < n; ++i) flags[i] = meet[i] >= 2;
  return flags;
}

// Every pair that meets in dimension k, by a sweep over its starts, checked whole; the least.
std::optional<Pair> sweep_and_prune(std::span<const Box> boxes, std::size_t k, std::uint64_t& steps) {
  std::vector<std::size_t> order(boxes.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    ++steps;
    return boxes[a].offset[k] < boxes[b].offset[k];
  });
  std::multimap<std::uint64_t, std::size_t> active;  // by end
  std::optional<Pair> best;
  for (const std::size_t x : order) {
    // A box ending at or before this start is apart from it and from every later one.
    while (!active.empty() && active.begin()->first <= boxes[x].offset[k]) active.erase(active.begin());
    for (const auto& [end, y] : active) {
      ++steps;
      if (boxes_overlap(boxes[x], boxes[y])) {
        const Pair pair = std::minmax(x, y);
        if (!best || pair < *best) best = pair;
      }
    }
    active.emplace(end_of(boxes[x], k), x);
  }
  return best;
}

std::optional<Pair> first_pair_by_order(std::span<const Box> boxes, std::uint64_t& steps) {
  for (std::size_t i = 0; i < boxes.size(); ++i)
    for (std::size_t j = i + 1; j < boxes.size(); ++j) {
      ++steps;
      if (boxes_overlap(boxes[i], boxes[j])) return Pair{i, j};
    }
  return std::nullopt;
}

std::optional<Pair> find_first(std::span<const Box> boxes, std::uint64_t& steps) {
  const std::size_t n = boxes.size();
  if (n < 2) return std::nullopt;
  const std::size_t rank = rank_of(boxes.front());
  const bool one_rank = std::all_of(boxes.begin(), boxes.end(), [&](const Box& b) {
    return b.offset.size() == rank && b.shape.size() == rank;
  });
  if (!one_rank) return first_pair_by_order(boxes, steps);
  if (rank == 0) return Pair{0, 1};

  // A dimension where every box has the same range decides nothing when the range holds
  // something, and keeps every pair apart when it is empty.
  std::vector<std::size_t> dims;
  for (std::size_t k = 0; k < rank; ++k) {
    const std::uint64_t start = boxes.front().offset[k];
    const std::uint64_t end = end_of(boxes.front(), k);
    const bool same = std::all_of(boxes.begin(), boxes.end(), [&](const Box& b) {
      ++steps;
      return b.offset[k] == start && end_of(b, k) == end;
    });
    if (same && start == end) return std::nullopt;
    if (!same) dims.push_back(k);
  }
  if (dims.empty()) return Pair{0, 1};
  if (dims.size() > 2 || n >= (std::size_t{1} << 30)) {
    // The sweep compares each box with those whose ranges hold its start, so it goes along the
    // dimension where the fewest ranges meet at any point.
    std::size_t best_dim = dims.front();
    std::size_t best_peak = n + 1;
    for (const std::size_t k : dims) {
      std::vector<std::pair<std::uint64_t, int>> events;  // (coordinate, -1 end / +1 start): ends first
      events.reserve(2 * n);
      for (const Box& b : boxes) {
        events.emplace_back(b.offset[k], 1);
        events.emplace_back(end_of(b, k), -1);
      }
      std::sort(events.begin(), events.end());
      steps += events.size();
      std::size_t active = 0;
      std::size_t peak = 0;
      for (const auto& [at, change] : events) {
        active = change > 0 ? active + 1 : active - 1;
        peak = std::max(peak, active);
      }
      if (peak < best_peak) {
        best_peak = peak;
        best_dim = k;
      }
    }
    return sweep_and_prune(boxes, best_dim, steps);
  }

  std::vector<std::vector<Range>> recoded;
  for (const std::size_t k : dims) recoded.push_back(recode(boxes, k, steps));
  const std::vector<bool> flags = overlaps_another(recoded, steps);
  // The least box that overlaps another is the first pair's i: any box it overlaps lies after it.
  const auto first = std::find(flags.begin(), flags.end(), true);
  if (first == flags.end()) return std::nullopt;
  const auto i = static_cast<std::size_t>(first - flags.begin());
  for (std::size_t j = i + 1; j < n; ++j) {
    ++steps;
    if (boxes_overlap(boxes[i], boxes[j])) return Pair{i, j};
  }
  return std::nullopt;  // not reached: the flag names a real overlap
}

}  // namespace

bool boxes_overlap(const Box& a, const Box& b) {
  const std::size_t n = std::min(rank_of(a), rank_of(b));
  for (std::size_t k = 0; k < n; ++k) {
    if (a.offset[k] >= end_of(b, k) || b.offset[k] >= end_of(a, k)) return false;
  }
  return true;  // rank-0 boxes always overlap
}

std::optional<std::pair<std::size_t, std::size_t>> first_overlapping_pair(std::span<const Box> boxes,
                                                                          std::uint64_t* steps) {
  std::uint64_t count = 0;
  auto pair = find_first(boxes, count);
  if (steps) *steps = count;
  return pair;
}

}  // namespace tervox::core
