// Target presentation: priming trajectories, launching, streaming, hits and the head's
// lasers, LEDs and display.
#include <algorithm>
#include <cmath>
#include <thread>

#include <fmt/ranges.h>

#include "platform/log.h"
#include "simulator/configuration.h"

namespace bk {

namespace {

constexpr std::string_view kModule = "simulator::targets";

constexpr std::uint8_t kDataCode = head_code::kTargetData;
constexpr std::uint8_t kUploadCode = head_code::kTrajectoryUpload;
constexpr std::uint8_t kUploadReply = head_code::kTrajectoryReply;
constexpr std::uint8_t kErrorReply = head_code::kError;
// 256 bytes less the four of the header, four bytes a point.
constexpr std::size_t kMaxFramePoints = (256 - 4) / 4;

// Slot 0 gives 1 and slot 1 gives 2, the form that the slot masks in this code use.
constexpr std::uint8_t slot_bit(std::size_t slot) {
  return static_cast<std::uint8_t>(1u << slot);
}

// For commands whose reply carries nothing the caller needs: the reply's bytes are dropped and
// only a failed exchange becomes an error.
SimulatorResult<> acked(SimulatorConfiguration& head, Bytes frame) {
  if (auto reply = head.send_and_ack(std::move(frame)); !reply) {
    return std::unexpected(reply.error());
  }
  return {};
}

// Goes through the timer thread with no delay, so the event loop handles it like any
// other play event, after the operation that asked for it.
void post_play(SimulatorConfiguration& head, std::uint8_t selection) {
  // A deadline long passed: posted at once.
  head.schedule_play(selection, std::chrono::steady_clock::time_point{});
}

std::int64_t unix_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Event bits 0 and 1 ask for shots on the slots that have a trajectory; a head without
// any reports both.
std::uint8_t event_mask_for_launch(const TargetState& targets, std::uint8_t event_mask) {
  // With trajectory points in slot 0 only, a mask of 0x43 becomes 0x41: the two low bits are
  // replaced and the others stay. With no points at all it becomes 0x43 again.
  const std::uint8_t shots = targets.slots_with_points ? targets.slots_with_points : 3;
  return static_cast<std::uint8_t>((event_mask & ~0x03) | shots);
}

// The stored trajectory of both slots; the head then plays it by itself after launch.
SimulatorResult<> upload_trajectory(SimulatorConfiguration& head, std::size_t input_points) {
  // The command carries a 16-bit count, so 70000 points are announced as 65535.
  const auto count = static_cast<std::uint16_t>(std::min<std::size_t>(input_points, 0xFFFF));
  if (auto r = acked(head, SimulatorCommand::clear_trajectory(0, count)); !r) return r;
  std::size_t left1 = head.targets.slots[0].points.size();
  std::size_t left2 = head.targets.slots[1].points.size();
  for (auto& frame : trajectory_upload_frames(head.targets.slots[0].points,
                                              head.targets.slots[1].points)) {
    log::debug(kModule, "upload_trajectory: {}, {}", left1, left2);
    // Bytes 2 and 3 of an upload frame are its point counts for the two slots. The remainders
    // serve the log line only.
    left1 -= frame[2];
    left2 -= frame[3];
    // The next frame goes out only after the head has answered this one; a failure ends the upload
    // with the earlier frames already sent.
    if (auto reply = head.send_and_wait(std::move(frame), {kUploadReply}); !reply) {
      return std::unexpected(reply.error());
    }
  }
  return {};
}

// A second throw of the slot-1 target along the slot-2 trajectory, while it flies.
SimulatorResult<> switch_trajectory(SimulatorConfiguration& head, std::optional<std::uint32_t> from) {
  // Slot 1's path is overwritten in place by slot 2's from the cursor on, so points already
  // streamed stay as they were and slot 2 itself is not changed.
  auto& slot1 = head.targets.slots[0];
  const auto& slot2 = head.targets.slots[1];
  if (head.identity.head_type < 16) {
    // One servo pair: the running target has to go before the other one can start.
    if (auto r = head.hit({0}); !r) return r;
  } else {
    log::warn(kModule, "Switch on a double head is not recommended");
  }
  log::info(kModule, "SWITCH trajectory on head 1");
  const std::size_t a = slot1.points.size();
  const std::size_t b = slot2.points.size();
  // With 100 points in slot 1 and 130 in slot 2, n is 100 and extra is 30: the points up to 99 are
  // replaced and 30 appended. The other way round, n is 100, extra is 0 and the path is cut to
  // 100.
  const std::size_t extra = b > a ? b - a : 0;
  log::debug(kModule, "point_count={}, extra={}, extend_count={}", b, extra, extra);
  const std::size_t n = std::min(a, b);

  std::size_t start = slot1.cursor;
  if (from && *from == 0) {
    slot1.cursor = 0;
    start = 0;
  } else if (from) {
    log::warn(kModule, "Trajectory switch from specified time in flight is not yet supported");
  }
  for (std::size_t i = start; i < n; ++i) slot1.points[i] = slot2.points[i];
  if (n < a) {
    log::debug(kModule, "TRUNCATE trajectory to {} points", n);
    // The cursor may now lie past the end; take_target_data then counts no points left for the
    // slot.
    slot1.points.resize(n);
  }
  slot1.points.insert(slot1.points.end(), slot2.points.begin() + static_cast<std::ptrdiff_t>(n),
                      slot2.points.begin() + static_cast<std::ptrdiff_t>(n + extra));
  // Needed after the hit above, which set the state to 0; take_target_data skips a slot whose
  // state is not 1.
  slot1.play_state = 1;
  // From the start the head's buffer holds nothing of the new path yet; otherwise the
  // switched points simply go out with the next scheduled frame.
  if (from && *from == 0) {
    if (auto r = head.send_partial_target_data(1); !r) return r;
  }
  return {};
}

}  // namespace

// --- Pure arithmetic -------------------------------------------------------------------

std::vector<SimulatorServoPoint> convert_frame_rate(std::span<const SimulatorServoPoint> points,
                                                    double rate,
                                                    std::vector<SimulatorServoPoint> into) {
  // A rate that is not a usable number is treated like the head's own rate: the points are
  // appended unchanged. The accumulator below would make no sense with it.
  if (rate == kHeadFrameRate || !std::isfinite(rate) || rate <= 0) {
    into.insert(into.end(), points.begin(), points.end());
    return into;
  }
  // The accumulator counts head frames owed; starting half way rounds to the nearest.
  double owed = rate / 2;
  // At twice the head's rate, owed starts at half of rate and the first point lifts it to rate, so
  // points 1, 3, 5 and so on are kept. At half the head's rate, the first three points give 1, 3
  // and 2 output points, six in all.
  for (const auto& point : points) {
    owed += kHeadFrameRate;
    if (owed < rate) continue;
    // More than one frame is owed, so the gap from the last output point is filled in steps. With
    // nothing in the output yet there is no point to start from; the first point goes in once and
    // the rest of the debt carries over to the next.
    if (owed >= 2 * rate && !into.empty()) {
      const auto steps = static_cast<std::int64_t>(owed / rate);
      const SimulatorServoPoint last = into.back();
      // The coordinates are unsigned, so the difference is taken in signed 64 bits to allow
      // movement towards smaller values.
      const std::int64_t dx = std::int64_t{point.x} - last.x;
      const std::int64_t dy = std::int64_t{point.y} - last.y;
      for (std::int64_t k = 1; k <= steps; ++k) {
        SimulatorServoPoint step = point;
        // From 100 to 110 in 3 steps gives 103, 106 and 110: the last step lands exactly on the
        // new point. Fields other than x and y come from the new point for all steps.
        step.x = static_cast<std::uint16_t>(last.x + k * dx / steps);
        step.y = static_cast<std::uint16_t>(last.y + k * dy / steps);
        into.push_back(step);
        owed -= rate;
      }
    } else {
      into.push_back(point);
      owed -= rate;
    }
  }
  return into;
}

// Deadlines are counted from the start of the stream, not from the previous frame, so a late frame
// does not push back the later ones. Both k = 0 and k = 1 give 10 ms after the start; k = 2 comes
// one interval later.
std::chrono::steady_clock::time_point stream_deadline(std::chrono::steady_clock::time_point start,
                                                      std::uint32_t k) {
  constexpr auto kFirstDelay = std::chrono::milliseconds(10);
  return start + kFirstDelay + (k == 0 ? 0 : k - 1) * kStreamInterval;
}

// How many points a late joiner still gets, falling with the time since the last scheduled frame:
// 31 at 0 ms, 25 at 100 ms (388 taken from 2325, then divided by 75) and 0 at 600 ms. From 601 ms
// the unsigned subtraction would wrap, hence the early return.
std::size_t partial_point_count(std::uint64_t ms) {
  if (ms >= 601) return 0;
  // floor(-31 × ms / 8) is -ceil(31 × ms / 8); ms ≤ 600 keeps the sum at 0 or more.
  const std::uint64_t taken = (31 * ms + 7) / 8;
  return static_cast<std::size_t>((2325 - taken) / 75);
}

// Cuts the next points of the playing slots into one frame and moves their cursors on, before
// anything is sent. A caller that may have to undo this must note the cursors first, as
// send_target_data does.
TargetDataFrame take_target_data(std::array<TargetSlot, 2>& slots, std::uint8_t slot_mask,
                                 std::size_t count) {
  TargetDataFrame out;
  Bytes points;
  std::size_t room = kMaxFramePoints;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    auto& slot = slots[i];
    if (!(slot_mask & slot_bit(i)) || slot.play_state != 1) continue;
    const std::size_t left = slot.cursor < slot.points.size() ? slot.points.size() - slot.cursor : 0;
    // Both slots share the 63 points that fit a frame, and slot 0 is served first: with a count of
    // 40 it takes 40 and leaves 23 for slot 1.
    const std::size_t n = std::min({count, left, room});
    for (std::size_t k = 0; k < n; ++k) {
      const auto wire = slot.points[slot.cursor + k].wire();
      points.insert(points.end(), wire.begin(), wire.end());
    }
    slot.cursor += n;
    slot.streamed += n;
    room -= n;
    out.points[i] = n;
  }
  // An empty byte string tells the caller that there is nothing to send.
  if (points.empty()) return out;
  out.bytes.reserve(4 + points.size());
  // The length byte wraps: a full frame of 63 points is 256 bytes long and carries 0 here.
  out.bytes.push_back(static_cast<std::uint8_t>((4 + points.size()) & 0xFF));
  out.bytes.push_back(kDataCode);
  out.bytes.push_back(static_cast<std::uint8_t>(out.points[0]));
  out.bytes.push_back(static_cast<std::uint8_t>(out.points[1]));
  out.bytes.insert(out.bytes.end(), points.begin(), points.end());
  return out;
}

