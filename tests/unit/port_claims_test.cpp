// Who holds a serial port within the agent, and the head search leaving the jig's port alone.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "simulator/discovery.h"
#include "simulator/port_claims.h"

namespace bk {
namespace {

// Follows holds on serial ports through the lifetime of PortClaim objects: a claim is made for a
// path and a holder, port_holder() reads back who has the path, and the hold ends with its scope,
// with release() or with the reset of an optional. The record is shared by the whole process, so
// each test uses device paths of its own. The last test goes through candidate_paths(), which runs
// the head search on a given list, to see what a live claim takes out of it.
TEST(PortClaims, HeldWhileAClaimLives) {
  const std::string path = "/dev/claims-test-0";
  EXPECT_EQ(port_holder(path), std::nullopt);
  {
    PortClaim claim(path, PortHolder::Head);
    EXPECT_EQ(port_holder(path), PortHolder::Head);
    EXPECT_EQ(port_holder("/dev/claims-test-1"), std::nullopt);
  }
  EXPECT_EQ(port_holder(path), std::nullopt);
}

TEST(PortClaims, MovedClaimKeepsTheHoldAndReleaseEndsIt) {
  const std::string path = "/dev/claims-test-2";
  PortClaim first(path, PortHolder::Jig);
  PortClaim second = std::move(first);
  first.release();  // moved from: holds nothing
  EXPECT_EQ(port_holder(path), PortHolder::Jig);
  PortClaim third;
  // third holds nothing yet, so this move assignment gives up no hold and only takes over the one
  // from second.
  third = std::move(second);
  EXPECT_EQ(port_holder(path), PortHolder::Jig);
  third.release();
  EXPECT_EQ(port_holder(path), std::nullopt);
}

TEST(PortClaims, OverlappingHoldsLastUntilTheLastGoesAndTheJigShows) {
  const std::string path = "/dev/claims-test-3";
  std::optional<PortClaim> closing_head(std::in_place, path, PortHolder::Head);
  std::optional<PortClaim> jig(std::in_place, path, PortHolder::Jig);
  // Three holds now lie on one path. Jig is reported although Head claims are both the oldest and
  // the newest, so the order of claiming does not decide.
  PortClaim reopened_head(path, PortHolder::Head);
  EXPECT_EQ(port_holder(path), PortHolder::Jig);
  jig.reset();
  EXPECT_EQ(port_holder(path), PortHolder::Head);
  // The oldest claim goes while a younger Head claim lives. A single held flag per path would be
  // cleared here.
  closing_head.reset();
  EXPECT_EQ(port_holder(path), PortHolder::Head);
  reopened_head.release();
  EXPECT_EQ(port_holder(path), std::nullopt);
}

std::vector<std::string> candidate_paths(const std::vector<std::string>& extra_ports) {
  SearchOptions options;
  // Keeps the serial ports of the machine running the test out of the result, so exact lists can
  // be compared.
  options.only_extra_ports = true;
  options.extra_ports = extra_ports;
  std::vector<std::string> paths;
  for (const auto& candidate : search_candidates(options)) paths.push_back(candidate.port.path);
  return paths;
}

TEST(HeadSearchCandidates, LeaveOutThePortTheJigHolds) {
  const std::vector<std::string> ports{"/dev/claims-head", "/dev/claims-jig", "tcp:127.0.0.9"};
  // With no claims all three pass in the given order, and the network entry loses its tcp: prefix.
  ASSERT_EQ(candidate_paths(ports), (std::vector<std::string>{"/dev/claims-head", "/dev/claims-jig", "127.0.0.9"}));
  {
    PortClaim jig("/dev/claims-jig", PortHolder::Jig);
    // A head's own hold is the manager's business (it passes its held ports).
    PortClaim head("/dev/claims-head", PortHolder::Head);
    EXPECT_EQ(candidate_paths(ports), (std::vector<std::string>{"/dev/claims-head", "127.0.0.9"}));
  }
  // Both claims ended with the scope, so the jig's port is a candidate again.
  EXPECT_EQ(candidate_paths(ports).size(), 3u);
}

}  // namespace
}  // namespace bk
