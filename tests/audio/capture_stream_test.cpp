#include <gtest/gtest.h>

#include <alsa/asoundlib.h>
#include <atomic>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "app/audio/alsa_stream.h"
#include "tests/support/test_util.h"

using namespace talvex;
using namespace std::chrono_literals;
using talvex::test::wait_until;

namespace {

// alsa-lib's read, with one fault armed by a test: the next read reports an overrun, as when the
// capture thread was kept from reading until the device's buffer overflowed.
std::atomic<bool> g_overrun_next_read{false};

}  // namespace

extern "C" snd_pcm_sframes_t snd_pcm_readi(snd_pcm_t* pcm, void* buffer, snd_pcm_uframes_t size) {
  using Read = snd_pcm_sframes_t (*)(snd_pcm_t*, void*, snd_pcm_uframes_t);
  static const auto real = reinterpret_cast<Read>(dlsym(RTLD_NEXT, "snd_pcm_readi"));
  if (g_overrun_next_read.exchange(false)) return -EPIPE;
  return real(pcm, buffer, size);
}

// An overrun is reported, recovered, and the capture goes on delivering the device's blocks.
TEST(CaptureStream, OverrunIsRecoveredAndCaptureGoesOn) {
  auto pcm = alsa::PcmStream::open_default(alsa::Direction::Capture);
  ASSERT_TRUE(pcm) << pcm.error().text();
  ASSERT_TRUE(pcm->configure({1, 48'000, SampleFormat::F32}));
  ASSERT_TRUE(pcm->start_capture());
  int stop[2];
  ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
  std::atomic<std::size_t> frames{0};
  std::mutex mu;
  std::vector<alsa::AudioError> errors;
  std::size_t frames_at_fault = 0;
  std::thread capture([&] {
    pcm->run_capture(
        stop[0], [&](std::span<const std::byte> block) { frames += block.size() / sizeof(float); },
        [&](const alsa::AudioError& e) {
          std::lock_guard lock(mu);
          errors.push_back(e);
          frames_at_fault = frames;
        });
  });
  const bool started = wait_until([&] { return frames >= 4'800; });
  g_overrun_next_read = true;
  // A second of audio after the fault: the stream came back.
  const bool went_on = wait_until([&] {
    std::lock_guard lock(mu);
    return !errors.empty() && frames >= frames_at_fault + 48'000;
  });
  ::close(stop[1]);
  capture.join();
  ::close(stop[0]);
  ASSERT_TRUE(started);
  EXPECT_TRUE(went_on) << frames << " frames, " << frames_at_fault << " at the fault";
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].kind, alsa::AudioErrorKind::Xrun);
  EXPECT_EQ(errors[0].text(), "audio buffer overrun or underrun, recovered: overrun");
}