std::vector<Bytes> trajectory_upload_frames(std::span<const SimulatorServoPoint> slot1,
                                            std::span<const SimulatorServoPoint> slot2) {
  std::vector<Bytes> frames;
  std::size_t at1 = 0;
  std::size_t at2 = 0;
  while (at1 < slot1.size() || at2 < slot2.size()) {
    // Once one slot's points are used up its share is 0 and the other goes on alone. With one
    // point more than kPointsPerFrame in slot 1 and none in slot 2 there are two frames, the
    // second with one point and a length byte of 8.
    const std::size_t n1 = std::min(kPointsPerFrame, slot1.size() - at1);
    const std::size_t n2 = std::min(kPointsPerFrame, slot2.size() - at2);
    Bytes frame{static_cast<std::uint8_t>(4 + 4 * (n1 + n2)), kUploadCode,
                static_cast<std::uint8_t>(n1), static_cast<std::uint8_t>(n2)};
    for (const auto& point : slot1.subspan(at1, n1)) {
      const auto wire = point.wire();
      frame.insert(frame.end(), wire.begin(), wire.end());
    }
    for (const auto& point : slot2.subspan(at2, n2)) {
      const auto wire = point.wire();
      frame.insert(frame.end(), wire.begin(), wire.end());
    }
    at1 += n1;
    at2 += n2;
    frames.push_back(std::move(frame));
  }
  return frames;
}

