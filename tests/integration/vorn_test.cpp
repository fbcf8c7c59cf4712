// The Vorn camera device end to end: the bkagent program drives bkvornsim over its
// command link, downloads its still images and finds it by discovery, all inside the
// test's private network namespace.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "program_path.h"
#include "temp_dir.h"
#include "veth_pair.h"
#include "vorn_fixture.h"

namespace bk::test {
namespace {

TEST_F(Vorn, ConnectReadsTheCalibrationAndRelaysDeviceMessages) {
  start();
  const json cal = connect_device();
  EXPECT_EQ(cal.value("version", 0), 2) << cal;
  EXPECT_EQ(cal.value("name", ""), "wall A") << cal;

  ASSERT_TRUE(send({{"request", "version"}}));
  const auto status = device_event("status");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ((*status)["event"]["status"]["version"], "1.4.0");

  // The LED command has no terminator; the next command must still be understood.
  ASSERT_TRUE(send({{"led", {{"green", 5}}}}));
  ASSERT_TRUE(send({{"request", "simstatus"}}));
  const auto led = device_event("led");
  ASSERT_TRUE(led.has_value());
  EXPECT_EQ((*led)["event"]["led"], json({5, 0, 0}));
  EXPECT_TRUE(device_event("hwstat").has_value());

  ASSERT_TRUE(send({{"setvar", "ssid"}, {"value", "Range 1"}}));
  ASSERT_TRUE(send({{"getvar", "ssid"}}));
  const auto var = vorn_message([](const json& v) {
    return v["event"].is_object() && v["event"].value("var", "") == "ssid" && !v["event"]["value"].is_null() &&
           v["event"].contains("value");
  });
  ASSERT_TRUE(var.has_value());
  EXPECT_EQ((*var)["event"]["value"], "Range 1");

  // A line that is not JSON is reported and the link goes on.
  ASSERT_TRUE(emulator_->control("corrupt-line"));
  ASSERT_TRUE(send({{"request", "version"}}));
  const auto error = link_event("error");
  ASSERT_TRUE(error.has_value());
  EXPECT_FALSE((*error)["error"].get<std::string>().empty());
  ASSERT_TRUE(send({{"request", "version"}}));
  EXPECT_TRUE(device_event("status").has_value());
}

TEST_F(Vorn, RequestsTheCommandCannotTakeAreRefused) {
  start();
  struct Case {
    json params;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{"request", "reboot"}}, "invalid parameter"},
      {{{"setvar", "ssid"}}, "missing parameters"},
      {{{"update", 3}, {"version", "../../etc/passwd"}}, "invalid parameter"},
      {{{"update", 3}, {"version", "1/2"}}, "invalid parameter"},
      {{{"update", 3}}, "missing parameters"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(send(c.params));
    const auto answer = client().wait_for_response("agenterror");
    ASSERT_TRUE(answer.has_value()) << c.params;
    EXPECT_NE(answer->dump().find(c.message), std::string::npos) << c.params << " → " << *answer;
  }
}

TEST_F(Vorn, CalibrationUploadedInChunksReadsBackEqual) {
  start();
  connect_device();
  // As the pages keep it: the calibration's JSON as a text, with quotes and backslashes
  // that become escapes, long enough for several chunks.
  json calibration = {{"name", "wall \"B\" \\ left"}, {"points", json::array()}};
  for (int i = 0; i < 40; ++i) calibration["points"].push_back({i * 0.125, 1.5 - i * 0.03125});
  ASSERT_TRUE(send({{"calibration", calibration.dump()}}));
  // The link's "savecal" and the device's own event about the closing chunk come by
  // different ways, in either order.
  std::optional<json> saved;
  bool device_saw_it = false;
  (void)vorn_message([&](const json& v) {
    if (v.value("action", "") != "event" || !v.contains("event")) return false;
    if (v["event"] == "savecal") saved = v;
    if (v["event"].is_object() && v["event"].contains("savecal")) device_saw_it = true;
    return saved.has_value() && device_saw_it;
  }, 10s);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ((*saved)["complete"], true);
  ASSERT_TRUE(device_saw_it) << "the device never saw the closing chunk";

  // A new connection reads it back.
  ASSERT_TRUE(send({{"close", "1"}}));
  ASSERT_TRUE(link_event("disconnected").has_value());
  EXPECT_EQ(connect_device(), calibration);
}

TEST_F(Vorn, EraseNeedsTheCodeWhoseDigestIsConfigured) {
  start();
  connect_device();
  ASSERT_TRUE(send({{"erasecalibration", "guess"}}));
  ASSERT_TRUE(send({{"request", "version"}}));
  // Nothing went out for the wrong code: the next device message is the status.
  const auto next = vorn_message([](const json& v) { return v.value("action", "") == "event" && v["event"].is_object(); });
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(next->at("event").contains("status")) << *next;
  EXPECT_FALSE(emulator_->control_answer("calibration").empty());

  ASSERT_TRUE(send({{"erasecalibration", kEraseCode}}));
  EXPECT_TRUE(device_event("erasecal").has_value());
}

TEST_F(Vorn, FirmwareTransferIsFramedAcknowledgedAndChecked) {
  start();
  connect_device();
  const std::string image = firmware_image(300 * 1024 + 77);
  ASSERT_TRUE(send({{"firmware", data_url(image)}}));
  std::size_t progress = 0;
  const auto result = firmware_result(progress);
  ASSERT_TRUE(result.has_value()) << log();
  EXPECT_EQ((*result)["error"], false) << *result;
  EXPECT_EQ((*result)["result"], 1);
  EXPECT_EQ(progress, 301u);
  const std::string received = emulator_->control_answer("firmware");
  EXPECT_EQ(received, "size " + std::to_string(image.size()) + " sha1 " + sha1_hex(image) + " ok");
  // The temporary file is gone.
  for (const auto& entry : std::filesystem::directory_iterator(session_->agent().data().path())) {
    EXPECT_EQ(entry.path().filename().string().find("vorn_temp"), std::string::npos) << entry.path();
  }

  // A frame corrupted on the way: the device's digest check fails, and so does the transfer.
  ASSERT_TRUE(emulator_->control("corrupt-firmware"));
  ASSERT_TRUE(send({{"firmware", data_url(image.substr(0, 5000))}}));
  progress = 0;
  const auto corrupted = firmware_result(progress);
  ASSERT_TRUE(corrupted.has_value());
  EXPECT_EQ((*corrupted)["error"], true) << *corrupted;
  EXPECT_LT((*corrupted)["result"].get<int>(), 1);
  EXPECT_NE(emulator_->control_answer("firmware").find("bad"), std::string::npos);
}

// "update" with a version sends firmware/vorn/vorn_{version}.bin of the page folder named
// with --ui, wherever the agent runs: a file of that name in its working folder is not it.
TEST_F(Vorn, FirmwareUpdateByVersionSendsTheFileOfThePageFolder) {
  const TempDir pages;
  const TempDir elsewhere;
  const std::string image = firmware_image(2 * 1024 + 300);
  write_file(pages.path() / "firmware" / "vorn" / "vorn_9.bin", image);
  write_file(elsewhere.path() / "firmware" / "vorn" / "vorn_9.bin", "not the page folder's");
  const auto env = find_program("env");
  ASSERT_TRUE(env.has_value());
  start("127.0.0.1", {}, {"--ui", pages.path().string()}, {*env, "-C", elsewhere.path().string()});
  connect_device();

  ASSERT_TRUE(send({{"update", 1}, {"version", "9"}}));
  std::vector<json> blocks;
  const auto result = vorn_message([&](const json& v) {
    if (v.value("action", "") != "firmware") return false;
    if (v.contains("start")) {
      blocks.push_back(v);
      return false;
    }
    return true;
  }, 60s);
  ASSERT_TRUE(result.has_value()) << log();
  EXPECT_EQ((*result)["error"], false) << *result;
  EXPECT_EQ((*result)["result"], 1);
  const json expected_blocks = json::parse(R"([
      {"action":"firmware","end":1023,"response":"vorn","start":0,"total":2348},
      {"action":"firmware","end":2047,"response":"vorn","start":1024,"total":2348},
      {"action":"firmware","end":2347,"response":"vorn","start":2048,"total":2348}])");
  EXPECT_EQ(json(blocks), expected_blocks);
  EXPECT_EQ(emulator_->control_answer("firmware"),
            "size " + std::to_string(image.size()) + " sha1 " + sha1_hex(image) + " ok");
  EXPECT_EQ(log().find("No such file"), std::string::npos) << log();
}

