/*
 * Times postprocess_text on generated dictation text and, separately, the building of the built-in
 * term set. make_text repeats fixed sentences up to a requested size, and its Hits argument sets
 * how many of them hold a spoken name. BM_Postprocess asks for the shared term set before its
 * loop, so that one-time cost stays out of the measured passes.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/text/postprocess.h"
#include "core/text/term_set.h"

namespace {

using talvex::postprocess_text;

// Mixed Russian and English dictation with none of the built-in forms in it.
const char* const kPlain[] = {
    "Сегодня мы обсудили план работ на следующую неделю и распределили задачи. ",
    "The meeting went well , and everyone agreed on the next steps. ",
    "Нужно проверить отчёт ещё раз перед отправкой клиенту. ",
    "Please send me the updated numbers by Friday morning. ",
    "Вечером напишу подробнее , сейчас немного занят. ",
};
// Sentences that each hold one spoken name.
const char* const kNamed[] = {
    "Я залил изменения на гитхаб и открыл запрос на слияние. ",
    "Let me check it in google docs before the call. ",
    "Напиши мне в телеграмм , когда будешь свободен. ",
    "The build runs in докер on our хетцнер server. ",
    "Скинь ссылку в вотсап или в слак , как удобнее. ",
};

enum Hits { kNone = 0, kFew = 1, kEvery = 2 };

std::string make_text(std::size_t bytes, Hits hits) {
  std::string text;
  // The loop stops only after the size is reached, so the last sentence can run past it; the spare
  // 200 bytes hold any one sentence without a reallocation.
  text.reserve(bytes + 200);
  for (std::size_t i = 0; text.size() < bytes; ++i) {
    // With kFew, sentences 50, 150, 250 and so on are named; 50 % 5 is 0, so each of them is the
    // first entry of kNamed.
    const bool named = hits == kEvery || (hits == kFew && i % 100 == 50);
    text += named ? kNamed[i % std::size(kNamed)] : kPlain[i % std::size(kPlain)];
  }
  return text;
}

// What the first call with the built-in terms pays once per process.
void BM_BuildTermSet(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(talvex::build_brand_set());
}
BENCHMARK(BM_BuildTermSet)->Unit(benchmark::kMillisecond);

void BM_Postprocess(benchmark::State& state) {
  const std::string text = make_text(static_cast<std::size_t>(state.range(0)), static_cast<Hits>(state.range(1)));
  talvex::shared_term_set();
  for (auto _ : state) benchmark::DoNotOptimize(postprocess_text(text, {}, true));
  // Counts the real text length, which can exceed the requested size by part of a sentence.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
  state.SetLabel(state.range(1) == kNone ? "no hits" : state.range(1) == kFew ? "few hits" : "hit per sentence");
}
BENCHMARK(BM_Postprocess)
    ->ArgsProduct({{1 << 10, 100 << 10, 1 << 20}, {kNone, kFew, kEvery}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
