// Requests the shell decodes besides the bridge's: the pages' "platformHelper" texts,
// addresses and files the desktop asks it to open, and names inside its folders.
#include <string>

#include <gtest/gtest.h>

#include "file_url.h"
#include "helper_request.h"
#include "launch_request.h"
#include "resource_path.h"

namespace {

using namespace bk::shell;

// Checks three kinds of decoding: page request texts, launch addresses with the file URLs behind
// them, and resource names inside a folder. The first two give variants, which the describe
// overloads flatten to short texts, so one table row can check both the chosen type and the field
// it carries. File URLs and resource names give optionals, where an empty result means refusal.
std::string describe(const HelperRequest& request) {
  return std::visit(
      [](const auto& r) -> std::string {
        using T = std::decay_t<decltype(r)>;
        // Each branch is chosen at compile time, so r.message, r.name and r.url are compiled just
        // for the types that have them. An alternative not listed here falls through to "unknown".
        if constexpr (std::is_same_v<T, ToProjection>) return "projection " + r.message;
        if constexpr (std::is_same_v<T, GunAdapterSearch>) return "ble";
        if constexpr (std::is_same_v<T, ShowProjection>) return "project";
        if constexpr (std::is_same_v<T, PlayShot>) return "shot";
        if constexpr (std::is_same_v<T, SetShotSound>) return "sound " + r.name;
        if constexpr (std::is_same_v<T, OpenUrl>) return "open " + r.url;
        return "unknown";
      },
      request);
}

// Shared by the helper and launch tables; expected is the text that the matching describe overload
// returns.
struct HelperCase {
  const char* name;
  std::string text;
  std::string expected;
};

class HelperTable : public ::testing::TestWithParam<HelperCase> {};

TEST_P(HelperTable, Decodes) {
  EXPECT_EQ(describe(decode_helper_request(GetParam().text)), GetParam().expected);
}

// The near misses fix how texts are matched. "!proj:" takes the whole rest, further colons
// included, and accepts an empty rest, while "!ble" and "!project" must match in full, so
// "!projector" is unknown. "!set shot" and "!open" take one word: "!set shot a.wav b.wav" gives
// "a.wav", and a missing or empty word gives "unknown".
INSTANTIATE_TEST_SUITE_P(
    Texts, HelperTable,
    ::testing::Values(
        HelperCase{"ToProjection", "!proj:{\"a\":\"b:c\"}", "projection {\"a\":\"b:c\"}"},
        HelperCase{"ToProjectionEmpty", "!proj:", "projection "},
        HelperCase{"Ble", "!ble", "ble"},
        HelperCase{"BleWithMore", "!ble x", "unknown"},
        HelperCase{"Project", "!project", "project"},
        HelperCase{"Shot", "!shot", "shot"},
        HelperCase{"SetShot", "!set shot sounds/shots/v5.wav", "sound sounds/shots/v5.wav"},
        HelperCase{"SetShotExtraWords", "!set shot a.wav b.wav", "sound a.wav"},
        HelperCase{"SetShotTwoWords", "!set shot", "unknown"},
        HelperCase{"SetShotEmptyThird", "!set shot ", "unknown"},
        HelperCase{"Open", "!open https://example.com/ now", "open https://example.com/"},
        HelperCase{"OpenNothing", "!open ", "unknown"},
        HelperCase{"OpenWithoutSpace", "!open", "unknown"},
        HelperCase{"Unknown", "!projector", "unknown"},
        HelperCase{"Empty", "", "unknown"}),
    [](const auto& info) { return info.param.name; });

// Overload for launch requests; a type without a branch reads as "nothing", so an ignored address
// and a new, unlisted alternative look the same here.
std::string describe(const LaunchRequest& request) {
  return std::visit(
      [](const auto& r) -> std::string {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, OpenProjection>) return "projection";
        if constexpr (std::is_same_v<T, OpenDocument>) return "document " + r.path;
        if constexpr (std::is_same_v<T, ImportResource>) return "import " + r.path;
        return "nothing";
      },
      request);
}