TEST_F(Vorn, DeviceVanishingMidTransferEndsItAndTheAgentServesOn) {
  start();
  connect_device();
  ASSERT_TRUE(emulator_->control("drop-after-frames 5"));
  ASSERT_TRUE(send({{"firmware", data_url(firmware_image(64 * 1024))}}));
  std::size_t progress = 0;
  const auto result = firmware_result(progress, 20s);
  ASSERT_TRUE(result.has_value()) << log();
  EXPECT_EQ((*result)["error"], true);
  EXPECT_LE(progress, 5u);

  // Another client is still answered.
  auto other = session_->join();
  ASSERT_TRUE(other.client);
  ASSERT_TRUE(other.client->send(R"(["info"])"));
  EXPECT_TRUE(other.client->wait_for_response("info!!").has_value());

  // And the device can be connected again.
  EXPECT_TRUE(connect_device().is_object());
}

TEST_F(Vorn, StillImagesArriveAsEventsAndDataUrls) {
  start();
  connect_device();
  ASSERT_TRUE(send({{"still", "wall"}}));
  const auto image = vorn_message([](const json& v) { return v.value("action", "") == "image"; }, 15s);
  ASSERT_TRUE(image.has_value()) << log();
  EXPECT_EQ((*image)["image"], "wall");
  EXPECT_TRUE((*image)["extra"].is_null());

  ASSERT_TRUE(send({{"image", "wall"}}));
  const auto data = vorn_message([](const json& v) { return v.value("action", "") == "imagedata"; });
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ((*data)["source"], "wall");
  const std::string url = (*data)["imagedata"].get<std::string>();
  const std::string prefix = "data:image/jpeg;base64,";
  ASSERT_TRUE(url.starts_with(prefix)) << url.substr(0, 40);
  const auto jpeg = base64_decode(url.substr(prefix.size()));
  ASSERT_TRUE(jpeg.has_value());
  ASSERT_GT(jpeg->size(), 4u);
  // A whole JPEG: start and end markers.
  EXPECT_EQ((*jpeg)[0], 0xFF);
  EXPECT_EQ((*jpeg)[1], 0xD8);
  EXPECT_EQ((*jpeg)[jpeg->size() - 2], 0xFF);
  EXPECT_EQ((*jpeg)[jpeg->size() - 1], 0xD9);

  ASSERT_TRUE(send({{"image", "nothing-by-that-name"}}));
  const auto none = vorn_message([](const json& v) { return v.value("action", "") == "imagedata"; });
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE((*none)["imagedata"].is_null());
}

