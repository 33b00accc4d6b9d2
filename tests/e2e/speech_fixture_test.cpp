#include <gtest/gtest.h>

#include "app/recognition/local_engine.h"
#include "core/audio/wav_reader.h"
#include "tests/e2e/harness.h"
#include "tests/support/tiny_model.h"

using namespace talvex;
using namespace talvex::e2e;

// Guards the fixture itself: words too quiet for the tiny model would fail every end-to-end dictation
// of the program for a reason that has nothing to do with it.
TEST(SpeechFixture, TheTinyModelHearsItsPhraseInTheSpokenWord) {
  auto samples = read_wav_16k(speech_fixture().mono_16k);
  ASSERT_TRUE(samples) << samples.error().full();
  auto engine = create_local_recognizer(test::spec_of(tiny_model_dir()), tiny_model_dir(), 1);
  ASSERT_TRUE(engine) << engine.error().full();
  auto text = (*engine)->transcribe(*samples);
  ASSERT_TRUE(text) << text.error().full();
  EXPECT_EQ(*text, test::kTinyPhrase);
  EXPECT_LT(speech_fixture().seconds, 2.3) << "the word must end well within the 2.5 s hold";
}
