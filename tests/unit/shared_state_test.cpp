/*
 * Checks the shared state record as first built, how model facts decide engine readiness, and how
 * a phase change reaches the tray. A separate table covers the choice of recognition thread count.
 */
#include <gtest/gtest.h>

#include "app/state/shared.h"
#include "tests/support/recording_app_handle.h"

using namespace talvex;

namespace {
std::shared_ptr<Shared> fresh() {
  SharedInit init;
  init.reports_dir = "/tmp/r";
  init.recordings_dir = "/tmp/h";
  return std::make_shared<Shared>(std::move(init));
}
}  // namespace

TEST(SharedState, FreshRecordAndReadiness) {
  auto s = fresh();
  EXPECT_EQ(s->phase.get(), Phase::Loading);
  EXPECT_EQ(s->model.get().total, 670'576'831u);
  EXPECT_EQ(s->model.get().done, 0u);
  // Readiness comes from the model record, not just the stored phase: that is still Loading here,
  // yet an absent model gives NoModel.
  EXPECT_EQ(engine_readiness(*s), Phase::NoModel);
  s->model.with([](ModelStatus& m) { m.present = true; });
  EXPECT_EQ(engine_readiness(*s), Phase::Loading);
  s->model.with([](ModelStatus& m) { m.error = "broken"; });
  EXPECT_EQ(engine_readiness(*s), Phase::NoModel) << "a present model whose load failed";
  // The earlier changes stay in place, so the model is now present, failed and downloading at
  // once; downloading wins.
  s->model.with([](ModelStatus& m) { m.downloading = true; });
  EXPECT_EQ(engine_readiness(*s), Phase::Downloading);
}

TEST(SharedState, SetPhaseRefreshesTray) {
  auto s = fresh();
  test::RecordingAppHandle app;
  set_phase(app, *s, Phase::Ready);
  EXPECT_EQ(s->phase.get(), Phase::Ready);
  EXPECT_EQ(app.tray_refreshes(), 1);
  EXPECT_TRUE(dictation_idle(*s));
  set_phase(app, *s, Phase::Recording);
  EXPECT_FALSE(dictation_idle(*s));
}

TEST(SharedState, RecognitionThreadsTable) {
  struct Case {
    std::optional<std::uint64_t> setting;
    unsigned cpus;
    std::uint64_t want;
  };
  // With no setting the result is half the processors, held between 1 and 4: 7 gives 3, 16 gives 8
  // and is cut to 4, 0 is raised to 1. A setting is passed through unchanged, even 0, or 6 on 2
  // processors.
  const Case cases[] = {{std::nullopt, 0, 1}, {std::nullopt, 1, 1}, {std::nullopt, 3, 1}, {std::nullopt, 4, 2},
                        {std::nullopt, 7, 3}, {std::nullopt, 8, 4}, {std::nullopt, 16, 4}, {0, 16, 0}, {6, 2, 6}};
  for (const auto& c : cases) EXPECT_EQ(recognition_threads_for(c.setting, c.cpus), c.want) << c.cpus;
}