TEST_F(Vorn, StillImagesAreAnalysedForTheirDiagonalEdges) {
  start();
  connect_device();
  // The emulator's picture: a bright quadrilateral whose four edges are diagonal.
  ASSERT_TRUE(send({{"still", "setup"}, {"action", "angles"}}));
  const auto image = vorn_message([](const json& v) { return v.value("action", "") == "image"; }, 20s);
  ASSERT_TRUE(image.has_value()) << log();
  const json lines = (*image)["extra"];
  ASSERT_TRUE(lines.is_array()) << *image;
  EXPECT_EQ(lines.size(), 4u) << lines;
  for (const auto& line : lines) {
    ASSERT_EQ(line.size(), 4u) << line;
    const double dx = line[2].get<double>() - line[0].get<double>();
    const double dy = line[3].get<double>() - line[1].get<double>();
    const double degrees = std::abs(std::atan2(dx, dy)) * 180.0 / 3.14159265358979;
    EXPECT_TRUE((degrees > 25 && degrees < 65) || (degrees > 115 && degrees < 155)) << line;
  }
  const auto data = session_->agent().data().path();
  EXPECT_TRUE(std::filesystem::exists(data / "edge1_0.png"));
  EXPECT_TRUE(std::filesystem::exists(data / "lines1_0.png"));

  // The stored image analysed again on request gives the same lines.
  ASSERT_TRUE(send({{"angles", "setup"}}));
  const auto angles = vorn_message([](const json& v) { return v.value("action", "") == "angles"; }, 20s);
  ASSERT_TRUE(angles.has_value());
  EXPECT_EQ((*angles)["image"], "setup");
  EXPECT_EQ((*angles)["extra"], lines);
  ASSERT_TRUE(send({{"angles", "never-taken"}}));
  const auto none = vorn_message([](const json& v) { return v.value("action", "") == "angles"; });
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE((*none)["extra"].is_null());
}

TEST_F(Vorn, ClosingTheClientThatConnectedItClosesTheLink) {
  start();
  auto other = session_->join();
  ASSERT_TRUE(other.client);
  ASSERT_TRUE(other.client->send(json({{"cmd", "vorn"}, {"connect", emulator_->address()}}).dump()));
  ASSERT_TRUE(link_event("cal", 10s, other.client.get()).has_value());
  other.client->close();
  EXPECT_TRUE(link_event("disconnected").has_value()) << log();
}