// Each slot has two bits, two places apart: mask 1 gives bits 0 and 2, mask 2 gives bits 1 and 3.
// Any other mask, 0 included, gives all four.
std::uint8_t stop_bits(std::uint8_t mask) {
  return mask == 1 ? 0x05 : mask == 2 ? 0x0A : 0x0F;
}

// Index 1 gives 0x0A on head types from 16 up and 0x02 below. Both indexes together give 0x0F or
// 0x03, and indexes above 1 are ignored.
std::uint8_t hit_bits(std::span<const std::uint8_t> slot_indexes, std::uint8_t head_type) {
  const unsigned per_slot = head_type >= 16 ? 0x05 : 0x01;
  unsigned bits = 0;
  for (const auto index : slot_indexes) {
    if (index < 2) bits |= per_slot << index;
  }
  return static_cast<std::uint8_t>(bits);
}

// For each switch, 2 leaves its bit alone, 0 clears it and any other value sets it. With swap on,
// setting switch 0 turns mask 0x01 into 0x03, because it acts on bit 1.
std::uint8_t apply_event_switches(std::uint8_t mask, const std::array<std::uint8_t, 8>& switches,
                                  bool swap) {
  for (std::size_t i = 0; i < switches.size(); ++i) {
    if (switches[i] == 2) continue;
    // Switches 0-5 come in slot pairs; swapping exchanges the two bits of each pair.
    const std::size_t bit = (swap && i < 6) ? (i ^ 1) : i;
    const auto flag = static_cast<std::uint8_t>(1u << bit);
    mask = static_cast<std::uint8_t>(switches[i] ? mask | flag : mask & ~flag);
  }
  return mask;
}

