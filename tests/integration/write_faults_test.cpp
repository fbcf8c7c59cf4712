// Every write flow against every fault the emulated head can show: the requester hears
// one final failure with its reason, no backup in the data folder changes, and once the
// fault is gone the same request succeeds and the head holds what was written.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>

#include "byte_files.h"
#include "head_dump.h"
#include "heads_fixture.h"
#include "intel_hex.h"
#include "simulator/rom_protocol.h"
#include "temp_dir.h"

namespace bk::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

enum class Fault { RefusedPage, CorruptReadBack, Silent, Unplugged };

const char* fault_name(Fault fault) {
  switch (fault) {
    case Fault::RefusedPage: return "RefusedPage";
    case Fault::CorruptReadBack: return "CorruptReadBack";
    case Fault::Silent: return "Silent";
    case Fault::Unplugged: return "Unplugged";
  }
  return "";
}

// Test names and failure lines show the fault by name.
void PrintTo(Fault fault, std::ostream* out) { *out << fault_name(fault); }

class WriteFaults;

// One write flow: the head it needs, the request, and how each fault is put on the head.
struct Flow {
  std::string name;
  std::string model;
  std::vector<std::string> head_args;
  // Brought up before the write, so that its backups are in the data folder.
  bool bring_up = true;
  // Writes what the request needs into the data folder; the request.
  std::function<json(WriteFaults&, const std::string& serial)> request;
  // Control lines for each fault; a fault the flow cannot meet has none.
  std::map<Fault, std::string> faults;
  // The start of the frame the silenced head leaves unanswered;
  // the head is pulled out once the agent waits on it. Empty: once a "program" progress came.
  std::string silenced_frame;
  // What puts the head right again besides "faults clear".
  std::vector<std::string> repairs;
  // Checks that the head holds what the request wrote.
  std::function<void(WriteFaults&)> holds_the_write;
};

// The pages of the firmware below: one page at 0x1000 and one at 0x1080.
const Bytes kPageA = pattern(128, 11);
const Bytes kPageB = pattern(60, 12);
const Bytes kImagerFirmware = pattern(40, 13);
const Bytes kEepromImage = pattern(512, 14);

class WriteFaults : public Heads, public ::testing::WithParamInterface<std::tuple<std::string, Fault>> {
 public:
  HeadEmulator& head() { return *head_; }
  fs::path data() { return agent().data().path(); }
  fs::path firmware_folder() { return ui_.path() / "firmware" / "brask5" / "1.2.0"; }

  // A copy of the head's saved main or imager calibration, changed, under another name.
  void clone_source(const std::string& extension, std::size_t changed_at, const std::string& as) {
    for (const auto& entry : fs::directory_iterator(data())) {
      const auto name = entry.path().filename().string();
      if (!name.starts_with("BK") || !name.ends_with(extension)) continue;
      Bytes bytes = read_bytes(entry.path());
      ASSERT_GT(bytes.size(), changed_at);
      bytes[changed_at] ^= 0x5A;
      written_ = bytes;
      write_bytes(data() / (as + extension), bytes);
      return;
    }
    FAIL() << "no " << extension << " backup was saved";
  }

  // The bytes the last clone source holds.
  const Bytes& written() const { return written_; }
  Bytes app_ = pattern(96 * 1024, 21);