TEST_F(Vorn, HostWifiWithoutNetworkManagerSaysSoAndKeepsThePasswordQuiet) {
  start();
  ASSERT_TRUE(send({{"wifiscan", "mine"}}));
  const auto scan = vorn_message([](const json& v) { return v.value("action", "") == "wifiscan"; });
  ASSERT_TRUE(scan.has_value());
  EXPECT_EQ((*scan)["key"], "mine");
  EXPECT_TRUE((*scan)["networks"].is_null());
  EXPECT_NE((*scan)["error"].get<std::string>().find("NetworkManager"), std::string::npos);

  ASSERT_TRUE(send({{"wificonnect", "VORN-1234"}}));
  const auto join = vorn_message([](const json& v) { return v.value("action", "") == "wificonnect"; });
  ASSERT_TRUE(join.has_value());
  EXPECT_TRUE((*join)["connected"].is_null());
  EXPECT_EQ(join->dump().find("Kt4vQm9rXw2Lp7"), std::string::npos);
  EXPECT_EQ(log().find("Kt4vQm9rXw2Lp7"), std::string::npos);
}

TEST_F(Vorn, DiscoveryReportsTheDeviceOnceUntilForgotten) {
  // The device's own access-point address, on an interface of this namespace only.
  VethPair link("vornap", "192.168.4.1");
  ASSERT_TRUE(link.created());
  start("192.168.4.1");
  const auto is_discover = [](const json& v) { return v.value("action", "") == "discover"; };
  // A read that times out leaves a client unusable, so each wait for nothing has a
  // watcher of its own (closing one would make the agent forget the device).
  auto watcher = session_->join();
  ASSERT_TRUE(watcher.client);

  ASSERT_TRUE(client().send(json({{"cmd", "simulators"}, {"search", "false"}, {"vorn", true}}).dump()));
  const auto found = vorn_message(is_discover);
  ASSERT_TRUE(found.has_value()) << log();
  EXPECT_EQ((*found)["addr"], "192.168.4.1");
  EXPECT_EQ((*found)["sim"]["host"], "vorn-sim");
  // The next round (5 s on) finds it again and says nothing. Each query of a round (one
  // per target: the broadcast and the access point) logs one line of these three, so the
  // fifth is the third round's first: the second round is over by then, and anything it
  // reported is in the loop's queue before an "info" sent now.
  ASSERT_TRUE(vorn_message(is_discover, 10s, watcher.client.get()).has_value());
  const auto queries_logged = [this] {
    std::istringstream lines(log());
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.find("vorn::discover: ") == std::string::npos) continue;
      for (const char* outcome : {"bytes from", "UDP RX error", "UDP broadcast error"}) {
        if (line.find(outcome) != std::string::npos) ++count;
      }
    }
    return count;
  };
  for (int i = 0; i < 300 && queries_logged() < 5; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_GE(queries_logged(), 5u) << log();
  ASSERT_TRUE(watcher.client->send(R"(["info"])"));
  const auto next = watcher.client->wait_for([&](const json& v) {
    return v.value("response", "") == "info!!" || (v.value("response", "") == "vorn" && is_discover(v));
  });
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ((*next)["response"], "info!!") << "the second round reported the device again: " << *next;

  // "close" forgets what was found: the device is reported again.
  ASSERT_TRUE(send({{"close", "1"}}));
  EXPECT_TRUE(vorn_message(is_discover, 8s).has_value()) << log();

  // Switched off, no more queries go out (each would be answered, and logged).
  auto quiet = session_->join();
  ASSERT_TRUE(quiet.client);
  ASSERT_TRUE(send({{"discover", false}}));
  EXPECT_FALSE(vorn_message(is_discover, 7s, quiet.client.get()).has_value());
  const std::string text = log();
  const auto off = text.find("VORN set_discovery false");
  ASSERT_NE(off, std::string::npos);
  ASSERT_LT(text.find("bytes from"), off) << "answers are logged while discovery runs";
  // A round under way when it was switched off may still finish: at most two answers.
  std::size_t answers = 0;
  for (auto at = text.find("bytes from", off); at != std::string::npos; at = text.find("bytes from", at + 1)) ++answers;
  EXPECT_LE(answers, 2u) << text.substr(off);
}

TEST_F(Vorn, DiscoveryReportsAnAnswerThatIsNotJsonAsNull) {
  VethPair link("vornap", "192.168.4.1");
  ASSERT_TRUE(link.created());
  start("192.168.4.1", {"--answer", "VORN here"});
  ASSERT_TRUE(client().send(json({{"cmd", "simulators"}, {"search", "false"}, {"vorn", true}}).dump()));
  const auto found = vorn_message([](const json& v) { return v.value("action", "") == "discover"; });
  ASSERT_TRUE(found.has_value()) << log();
  EXPECT_TRUE((*found)["sim"].is_null());
}

}  // namespace
}  // namespace bk::test