// --- Operations ------------------------------------------------------------------------

SimulatorResult<> SimulatorConfiguration::prime(const std::vector<SimulatorServoPoint>& points,
                                                bool move_to_start, std::uint8_t restart_mask,
                                                double frame_rate) {
  // Only a plain prime forgets the earlier state. A restart keeps the stream counters and the
  // record of which slots have points, since the other slot may still be in use.
  if (restart_mask == 0) {
    targets.slots_with_points = 0;
    targets.frame_rate = frame_rate;
    targets.streamed_frames = 0;
    if (targets.any_playing()) log::warn(kModule, "Priming while target in progress");
    log::debug(kModule, "frame_rate={}", frame_rate);
  } else {
    log::info(kModule, "******** RESTART ********");
  }

  for (std::size_t i = 0; i < targets.slots.size(); ++i) {
    auto& slot = targets.slots[i];
    const bool restarted = restart_mask & slot_bit(i);
    // In a restart, a slot outside the mask keeps its path, and new points for it are appended to
    // the end.
    if (restart_mask == 0 || restarted) slot = TargetSlot{};
    std::vector<SimulatorServoPoint> input;
    for (const auto& point : points) {
      // Points number their head from 1, slots from 0.
      if (std::size_t{point.head} == i + 1) input.push_back(point);
    }
    slot.points = convert_frame_rate(input, frame_rate, std::move(slot.points));
    if (!input.empty()) targets.slots_with_points |= slot_bit(i);
    if (restarted) slot.play_state = 2;
  }

  if (restart_mask != 0) {
    // The stop clears the play states, which has to come before the launch because launch refuses
    // a slot that is still playing.
    if (auto r = stop(restart_mask); !r) return r;
    if (auto r = launch(restart_mask, false, std::nullopt); !r) {
      // A launch failure is reported as CommsError whatever its own kind was, while a failed stop
      // keeps its kind.
      return std::unexpected(SimulatorError::CommsError);
    }
  }

  if (move_to_start) {
    std::vector<SimulatorServoPoint> start;
    for (const auto& slot : targets.slots) {
      // The start is the first converted point; a slot without points adds none to the command.
      if (!slot.points.empty()) start.push_back(slot.points.front());
    }
    if (auto r = acked(*this, SimulatorCommands::sim_point_command(start, 0)); !r) return r;
    if (is_tolva()) {
      // The Tolva servos need the time to get there before they are let go.
      settle(std::chrono::seconds(1));
      if (auto r = stop_servos(); !r) return r;
      settle(std::chrono::milliseconds(100));
    }
  }

  // This head gets its whole path now and plays it alone, so launch sends it no points. The count
  // passed is that of the input, before the rate conversion.
  if (is_brask5()) return upload_trajectory(*this, points.size());
  return {};
}