 protected:
  void SetUp() override {
    Heads::SetUp();
    fs::create_directories(firmware_folder());
    write_bytes(firmware_folder() / "boot.bin", pattern(3000, 20));
    write_bytes(firmware_folder() / "app.bin", app_);
    write_file(firmware_folder() / "manifest.json", R"({"partitions": [
        {"name": "bootloader", "offset": "0x1000", "file": "boot.bin"},
        {"name": "app", "offset": 65536, "file": "app.bin"}]})");
  }

  // The backups and clone sources in the data folder, by name.
  std::map<std::string, Bytes> backups() {
    std::map<std::string, Bytes> files;
    for (const auto& entry : fs::directory_iterator(data())) {
      const auto name = entry.path().filename().string();
      if (name.starts_with("BK")) files[name] = read_bytes(entry.path());
    }
    return files;
  }

  // Every file that was there is there still, unchanged.
  void expect_unchanged(const std::map<std::string, Bytes>& before) {
    const auto now = backups();
    for (const auto& [name, bytes] : before) {
      const auto found = now.find(name);
      ASSERT_NE(found, now.end()) << name << " is gone";
      EXPECT_EQ(found->second, bytes) << name << " changed";
    }
  }

  // Whether the agent sent a frame that starts so since the request.
  bool sent(const std::string& frame_start) {
    const auto frames = head_->received();
    return std::any_of(frames.begin() + static_cast<std::ptrdiff_t>(std::min(frames_before_, frames.size())),
                       frames.end(), [&](const std::string& frame) { return frame.starts_with(frame_start); });
  }

  // The request's messages up to its final one: its "agenterror", the last progress of a
  // flow that succeeded, or, for a request that answers nothing on success, the barrier
  // that follows it on the head's worker. after_send runs once the request is sent;
  // on_program when its first "program" progress comes.
  struct Outcome {
    std::vector<json> progress;
    std::optional<json> error;
  };
  Outcome run(const json& request, const std::function<void()>& after_send = {},
              const std::function<void()>& on_program = {}) {
    Outcome outcome;
    frames_before_ = head_->received().size();
    EXPECT_TRUE(client().send(request.dump()));
    const json barrier = {{"cmd", "simread"}, {"sim", request["sim"]}, {"barrier", ++runs_}};
    EXPECT_TRUE(client().send(barrier.dump()));
    if (after_send) after_send();
    bool programming = false;
    const auto end = client().wait_for([&](const json& v) {
      const std::string response = v.value("response", "");
      if (response == "progress") {
        outcome.progress.push_back(v);
        if (!programming && v.value("phase", "") == "program") {
          programming = true;
          if (on_program) on_program();
        }
        return v.value("complete", false) && v.value("error", 0) == 0 && !v.contains("phase");
      }
      if (response != "agenterror") return false;
      if (v.value("command", json()) == barrier) return true;
      // An earlier run's barrier, or the barrier of a head that left the list (refused at
      // once): not the outcome.
      if (v.value("command", json()).contains("barrier") || v.value("command", json()) == "simread") return false;
      outcome.error = v;
      return true;
    }, 120s);
    EXPECT_TRUE(end.has_value()) << "no final answer to " << request << "\n" << agent().log();
    return outcome;
  }

  void start(const Flow& flow) {
    head_ = &add_head(flow.model, flow.head_args);
    ASSERT_NO_FATAL_FAILURE(start_agent({"--ui", ui_.path().string()}));
    serial_ = only_head();
    if (flow.bring_up) bring_up(serial_);
  }

  TempDir ui_;
  HeadEmulator* head_ = nullptr;
  std::string serial_;
  Bytes written_;
  int runs_ = 0;
  std::size_t frames_before_ = 0;
};

json firmware_request(WriteFaults&, const std::string& serial) {
  return {{"cmd", "simfirmware"}, {"sim", serial}, {"hex", hex_image(0x1000, kPageA) + hex_image(0x1080, kPageB)}};
}

std::vector<Flow> flows() {
  return {
      {"V4Firmware", "bootloader", {"--arch", "0x67"}, false, firmware_request,
       {{Fault::RefusedPage, "fail-page 8F 0x1000"}, {Fault::CorruptReadBack, "corrupt-page 8F 0x1000"},
        {Fault::Silent, "mute-page 8F 0x1080"}},
       "84 8F 80 10", {},
       [](WriteFaults& t) {
         EXPECT_EQ(dump(t.head(), "firmware", 0x1000, 128), kPageA);
         EXPECT_EQ(dump(t.head(), "firmware", 0x1080, 60), kPageB);
       }},
      {"ImagerFirmware", "v4", {}, true,
       [](WriteFaults&, const std::string& serial) {
         return json{{"cmd", "imager"}, {"sim", serial}, {"imager", 2}, {"hex", hex_image(0x20, kImagerFirmware)}};
       },
       {{Fault::RefusedPage, "fail-page 8E 0x30"}, {Fault::CorruptReadBack, "corrupt-page 8E 0x30"},
        {Fault::Silent, "mute-page 8E 0x40"}},
       "14 8E 40 00", {},
       [](WriteFaults& t) { EXPECT_EQ(dump(t.head(), "imager2", 0x20, 40), kImagerFirmware); }},
      {"MainCalibration", "v4", {}, true,
       [](WriteFaults& t, const std::string& serial) {
         t.clone_source(".bkf", 6, "BK555");
         return json{{"cmd", "simcalibrate"}, {"sim", serial}, {"clone", "BK555"}};
       },
       {{Fault::RefusedPage, "fail-page 80 0xD080"}, {Fault::CorruptReadBack, "corrupt-page 80 0xD080"},
        {Fault::Silent, "mute-page 80 0xD080"}},
       "84 80 80 D0", {},
       [](WriteFaults& t) {
         EXPECT_EQ(dump(t.head(), "flash", 0xD080, static_cast<unsigned>(t.written().size())), t.written());
       }},
      {"ImagerCalibration", "v4", {}, true,
       [](WriteFaults& t, const std::string& serial) {
         t.clone_source(".dh1", 66, "BK555");
         return json{{"cmd", "simcalibrate"}, {"sim", serial}, {"clone", "BK555"}, {"head", 1}};
       },
       {{Fault::RefusedPage, "fail-page 8E 0x0810"}, {Fault::CorruptReadBack, "corrupt-page 8E 0x0810"},
        {Fault::Silent, "mute-page 8E 0x0820"}},
       "14 8E 20 08", {},
       [](WriteFaults& t) {
         EXPECT_EQ(dump(t.head(), "imager1", 0x0810, static_cast<unsigned>(t.written().size())), t.written());
       }},
      {"CompleteEeprom", "v4", {}, true,
       [](WriteFaults& t, const std::string& serial) {
         write_bytes(t.data() / "BK12345.bke", kEepromImage);
         return json{{"cmd", "simcalibrate"}, {"sim", serial}, {"clone", "12345"}, {"cal", "eeprom"}};
       },
       // The flow reads nothing back: a damaged read-back cannot reach it.
       {{Fault::RefusedPage, "fail 89"}, {Fault::Silent, "reply 89 none"}},
       "84 89 00 00", {"reply 89 default"},
       [](WriteFaults& t) {
         const Bytes eeprom = dump(t.head(), "eeprom", 0, 512);
         EXPECT_EQ(Bytes(eeprom.begin(), eeprom.begin() + 511), Bytes(kEepromImage.begin(), kEepromImage.begin() + 511));
         EXPECT_EQ(sum8(eeprom), 0xAA);
       }},
      {"ServoOffsetPatch", "v4", {}, true,
       [](WriteFaults&, const std::string& serial) {
         return json{{"cmd", "simcalibrate"}, {"sim", serial}, {"eeprom", {{"servos", {nullptr, 300}}}}};
       },
       {{Fault::RefusedPage, "fail 89"}, {Fault::Silent, "reply 89 none"}},
       "05 89 02 00", {"reply 89 default"},
       [](WriteFaults& t) {
         const Bytes eeprom = dump(t.head(), "eeprom", 0, 512);
         EXPECT_EQ(eeprom[2] | eeprom[3] << 8, 300);
         EXPECT_EQ(sum8(eeprom), 0xAA);
       }},
      {"V5Update", "v5m6", {}, true,
       [](WriteFaults&, const std::string& serial) {
         return json{{"cmd", "simfirmware"}, {"sim", serial}, {"auto", true}};
       },
       // The ROM refuses no block; it can store one damaged, or leave one unanswered.
       {{Fault::CorruptReadBack, "rom corrupt-block 0"}, {Fault::Silent, "rom drop 11"}},
       "", {},
       [](WriteFaults& t) {
         EXPECT_EQ(t.head().control_answer("rom md5 65536 " + std::to_string(t.app_.size())), rom::md5_hex(t.app_));
       }},
  };
}

