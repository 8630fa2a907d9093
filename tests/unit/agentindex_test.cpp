// Token lookup through the index gives what a walk over the agents in list order gives.

#include "server/agents/agentindex.hpp"

#include <gtest/gtest.h>

#include <string>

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

TEST(AgentIndex, FollowsCreationDeletionAndLocalSites) {
  state st = agents(3, 3);
  AgentIndex index;
  ASSERT_NE(index.site(st, tokenOf(100001)), nullptr);
  st.Sites.erase(st.Sites.begin());
  ++st.Version;
  EXPECT_EQ(index.site(st, tokenOf(100000)), nullptr);
  EXPECT_EQ(index.site(st, tokenOf(100001)), &st.Sites[0]);
  model::Site added;
  added.Token = tokenOf(200000);
  st.Sites.push_back(added);
  ++st.Version;
  EXPECT_EQ(index.site(st, tokenOf(200000)), &st.Sites.back());
  st.Sites.back().Local = true;
  ++st.Version;
  EXPECT_EQ(index.site(st, tokenOf(200000)), nullptr) << "local sites cannot poll";
}

TEST(AgentIndex, ARepeatedTokenFindsTheFirstAsAWalkWould) {
  state st = agents(4, 0);
  st.Edges[3].Token = st.Edges[1].Token;
  AgentIndex index;
  EXPECT_EQ(index.edge(st, tokenOf(1)), &st.Edges[1]);
}

}  // namespace
}  // namespace lf