SimulatorResult<> SimulatorConfiguration::launch(std::uint8_t mask, bool switch_trajectory_,
                                                 std::optional<std::uint32_t> from) {
  if (switch_trajectory_) return switch_trajectory(*this, from);

  const std::uint8_t wanted = mask == 0 ? targets.slots_with_points : mask;
  // Slots without points drop out: mask 3 with only slot 0 primed gives 1. Mask 0 means all slots
  // that have points.
  const auto slots = static_cast<std::uint8_t>(wanted & targets.slots_with_points & 3);

  if (is_brask5()) {
    event_mask_ = event_mask_for_launch(targets, event_mask_);
    if (auto r = acked(*this, SimulatorCommand::events(event_mask_, event_mask_)); !r) return r;
    if (slots & 1) targets.slots[0].play_state = 1;
    // Slot 1 is marked as playing only on head types from 16 up, though the command below carries
    // the slots as they are.
    if ((slots & 2) && identity.head_type >= 16) targets.slots[1].play_state = 1;
    return acked(*this, SimulatorCommand::launch(slots));
  }

  if (((slots & 1) && targets.playing(0)) || ((slots & 2) && targets.playing(1))) {
    return std::unexpected(SimulatorError(SimulatorError::AlreadyLaunched, "Target already launched"));
  }
  event_mask_ = event_mask_for_launch(targets, event_mask_);
  if (auto r = acked(*this, SimulatorCommand::events(event_mask_, event_mask_)); !r) return r;
  // Must be read before the states are set below, or a launch would look as if a target were
  // already in flight.
  const bool fresh = !targets.any_playing();
  if (slots & 1) targets.slots[0].play_state = 1;
  if (slots & 2) targets.slots[1].play_state = 1;

  // A target joining one in flight gets just enough points to last until the next scheduled frame.
  // The launch time and the stream's clock stay those of the first target.
  if (!fresh) return send_partial_target_data(slots);
  targets.launch_time = clock_->now();
  // The zero also makes the next scheduled frame count as the first, so send_target_data starts
  // its stream clock anew.
  targets.streamed_frames = 0;
  if (auto r = acked(*this, SimulatorCommands::init_target_command()); !r) return r;
  broadcast(json{{"response", "launching"}, {"heads", json::array({slots})}, {"time", unix_millis()}});
  // This first frame is sent with scheduling on, which starts the chain: an accepted frame sets
  // the timer for the one after it.
  if (auto r = send_target_data(false, 0, slots, true); !r) return r;
  broadcast(json{{"response", "launched"}, {"heads", json::array({slots})}, {"time", unix_millis()}});
  return {};
}

// Selection 0 or 3 means both slots. A failed send returns before a new timer is set, so this call
// then schedules no further frame.
void SimulatorConfiguration::play(std::uint8_t selection) {
  std::uint8_t slots = 0;
  if (selection == 0 || (selection & 1)) slots |= 1;
  if (selection == 0 || (selection & 2)) slots |= 2;
  if (auto r = send_target_data(false, 0, slots, true); !r) {
    log::warn(kModule, "send_target_data failed");
  }
}