class LaunchTable : public ::testing::TestWithParam<HelperCase> {};

TEST_P(LaunchTable, Classifies) {
  EXPECT_EQ(describe(classify_launch_request(GetParam().text)), GetParam().expected);
}

// File endings are matched without regard to case, and the path keeps its own spelling. "%20" is
// decoded to a space, but a path with a bad escape such as "%zz" is still classified, with its
// text left as it was. A plain path works like a file URL.
INSTANTIATE_TEST_SUITE_P(
    Uris, LaunchTable,
    ::testing::Values(
        HelperCase{"TolvaProjection", "tolva://proj", "projection"},
        HelperCase{"TolvaProjectionLonger", "tolva://projection?x=1", "projection"},
        HelperCase{"TolvaOther", "tolva://other", "nothing"},
        HelperCase{"Brask5Projection", "brask5://open?role=projection", "projection"},
        HelperCase{"Brask5Plain", "brask5://open?role=client", "nothing"},
        HelperCase{"DocumentFileUrl", "file:///home/u/My%20Run.bk5", "document /home/u/My Run.bk5"},
        HelperCase{"DocumentUpperCase", "file:///home/u/RUN.BK5", "document /home/u/RUN.BK5"},
        HelperCase{"DocumentPlainPath", "/home/u/run.bk5", "document /home/u/run.bk5"},
        HelperCase{"DocumentUndecodable", "file:///home/u/bad%zz.bk5", "document /home/u/bad%zz.bk5"},
        HelperCase{"Resource", "file:///home/u/pack.kpx", "import /home/u/pack.kpx"},
        HelperCase{"OtherFile", "file:///home/u/run.txt", "nothing"},
        HelperCase{"Empty", "", "nothing"}),
    [](const auto& info) { return info.param.name; });

TEST(FileUrl, LocalPaths) {
  EXPECT_EQ(local_path_of_file_url("file:///a%20b/c"), "/a b/c");
  EXPECT_EQ(local_path_of_file_url("FILE://localhost/x?y#z"), "/x");
  EXPECT_EQ(local_path_of_file_url("file://host/x"), std::nullopt);
  EXPECT_EQ(local_path_of_file_url("file:/x"), std::nullopt);
  EXPECT_EQ(local_path_of_file_url("file:///x%2"), std::nullopt);
  EXPECT_EQ(local_path_of_file_url("file:///x%00"), std::nullopt);
  EXPECT_EQ(local_path_of_file_url("http:///x"), std::nullopt);
}

struct ResourceCase {
  const char* name;
  std::string name_in_request;
  std::optional<std::string> path;
};

class ResourceTable : public ::testing::TestWithParam<ResourceCase> {};

TEST_P(ResourceTable, StaysInsideTheFolder) {
  // The test never creates "/ui", so the expected paths must follow from the names alone.
  const auto path = resource_inside("/ui", GetParam().name_in_request);
  // Turns the path into text while keeping "no path" distinct from an empty one, so a refusal
  // cannot match a row that expects a path.
  EXPECT_EQ(path ? std::optional(path->string()) : std::nullopt, GetParam().path);
}

// "." segments and doubled slashes are folded away. "sounds/../../x.wav" goes down one level and
// up two, ending outside the folder, so it is refused although it starts inside.
INSTANTIATE_TEST_SUITE_P(
    Names, ResourceTable,
    ::testing::Values(ResourceCase{"Plain", "sounds/shots/v5.wav", "/ui/sounds/shots/v5.wav"},
                      ResourceCase{"DotSegments", "sounds/./shots//v5.wav", "/ui/sounds/shots/v5.wav"},
                      ResourceCase{"Parent", "../etc/passwd", std::nullopt},
                      ResourceCase{"ParentInside", "sounds/../../x.wav", std::nullopt},
                      ResourceCase{"Absolute", "/etc/passwd", std::nullopt},
                      ResourceCase{"Empty", "", std::nullopt}),
    [](const auto& info) { return info.param.name; });

}  // namespace
