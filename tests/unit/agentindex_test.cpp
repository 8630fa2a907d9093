// Token lookup through the index gives what a walk over the agents in list order gives.

#include "server/agents/agentindex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "server/state/state.hpp"

namespace lf {
namespace {

std::string tokenOf(int n) {
  std::string t = std::to_string(n);
  return std::string(48 - t.size(), 'a') + t;
}

state agents(int edges, int sites) {
  state st;
  for (int i = 0; i < edges; ++i) {
    model::Edge e;
    e.ID = "e" + std::to_string(i);
    e.Token = tokenOf(i);
    st.Edges.push_back(e);
  }
  for (int i = 0; i < sites; ++i) {
    model::Site s;
    s.ID = "s" + std::to_string(i);
    s.Token = tokenOf(100000 + i);
    st.Sites.push_back(s);
  }
  return st;
}

TEST(AgentIndex, FindsEveryAgentByItsTokenAndNothingElse) {
  state st = agents(50, 500);
  AgentIndex index;
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(index.edge(st, tokenOf(i)), &st.Edges[i]) << i;
    EXPECT_EQ(index.site(st, tokenOf(i)), nullptr) << "an edge token is no site token";
  }
  for (int i = 0; i < 500; ++i) {
    ASSERT_EQ(index.site(st, tokenOf(100000 + i)), &st.Sites[i]) << i;
  }
  for (std::string bad : {std::string(), tokenOf(7).substr(1), tokenOf(7) + "0",
                          std::string(48, 'z'), std::string(tokenOf(7)).replace(0, 1, "A")}) {
    EXPECT_EQ(index.edge(st, bad), nullptr) << bad;
    EXPECT_EQ(index.site(st, bad), nullptr) << bad;
  }
}

// After each change every agent is found where it now is, and nothing of what is gone.
TEST(AgentIndex, FollowsEveryWayTheListsChange) {
  struct Case {
    const char* what;
    void (*change)(state&);
  };
  const Case cases[] = {
      {"a site deleted at the front moves every other",
       [](state& st) { st.Sites.erase(st.Sites.begin()); }},
      {"a site added at the front moves every other",
       [](state& st) {
         model::Site s;
         s.Token = tokenOf(200000);
         st.Sites.insert(st.Sites.begin(), s);
       }},
      {"a site added at the end",
       [](state& st) {
         model::Site s;
         s.Token = tokenOf(200001);
         st.Sites.push_back(s);
       }},
      {"a token replaced", [](state& st) { st.Sites[2].Token = tokenOf(200002); }},
      {"two sites swap places", [](state& st) { std::swap(st.Sites[0], st.Sites[4]); }},
      {"a site turned local", [](state& st) { st.Sites[1].Local = true; }},
      {"an edge deleted", [](state& st) { st.Edges.erase(st.Edges.begin() + 1); }},
      {"an edge's token moved to a site",
       [](state& st) { std::swap(st.Edges[0].Token, st.Sites[3].Token); }},
  };
  for (const Case& c : cases) {
    state st = agents(3, 6);
    st.Sites[5].Local = true;
    AgentIndex index;
    ASSERT_NE(index.site(st, tokenOf(100000)), nullptr);
    state before = st;
    c.change(st);
    ++st.Version;
    auto expectFound = [&](const std::string& token) {
      model::Edge* edge = nullptr;
      for (auto& e : st.Edges) {
        edge = edge == nullptr && e.Token == token ? &e : edge;
      }
      model::Site* site = nullptr;
      for (auto& s : st.Sites) {
        site = site == nullptr && s.Token == token && !s.Local ? &s : site;
      }
      EXPECT_EQ(index.edge(st, token), edge) << c.what << ": " << token;
      EXPECT_EQ(index.site(st, token), site) << c.what << ": " << token;
    };
    for (const state* s : {&before, &st}) {
      for (const auto& e : s->Edges) {
        expectFound(e.Token);
      }
      for (const auto& site : s->Sites) {
        expectFound(site.Token);
      }
    }
  }
}

// A change that moves no agent, such as a new mapping, keeps the table: only a token missing
// from where the table says has it built again, once per change.
TEST(AgentIndex, AChangeThatMovesNoAgentKeepsTheTable) {
  state st = agents(3, 300);
  AgentIndex index;
  ASSERT_NE(index.site(st, tokenOf(100007)), nullptr);
  uint64_t built = index.builds();
  for (int change = 0; change < 5; ++change) {
    ++st.Version;
    for (int i = 0; i < 300; ++i) {
      ASSERT_EQ(index.site(st, tokenOf(100000 + i)), &st.Sites[i]);
    }
  }
  EXPECT_EQ(index.builds(), built);
  ++st.Version;
  EXPECT_EQ(index.site(st, "not a token"), nullptr);
  EXPECT_EQ(index.site(st, "nor this"), nullptr);
  EXPECT_EQ(index.builds(), built + 1) << "a miss builds the table once per change";
}

TEST(AgentIndex, ARepeatedTokenFindsTheFirstAsAWalkWould) {
  state st = agents(4, 0);
  st.Edges[3].Token = st.Edges[1].Token;
  AgentIndex index;
  EXPECT_EQ(index.edge(st, tokenOf(1)), &st.Edges[1]);
}

}  // namespace
}  // namespace lf