SimulatorResult<> SimulatorConfiguration::send_target_data(bool explicit_count, std::uint8_t count,
                                                           std::uint8_t slot_mask, bool schedule) {
  // Taken before take_target_data moves the cursors, so that restore_target_state can rewind to
  // the start of this frame.
  const std::array<StreamMark, 2> before = {
      StreamMark{targets.slots[0].cursor, targets.slots[0].streamed},
      StreamMark{targets.slots[1].cursor, targets.slots[1].streamed}};
  const auto frame =
      take_target_data(targets.slots, slot_mask, explicit_count ? count : kPointsPerFrame);

  bool accepted = true;
  if (!frame.bytes.empty()) {
    // Saved only when there is something to send; an empty pass keeps the marks of the last real
    // frame.
    targets.saved_stream = before;
    auto reply = send_and_ack(frame.bytes);
    if (!reply) return std::unexpected(reply.error());
    // A refused frame is put back and sent again by the error reply's handling; a timer
    // here as well would stream it twice.
    accepted = reply->size() < 2 || (*reply)[1] != kErrorReply;
    const bool first = targets.streamed_frames == 0;
    if (accepted) ++targets.streamed_frames;
    if (schedule && accepted) {
      const auto now = clock_->now();
      targets.last_data_frame = now;
      if (first || !targets.stream_start) {
        targets.stream_start = now;
        targets.scheduled_plays = 0;
      }
      // The first frame passes k = 1 and the next k = 2. The timer asks for both slots whatever
      // slot_mask was, so a target that joins later is carried by the same chain.
      schedule_play(3, stream_deadline(*targets.stream_start, ++targets.scheduled_plays));
    }
  }

  log::debug(kModule, "head_flags={}, play_state={},{}, points={},{}, cursor={},{}, frames={}",
             slot_mask, targets.slots[0].play_state, targets.slots[1].play_state,
             frame.points[0], frame.points[1], targets.slots[0].cursor, targets.slots[1].cursor,
             targets.streamed_frames);

  // Landing is judged only on scheduled passes. After a refusal the points still have to be sent
  // again, so nothing can have landed.
  if (!schedule || !accepted) return {};
  // A playing slot that got nothing has played its whole trajectory.
  SimulatorResult<> result;
  for (std::size_t i = 0; i < targets.slots.size(); ++i) {
    // The frame with a slot's last points still sets a timer, and it is the pass after it that
    // finds no points and reports the landing. When neither slot has points left no new timer is
    // set and the stream ends.
    if (!(slot_mask & slot_bit(i)) || !targets.playing(i) || frame.points[i] != 0) continue;
    broadcast(json{{"response", "landed"}, {"head", i + 1}});
    log::debug(kModule, "Send landed head {}", i + 1);
    // stop clears the play state even if its command fails, so the landing is not reported twice.
    // An error does not keep the other slot from being checked, and the first one is returned.
    if (auto r = stop(slot_bit(i)); !r && result) result = r;
  }
  return result;
}

// Fills the gap until the next scheduled frame for a slot that starts in between. It sets no timer
// of its own, as a second chain would stream the points too fast.
SimulatorResult<> SimulatorConfiguration::send_partial_target_data(std::uint8_t slot_mask) {
  if (!targets.last_data_frame) {
    log::debug(kModule, "Launch secondary target... (time since last stream is not available)");
    return send_target_data(false, 0, slot_mask, false);
  }
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
      clock_->now() - *targets.last_data_frame);
  // 100 ms after the last scheduled frame this gives 25 points. A negative difference becomes a
  // huge unsigned number and gives 0.
  const std::size_t n = partial_point_count(static_cast<std::uint64_t>(since.count()));
  log::debug(kModule, "Launch secondary target... {} frames", n);
  // One point would be gone before it could matter; the scheduled frame brings the rest.
  if (n > 1) return send_target_data(true, static_cast<std::uint8_t>(n), slot_mask, false);
  return {};
}

void SimulatorConfiguration::restore_target_state() {
  if (!targets.saved_stream) return;
  for (std::size_t i = 0; i < targets.slots.size(); ++i) {
    targets.slots[i].cursor = (*targets.saved_stream)[i].cursor;
    targets.slots[i].streamed = (*targets.saved_stream)[i].streamed;
  }
  // The marks are used once; a second call without a new frame in between changes nothing.
  targets.saved_stream.reset();
}

// The states are cleared before the command goes out, so no more points are taken for these slots
// even if the head does not answer.
SimulatorResult<> SimulatorConfiguration::stop(std::uint8_t mask) {
  if (mask & 1) targets.slots[0].play_state = 0;
  if (mask & 2) targets.slots[1].play_state = 0;
  return acked(*this, SimulatorCommands::stop_targets_command(stop_bits(mask)));
}

