#pragma once
// The agents whose LastSeen moved since it was last written. LastSeen is a sign of life, not
// configuration: a configuration save does not write a row whose only difference is a
// LastSeen, so that one wake-up of every agent does not put a row per agent into the next
// save under mu. The seen writer (Server::writeSeen) takes out all marks at once and writes
// them outside mu, in small batches of neighbouring rows. Every change of an edge's or a site's
// LastSeen is marked here. Not safe for concurrent use: the server's mu guards it.

#include <algorithm>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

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
};

class SeenMarks {
 public:
  void mark(const model::Edge& edge) { edges_[edge.ID] = edge.LastSeen; }
  void mark(const model::Site& site) { sites_[site.ID] = site.LastSeen; }

  // Takes out every mark.
  SeenBatch takeAll() {
    SeenBatch batch;
    moveAll(edges_, batch.edges);
    moveAll(sites_, batch.sites);
    return batch;
  }
  // Puts back the marks of a batch that could not be written; a newer mark wins.
  void putBack(SeenBatch&& batch) {
    for (auto& [id, t] : batch.edges) {
      edges_.try_emplace(std::move(id), t);
    }
    for (auto& [id, t] : batch.sites) {
      sites_.try_emplace(std::move(id), t);
    }
  }
  bool empty() const { return edges_.empty() && sites_.empty(); }
  size_t size() const { return edges_.size() + sites_.size(); }

 private:
  using Marks = std::unordered_map<std::string, Time>;

  static void moveAll(Marks& from, std::vector<std::pair<std::string, Time>>& to) {
    to.reserve(from.size());
    for (auto& [id, t] : from) {
      to.emplace_back(id, t);
    }
    from.clear();
  }

  Marks edges_;
  Marks sites_;
};

}  // namespace lf
