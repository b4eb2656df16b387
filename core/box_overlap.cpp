#include "core/box_overlap.hpp"

#include <algorithm>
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

// Some overlapping pair among boxes whose ranges are recoded (non-empty, meeting exactly when the
// boxes' ranges meet), by the segment-tree search over one dimension at a time: a pair overlaps
// exactly when, in the top dimension, one box's start lies in the other's range and the two
// overlap in the dimensions below. search(P, I, lo, hi, k) looks for p in P and i in I whose
// start of p in dimension k lies in i's range there and that overlap below k; every p starts in
// [lo, hi) and every i meets [lo, hi), and every pair of P x I already meets above k. Ranges that
// hold all of [lo, hi) pass P and themselves down one dimension (both ways round); the others
// follow the half of P's starts they meet. The first pair met ends the search. The work is
// O(n log^d n) for d dimensions, and a search that meets an overlap early stops there; tasks go
// on an explicit stack, as a validator may run on a thread with a small stack.
std::optional<Pair> any_overlapping_pair(const std::vector<std::vector<Range>>& dims, std::uint64_t& steps) {
  using Index = std::uint32_t;
  constexpr std::size_t kFewEnoughToCompare = 16;
  constexpr std::uint64_t kEverywhere = ~std::uint64_t{0};
  struct Task {
    std::vector<Index> points;
    std::vector<Index> intervals;
    std::uint64_t lo;
    std::uint64_t hi;
    std::size_t dim;
  };
  const std::size_t n = dims.front().size();
  const auto meet = [&](Index a, Index b) {
    ++steps;
    for (const auto& ranges : dims) {
      if (ranges[a].start >= ranges[b].end || ranges[b].start >= ranges[a].end) return false;
    }
    return true;
  };
  // Any pair of distinct boxes, one from each list, that overlaps.
  const auto compare_all = [&](const std::vector<Index>& a, const std::vector<Index>& b) -> std::optional<Pair> {
    for (const Index x : a)
      for (const Index y : b)
        if (x != y && meet(x, y)) return std::minmax<std::size_t>(x, y);
    return std::nullopt;
  };
  std::vector<Task> stack;
  std::vector<Index> all(n);
  std::iota(all.begin(), all.end(), Index{0});
  stack.push_back(Task{all, all, 0, kEverywhere, dims.size() - 1});
  // Ranges holding all of [lo, hi) in dimension k: every point of `points` lies in them there.
  const auto descend = [&](std::vector<Index> points, std::vector<Index> spanning, std::size_t k) -> std::optional<Pair> {
    if (points.empty() || spanning.empty()) return std::nullopt;
    if (k == 0) return compare_all(points, spanning);  // met in every dimension: any two distinct boxes
    stack.push_back(Task{spanning, points, 0, kEverywhere, k - 1});
    stack.push_back(Task{std::move(points), std::move(spanning), 0, kEverywhere, k - 1});
    return std::nullopt;
  };
  while (!stack.empty()) {
    Task t = std::move(stack.back());
    stack.pop_back();
    if (t.points.empty() || t.intervals.empty()) continue;
    if (t.points.size() <= kFewEnoughToCompare || t.intervals.size() <= kFewEnoughToCompare) {
      if (auto pair = compare_all(t.points, t.intervals)) return pair;
      continue;
    }
    const std::vector<Range>& ranges = dims[t.dim];
    std::vector<Index> spanning, rest;
    for (const Index i : t.intervals) {
      ++steps;
      (ranges[i].start <= t.lo && ranges[i].end >= t.hi ? spanning : rest).push_back(i);
    }
    if (auto pair = descend(t.points, std::move(spanning), t.dim)) return pair;
    // Split the points at a median start; when the lower half is empty, at the next start up.
    std::vector<std::uint64_t> starts;
    starts.reserve(t.points.size());
    for (const Index p : t.points) starts.push_back(ranges[p].start);
    steps += starts.size();
    std::nth_element(starts.begin(), starts.begin() + static_cast<std::ptrdiff_t>(starts.size() / 2), starts.end());
    std::uint64_t mid = starts[starts.size() / 2];
    const std::uint64_t least = *std::min_element(starts.begin(), starts.end());
    if (mid == least) {
      std::uint64_t next = kEverywhere;
      for (const std::uint64_t s : starts)
        if (s > least) next = std::min(next, s);
      if (next == kEverywhere) {
        // Every point starts at `least`: only ranges holding it can pair, and they hold all of
        // [least, least + 1), where every point lies.
        std::vector<Index> holding;
        for (const Index i : rest) {
          ++steps;
          if (ranges[i].start <= least && ranges[i].end > least) holding.push_back(i);
        }
        if (auto pair = descend(std::move(t.points), std::move(holding), t.dim)) return pair;
        continue;
      }
      mid = next;
    }
    Task lower{{}, {}, t.lo, mid, t.dim};
    Task upper{{}, {}, mid, t.hi, t.dim};
    for (const Index p : t.points) (ranges[p].start < mid ? lower : upper).points.push_back(p);
    for (const Index i : rest) {
      steps += 2;
      if (ranges[i].start < mid) lower.intervals.push_back(i);
      if (ranges[i].end > mid) upper.intervals.push_back(i);
    }
    stack.push_back(std::move(upper));
    stack.push_back(std::move(lower));
  }
  return std::nullopt;
}

std::optional<Pair> first_pair_by_order(std::span<const Box> boxes, std::uint64_t& steps) {
  for (std::size_t i = 0; i < boxes.size(); ++i)
    for (std::size_t j = i + 1; j < boxes.size(); ++j) {
      ++steps;
      if (boxes_overlap(boxes[i], boxes[j])) return Pair{i, j};
    }
  return std::nullopt;
}

std::optional<Pair> find_pair(std::span<const Box> boxes, std::uint64_t& steps) {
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
  // Recoded coordinates need n below 2^30; a composite of that many members would need more
  // than 64 GiB of descriptors, so comparing in order costs nothing that could be reached.
  if (n >= (std::size_t{1} << 30)) return first_pair_by_order(boxes, steps);
  std::vector<std::vector<Range>> recoded;
  for (const std::size_t k : dims) recoded.push_back(recode(boxes, k, steps));
  if (recoded.size() > 2) return any_overlapping_pair(recoded, steps);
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

std::optional<std::pair<std::size_t, std::size_t>> overlapping_pair(std::span<const Box> boxes, std::uint64_t* steps) {
  std::uint64_t count = 0;
  auto pair = find_pair(boxes, count);
  if (steps) *steps = count;
  return pair;
}

}  // namespace tervox::core