SimulatorResult<> SimulatorConfiguration::hit(const std::vector<std::uint8_t>& slot_indexes) {
  const std::uint8_t bits = hit_bits(slot_indexes, identity.head_type);
  log::debug(kModule, "HIT {} ({})", slot_indexes, bits);
  // Done before any_playing is asked, so that the answer below is about the target that was not
  // hit.
  for (const auto index : slot_indexes) {
    if (index < 2) targets.slots[index].play_state = 0;
  }
  Bytes frame = SimulatorCommands::stop_targets_command(bits);
  const bool playing = targets.any_playing();
  // While the other target flies its stream must not wait on this acknowledgement.
  const bool sent = playing ? send_command(std::move(frame)).has_value()
                            : send_and_ack(std::move(frame)).has_value();
  if (playing || !sent) {
    const bool first = targets.playing(0);
    const bool second = targets.playing(1);
    // The pending top-up is looked at unless this is the first time that slot 1 flies on alone;
    // that case only sets topup_synced.
    if (targets.topup_synced || first || !second) {
      // A top-up the head asked for while both flew was for the slot that still flies.
      const std::uint8_t flags = targets.buffer_empty_flags;
      if ((flags == 8 && !first && second) || (flags == 4 && first && !second)) {
        // Flag 8 becomes selection 2 and flag 4 selection 1. The flags are then cleared so that
        // one request leads to one extra frame.
        post_play(*this, static_cast<std::uint8_t>((flags >> 2) & 3));
        targets.buffer_empty_flags = 0;
      }
    } else {
      targets.topup_synced = true;
    }
  }
  // Failures of both ways of sending are reported as CommsError, without their own detail.
  if (!sent) return std::unexpected(SimulatorError::CommsError);
  return {};
}

SimulatorResult<> SimulatorConfiguration::blink(const std::vector<std::uint8_t>& slot_indexes,
                                                std::uint32_t count) {
  if (is_brask5()) {
    log::warn(kModule, "TODO: Implement blink in V5 firmware");
    return {};
  }
  const auto elapsed =
      targets.launch_time
          ? std::chrono::duration<double>(clock_->now() - *targets.launch_time)
          : std::chrono::duration<double>(0);
  // The stored path is already at the head's frame rate, so the time since launch converts
  // straight into a point index. Without a launch time the index is 0.
  const auto frame = static_cast<std::size_t>(elapsed.count() * kHeadFrameRate);
  log::debug(kModule, ">>>> BLINK after {:.3f}s: {} frames, cursor=[{}, {}] frame_rate={}",
             elapsed.count(), frame, targets.slots[0].cursor, targets.slots[1].cursor,
             targets.frame_rate);

  std::uint8_t slots = 0;
  for (const auto index : slot_indexes) {
    if (index >= 2) continue;
    slots |= slot_bit(index);
    auto& points = targets.slots[index].points;
    // At frame 30 with a count of 10, points 30 to 39 go dark. The end is held to the path's
    // length, and past it the loop does not run.
    const std::size_t end = std::min<std::size_t>(points.size(), frame + std::size_t{count});
    for (std::size_t i = frame; i < end; ++i) points[i].laser = false;
  }
  // Two-slot stop bits for every head: the head drops what it buffered for those slots.
  if (auto r = acked(*this, SimulatorCommands::stop_targets_command(hit_bits(slot_indexes, 16)));
      !r) {
    return r;
  }
  if (auto r = acked(*this, SimulatorCommand::events(event_mask_, event_mask_)); !r) return r;
  for (std::size_t i = 0; i < targets.slots.size(); ++i) {
    if (slots & slot_bit(i)) {
      // Points up to the old cursor were already sent with the laser as it was. Going back to the
      // current frame streams them again, now dark, after the stop command made the head drop its
      // copies.
      targets.slots[i].cursor = std::min(frame, targets.slots[i].points.size());
    }
  }
  // Sent without a timer, since the stream's own chain goes on.
  return send_target_data(false, 0, slots, false);
}

SimulatorResult<> SimulatorConfiguration::stop_servos() {
  return acked(*this, SimulatorCommands::stop_servos_command());
}

// Unlike the move to the start in prime, this passes the swap setting on and gives the caller the
// head's reply.
SimulatorResult<SimulatorData> SimulatorConfiguration::point(
    const std::vector<SimulatorServoPoint>& points) {
  return send_and_ack(SimulatorCommands::sim_point_command(points, swap ? 1 : 0));
}