const Flow& flow_named(const std::string& name) {
  static const std::vector<Flow> all = flows();
  for (const auto& flow : all) {
    if (flow.name == name) return flow;
  }
  throw std::logic_error("no flow " + name);
}

TEST_P(WriteFaults, FailsWithAReasonKeepsTheBackupsAndCanBeRetried) {
  const auto& [name, fault] = GetParam();
  const Flow& flow = flow_named(name);
  ASSERT_NO_FATAL_FAILURE(start(flow));
  const std::string line = flow.faults.contains(fault) ? flow.faults.at(fault)
                           : fault == Fault::Unplugged ? flow.faults.at(Fault::Silent) : "";
  const json request = flow.request(*this, serial_);
  ASSERT_FALSE(HasFatalFailure());
  const auto before = backups();

  std::optional<Outcome> failed;
  const auto unplug = [&] { EXPECT_TRUE(head_->control("vanish")); };
  if (fault != Fault::Unplugged) {
    ASSERT_TRUE(head_->control(line)) << line;
    failed = run(request);
  } else if (!flow.silenced_frame.empty()) {
    // Pulled out while the agent waits on the silenced head: the link ends under the flow.
    ASSERT_TRUE(head_->control(line)) << line;
    failed = run(request, [&] {
      for (int i = 0; i < 1000 && !sent(flow.silenced_frame); ++i) std::this_thread::sleep_for(10ms);
      EXPECT_TRUE(sent(flow.silenced_frame)) << "the flow never reached the silenced frame";
      unplug();
    });
  } else {
    failed = run(request, {}, unplug);  // pulled out while it programs
  }

  ASSERT_TRUE(failed->error.has_value()) << "the failed " << name << " answered no agenterror";
  EXPECT_EQ((*failed->error)["msg"], "unknown error") << *failed->error;
  EXPECT_FALSE((*failed->error).value("reason", "").empty()) << *failed->error;
  if (!failed->progress.empty()) {
    const json& last = failed->progress.back();
    EXPECT_TRUE(last.value("complete", false)) << last;
    EXPECT_NE(last.value("error", 0), 0) << "a failed flow's progress ended as a success: " << last;
  }
  expect_unchanged(before);
  if (fault == Fault::Unplugged) return;  // the emulated head is gone with its memories

  ASSERT_TRUE(head_->control("faults clear"));
  for (const auto& repair : flow.repairs) ASSERT_TRUE(head_->control(repair)) << repair;
  const Outcome retried = run(request);
  ASSERT_FALSE(retried.error.has_value()) << "the retry failed: " << *retried.error << "\n" << agent().log();
  flow.holds_the_write(*this);
  expect_unchanged(before);
}

std::vector<std::tuple<std::string, Fault>> cases() {
  std::vector<std::tuple<std::string, Fault>> all;
  for (const auto& flow : flows()) {
    for (const auto& [fault, line] : flow.faults) all.emplace_back(flow.name, fault);
    all.emplace_back(flow.name, Fault::Unplugged);
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(FlowsAndFaults, WriteFaults, ::testing::ValuesIn(cases()),
                         [](const auto& info) {
                           return std::get<0>(info.param) + "_" + fault_name(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace bk::test
