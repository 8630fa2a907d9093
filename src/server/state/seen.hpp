#pragma once
// The agents whose LastSeen moved since it was last written. LastSeen is a sign of life, not
// configuration: a configuration save does not write a row whose only difference is a
// LastSeen, so that one wake-up of every agent does not put a row per agent into the next
// save under mu. The seen writer (Server::writeSeen) takes out all marks at once and writes
// them outside mu, in small batches of neighbouring rows. Every change of an edge's or a site's
// LastSeen is marked here. A mark is appended, which costs mu no allocation on most marks; an
// agent marked again before the writer came holds several until they are folded into its
// newest, which keeps them within 65,536 or twice the agents marked, whichever is more. Not
// safe for concurrent use: the server's mu guards it.

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/keyedhash.hpp"
#include "base/time.hpp"
#include "lib/model/model.hpp"

namespace lf {

// Some marks taken out for writing: agent ids with the LastSeen to write.
struct SeenBatch {
  std::vector<std::pair<std::string, Time>> edges;
  std::vector<std::pair<std::string, Time>> sites;

  bool empty() const { return edges.empty() && sites.empty(); }
  size_t size() const { return edges.size() + sites.size(); }

  // The marks from `from` on, at most `count` of them, edges first.
  SeenBatch slice(size_t from, size_t count) const {
    SeenBatch out;
    auto take = [&](const auto& marks, auto& to, size_t start) {
      for (size_t i = start; i < marks.size() && out.size() < count; ++i) {
        to.push_back(marks[i]);
      }
    };
    take(edges, out.edges, std::min(from, edges.size()));
    take(sites, out.sites, from > edges.size() ? from - edges.size() : 0);
    return out;
  }

  // Keeps each agent's last mark only; marks are in the order they were made.
  void keepNewest() {
    keepLast(edges);
    keepLast(sites);
  }

  static void keepLast(std::vector<std::pair<std::string, Time>>& marks) {
    std::vector<bool> last(marks.size());
    {
      KeyedStringSet ids;
      ids.reserve(marks.size());
      for (size_t i = marks.size(); i-- > 0;) {
        last[i] = ids.insert(marks[i].first).second;
      }
    }
    size_t kept = 0;
    for (size_t i = 0; i < marks.size(); ++i) {
      if (last[i] && kept++ != i) {
        marks[kept - 1] = std::move(marks[i]);
      }
    }
    marks.resize(kept);
  }
};

class SeenMarks {
 public:
  void mark(const model::Edge& edge) { add(edges_, edge.ID, edge.LastSeen); }
  void mark(const model::Site& site) { add(sites_, site.ID, site.LastSeen); }

  // Takes out every mark, in the order they were made (SeenBatch::keepNewest folds them).
  SeenBatch takeAll() {
    SeenBatch batch;
    batch.edges = std::exchange(edges_.marks, {});
    batch.sites = std::exchange(sites_.marks, {});
    edges_.foldAt = sites_.foldAt = kFirstFold;
    return batch;
  }
  // Puts back the marks of a batch that could not be written; a newer mark wins.
  void putBack(SeenBatch&& batch) {
    putBefore(edges_, batch.edges);
    putBefore(sites_, batch.sites);
  }
  bool empty() const { return edges_.marks.empty() && sites_.marks.empty(); }

 private:
  using Marks = std::vector<std::pair<std::string, Time>>;
  // Far above the marks of one writer interval (a wake-up of the whole fleet marks each agent
  // once), so that folding is rare and no part of an ordinary answer.
  static constexpr size_t kFirstFold = size_t{1} << 16;

  struct Kind {
    Marks marks;
    size_t foldAt = kFirstFold;
  };

  static void add(Kind& kind, const std::string& id, Time t) {
    kind.marks.emplace_back(id, t);
    if (kind.marks.size() >= kind.foldAt) {
      SeenBatch::keepLast(kind.marks);
      kind.foldAt = std::max(kFirstFold, 2 * kind.marks.size());
    }
  }
  static void putBefore(Kind& kind, Marks& older) {
    kind.marks.insert(kind.marks.begin(), std::make_move_iterator(older.begin()),
                      std::make_move_iterator(older.end()));
    SeenBatch::keepLast(kind.marks);
    kind.foldAt = std::max(kFirstFold, 2 * kind.marks.size());
  }

  Kind edges_;
  Kind sites_;
};

}  // namespace lf
