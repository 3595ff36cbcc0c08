/*
 * Tests SignalPacer, which hands each terminal's signals to a SignalFileWriter in submit order, at
 * least a given gap apart within one terminal. Each terminal has its own lane. The first signal
 * after a quiet spell is written inside submit, and later ones queue for a writer thread.
 * RecordingWriter stands in for the file writer and stamps each call with its start time. The
 * tests cover lane order and spacing, the kMaxWaiting cap, a zero gap, the gap setting's fallback,
 * and drain with its callbacks.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "mt5/signal_pacer.hpp"
#include "support/log_capture.hpp"

namespace korvane::mt5 {
namespace {

using namespace std::chrono_literals;
using testing_support::LogCapture;

// Records each write with the time it began; a signal whose action is "FAIL" throws, as a
// files folder that cannot be created does.
class RecordingWriter : public SignalFileWriter {
 public:
  // One write call: the terminal, the signal's action and when the call began.
  struct Write {
    std::string terminal;
    std::string action;
    std::chrono::steady_clock::time_point at;
  };

  bool write_signal(const std::string& terminal_id, const std::filesystem::path&,
                    const Signal& signal) override {
    // The action is read before anything is recorded, so a "FAIL" signal is still recorded as a
    // write before it throws.
    const std::string action = signal["action"];
    {
      std::lock_guard lock(mutex_);
      writes_.push_back({terminal_id, action, std::chrono::steady_clock::now()});
    }
    // Throwing after the record is kept lets the test see that a failing write keeps its place in
    // the lane, and that later signals still follow it.
    if (action == "FAIL") throw std::runtime_error("cannot create the folder");
    return true;
  }

  std::vector<Write> writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  std::vector<std::string> actions(const std::string& terminal) const {
    std::vector<std::string> out;
    for (const auto& w : writes()) {
      if (w.terminal == terminal) out.push_back(w.action);
    }
    return out;
  }
  // Polls every 5 ms for up to 1000 rounds (about 5 s). It returns whether the count was reached,
  // so a stalled writer thread fails the test instead of hanging it.
  bool wait_for_count(std::size_t count) const {
    for (int i = 0; i < 1000 && writes().size() < count; ++i) std::this_thread::sleep_for(5ms);
    return writes().size() >= count;
  }

 private:
  // Mutable so the const readers can lock it. Writes arrive from the pacer's writer thread while
  // the test thread reads.
  mutable std::mutex mutex_;
  std::vector<Write> writes_;
};

Signal signal(const std::string& action) {
  return Signal{{"action", action}, {"symbol", "EURUSD"}};
}

TEST(SignalPacerTest, SignalsToOneTerminalLeaveInOrderAtLeastTheGapApart) {
  RecordingWriter writer;
  SignalPacer pacer(writer);
  constexpr auto gap = 40ms;

  // The first after a quiet spell is written before submit returns; the rest wait.
  ASSERT_NE(Handover::refused, pacer.submit("T1", "files", signal("CLOSE"), gap));
  // The lane was idle, so CLOSE is already written when submit returns.
  EXPECT_EQ(writer.actions("T1"), std::vector<std::string>{"CLOSE"});
  ASSERT_NE(Handover::refused, pacer.submit("T1", "files", signal("FAIL"), gap));
  ASSERT_NE(Handover::refused, pacer.submit("T1", "files", signal("BUY"), gap));
  // FAIL and BUY both arrived within the 40 ms of CLOSE, so both wait.
  EXPECT_EQ(pacer.waiting("T1"), 2u);
  // Another terminal has a lane of its own.
  ASSERT_NE(Handover::refused, pacer.submit("T2", "files", signal("SELL"), gap));
  EXPECT_EQ(writer.actions("T2"), std::vector<std::string>{"SELL"});

  // Four writes: CLOSE, FAIL and BUY to T1, and SELL to T2.
  ASSERT_TRUE(writer.wait_for_count(4));
  EXPECT_EQ(writer.actions("T1"), (std::vector<std::string>{"CLOSE", "FAIL", "BUY"}));
  std::vector<RecordingWriter::Write> lane;
  for (const auto& w : writer.writes()) {
    if (w.terminal == "T1") lane.push_back(w);
  }
  // Spacing is measured between the start times of consecutive writes. This holds after the
  // throwing FAIL write as well.
  for (std::size_t i = 1; i < lane.size(); ++i) EXPECT_GE(lane[i].at - lane[i - 1].at, gap);

  // Once the gap has passed, the next signal is written at once again.
  std::this_thread::sleep_for(gap + 10ms);
  // 50 ms after the last T1 write the lane is idle again, so MODIFY is written inside submit.
  ASSERT_NE(Handover::refused, pacer.submit("T1", "files", signal("MODIFY"), gap));
  EXPECT_EQ(writer.actions("T1").back(), "MODIFY");
}

TEST(SignalPacerTest, MoreThanAHundredWaitingSignalsRefuseTheNext) {
  RecordingWriter writer;
  LogCapture log("korvane.mt5_manager");
  {
    SignalPacer pacer(writer);
    // The 1h gap keeps every later signal waiting: BUY is written, and each MODIFY after it
    // queues.
    ASSERT_NE(Handover::refused, pacer.submit("T1", "files", signal("BUY"), 1h));
    for (std::size_t i = 0; i < SignalPacer::kMaxWaiting; ++i) {
      ASSERT_NE(Handover::refused, pacer.submit("T1", "files", signal("MODIFY"), 1h));
    }
    // Once kMaxWaiting signals wait, the next one is refused, and the refusal is logged once at
    // error level.
    EXPECT_EQ(Handover::refused, pacer.submit("T1", "files", signal("CLOSE"), 1h));
    EXPECT_EQ(pacer.waiting("T1"), SignalPacer::kMaxWaiting);
    EXPECT_EQ(log.count(logging::Level::error), 1);
    EXPECT_EQ(log.count("Signal to T1 refused: 100 signals already wait"), 1);
    // The full lane holds up no other terminal.
    EXPECT_NE(Handover::refused, pacer.submit("T2", "files", signal("CLOSE"), 1h));
    EXPECT_EQ(writer.actions("T2"), std::vector<std::string>{"CLOSE"});
  }  // the writer thread stops although signals still wait
  // Destroying the pacer drops the waiting signals and reports them in a single line, so only the
  // first BUY ever reached the writer.
  EXPECT_EQ(log.count("100 signal(s) to T1 were not written"), 1);
  EXPECT_EQ(writer.actions("T1"), std::vector<std::string>{"BUY"});
}

TEST(SignalPacerTest, AGapOfZeroWritesAtOnceButNeverOvertakesWaitingSignals) {
  RecordingWriter writer;
  SignalPacer pacer(writer);
  ASSERT_NE(Handover::refused, pacer.submit("T1", "files", signal("BUY"), 0ms));
  ASSERT_NE(Handover::refused, pacer.submit("T1", "files", signal("CLOSE"), 0ms));
  // With a 0 ms gap nothing queues, so each signal is written before its submit returns.
  EXPECT_EQ(writer.actions("T1"), (std::vector<std::string>{"BUY", "CLOSE"}));

  // Signals queued under a larger gap keep their place when the setting drops to 0.
  ASSERT_NE(Handover::refused, pacer.submit("T2", "files", signal("BUY"), 1h));
  ASSERT_NE(Handover::refused, pacer.submit("T2", "files", signal("CLOSE"), 1h));
  // SELL asks for no gap but still queues behind the waiting CLOSE, leaving 2 waiting and only BUY
  // written.
  ASSERT_NE(Handover::refused, pacer.submit("T2", "files", signal("SELL"), 0ms));
  EXPECT_EQ(pacer.waiting("T2"), 2u);
  EXPECT_EQ(writer.actions("T2"), std::vector<std::string>{"BUY"});
}

TEST(SignalPacerTest, GapSettingFallsBackToOneSecond) {
  struct Case {
    const char* config;
    long long gap_ms;
    bool problem;
  };
  // An absent member gives 1000 ms with no problem. Numbers from 0 to 60000 are accepted, and
  // 250.4 is cut to 250. Values out of that range, text, booleans and null give 1000 ms and a
  // problem text.
  const Case cases[] = {
      {R"({})", 1000, false},
      {R"({"mt5_signal_gap_ms": 0})", 0, false},
      {R"({"mt5_signal_gap_ms": 250})", 250, false},
      {R"({"mt5_signal_gap_ms": 250.4})", 250, false},
      {R"({"mt5_signal_gap_ms": 60000})", 60000, false},
      {R"({"mt5_signal_gap_ms": -1})", 1000, true},
      {R"({"mt5_signal_gap_ms": 60001})", 1000, true},
      {R"({"mt5_signal_gap_ms": "500"})", 1000, true},
      {R"({"mt5_signal_gap_ms": true})", 1000, true},
      {R"({"mt5_signal_gap_ms": null})", 1000, true},
  };
  for (const auto& c : cases) {
    std::string problem;
    EXPECT_EQ(signal_gap_setting(Json::parse(c.config), &problem).count(), c.gap_ms) << c.config;
    // The problem text is expected to stay empty for every accepted value.
    EXPECT_EQ(!problem.empty(), c.problem) << c.config;
  }
}

TEST(SignalPacerTest, QueuedWritesAreToldAndTheDrainWritesOrDropsWhatWaits) {
  RecordingWriter writer;
  SignalPacer pacer(writer);
  std::mutex told_mutex;
  std::vector<QueuedWrite> told;
  const auto tell = [&](QueuedWrite outcome) {
    std::lock_guard lock(told_mutex);
    told.push_back(outcome);
  };
  // Only the waiting signals take the callback. BUY is written at once and answers sent.
  EXPECT_EQ(pacer.submit("T1", "files", signal("BUY"), 30ms), Handover::sent);
  EXPECT_EQ(pacer.submit("T1", "files", signal("FAIL"), 30ms, tell), Handover::queued);
  EXPECT_EQ(pacer.submit("T1", "files", signal("CLOSE"), 30ms, tell), Handover::queued);
  // Before the end, what waits is written in order and paced.
  LogCapture log("korvane.mt5_manager");
  // A 5 s deadline leaves room for both 30 ms gaps. Every waiting signal is written, and drain
  // reports 0 left unwritten.
  EXPECT_EQ(pacer.drain(std::chrono::steady_clock::now() + 5s), 0u);
  EXPECT_EQ(writer.actions("T1"), (std::vector<std::string>{"BUY", "FAIL", "CLOSE"}));
  {
    std::lock_guard lock(told_mutex);
    // Each queued signal's callback gets its own outcome: the throwing FAIL write reports failed,
    // and CLOSE reports written.
    EXPECT_EQ(told, (std::vector<QueuedWrite>{QueuedWrite::failed, QueuedWrite::written}));
    told.clear();
  }
  // Past the deadline each signal still waiting is told in one WARNING, and to its sender.
  EXPECT_EQ(pacer.submit("T2", "files", signal("BUY"), 1h), Handover::sent);
  EXPECT_EQ(pacer.submit("T2", "files", signal("SELL"), 1h, tell), Handover::queued);
  // SELL's 1h gap cannot pass before the 50 ms deadline. drain counts it as 1 unwritten, logs a
  // warning and tells the callback dropped.
  EXPECT_EQ(pacer.drain(std::chrono::steady_clock::now() + 50ms), 1u);
  EXPECT_EQ(log.count("Signal SELL EURUSD to T2 was not written: Korvane is stopping."), 1);
  std::lock_guard lock(told_mutex);
  EXPECT_EQ(told, (std::vector<QueuedWrite>{QueuedWrite::dropped}));
}

}  // namespace
}  // namespace korvane::mt5