SimulatorResult<> SimulatorConfiguration::laser(std::uint8_t first, std::uint8_t second) {
  return acked(*this, SimulatorCommand::control_lasers(first, second));
}

SimulatorResult<> SimulatorConfiguration::control_led(bool on) {
  return acked(*this, SimulatorCommand::set_led_command(on));
}

SimulatorResult<> SimulatorConfiguration::control_redgreen_led(std::uint8_t red,
                                                               std::uint8_t green) {
  return acked(*this, SimulatorCommand::set_redgreen_led_command(red, green));
}

SimulatorResult<> SimulatorConfiguration::control_power_led() {
  return acked(*this, SimulatorCommand::set_power_led_command());
}

SimulatorResult<> SimulatorConfiguration::oled(const OledFunction& steps) {
  // A v4 head has no display.
  if (identity.unit_type == 4 && !is_tolva()) return {};
  auto frame = steps.to_command();
  if (!frame) {
    log::warn(kModule, "OLED steps do not fit one frame");
    return std::unexpected(SimulatorError::InvalidData);
  }
  return acked(*this, std::move(*frame));
}

SimulatorResult<> SimulatorConfiguration::acoustic_release(bool on) {
  // Bit 6 is the one that the acoustic switch of events() sets. The mask is kept even if the
  // command fails, and launch and blink send it again.
  event_mask_ = static_cast<std::uint8_t>(on ? event_mask_ | 0x40 : event_mask_ & ~0x40);
  Bytes frame = SimulatorCommand::events(event_mask_, event_mask_);
  log::debug(kModule, "Enable events (acoustic release): {}", hex_bytes(frame));
  return acked(*this, std::move(frame));
}

SimulatorResult<> SimulatorConfiguration::set_acoustic_release_threshold(std::uint8_t level) {
  // This command is answered with its own code, 0xBB, so it waits for that reply instead of a
  // plain acknowledgement.
  if (auto reply = send_and_wait(SimulatorCommands::set_acoustic_release_threshold_command(level),
                                 {0xBB});
      !reply) {
    return std::unexpected(reply.error());
  }
  if (is_tolva()) {
    // The Tolva keeps the level in its calibration block, at address 28.
    constexpr std::uint32_t kTolvaThresholdAddress = 28;
    const std::uint8_t stored[] = {level};
    // Stored only after the head has taken the level. If the write fails the call reports an
    // error, although the new level is already in use.
    if (const auto written = memory_.write_data(kTolvaThresholdAddress, stored); !written) {
      log::warn(kModule, "Acoustic release level {} not stored: {}", level, written.error());
      return std::unexpected(SimulatorError::CommsError);
    }
  }
  return {};
}

SimulatorResult<> SimulatorConfiguration::send_quil(std::span<const std::uint8_t> data) {
  auto frame = SimulatorCommand::quil_command(data);
  // No frame means that the data could not be made into a command; nothing is sent.
  if (!frame) return std::unexpected(SimulatorError::InvalidData);
  return acked(*this, std::move(*frame));
}

SimulatorResult<> SimulatorConfiguration::events(std::uint8_t shots1, std::uint8_t shots2,
                                                 std::uint8_t s3, std::uint8_t s4,
                                                 std::uint8_t s5, std::uint8_t s6,
                                                 std::uint8_t acoustic, std::uint8_t power,
                                                 std::uint8_t extended) {
  // The order of the list fixes the bits: the shots are bits 0 and 1, acoustic is bit 6 and power
  // bit 7. The result is kept as the base for later changes.
  event_mask_ =
      apply_event_switches(event_mask_, {shots1, shots2, s3, s4, s5, s6, acoustic, power}, swap);
  // Only 0 and 1 are settings for the extended switch; any larger value leaves it out of the
  // command, as on the other heads.
  const bool with_extended = is_brask5() && extended <= 1;
  return acked(*this, SimulatorCommand::enable_events(event_mask_, event_mask_, with_extended,
                                                      extended));
}

}  // namespace bk
