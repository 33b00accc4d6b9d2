/*
 * Pins the JSON text of a history entry in both directions. Writing is compared character by
 * character, so key order, spacing and number format are part of the contract. Reading is looser
 * about order, unknown keys and absent optional members, but it yields no entry at all when a
 * required member is missing or a known one has the wrong type. The id rule is tested alone and
 * also through parse_entry.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/history/entry.h"

using namespace talvex;

TEST(HistoryEntry, SerializesCompactWithKeysInStoredOrder) {
  // An absent text or error is written as null rather than left out, and a zero duration keeps its
  // fraction as 0.0.
  Entry rec{"1700000000123", 1700000000, 0.0, EntryStatus::Recording, std::nullopt, std::nullopt};
  EXPECT_EQ(serialize_entry(rec),
            R"({"id":"1700000000123","started_at":1700000000,"duration_s":0.0,"status":"recording","text":null,"error":null})");

  // The quote and the line break must be escaped, while the Cyrillic letters stay as plain UTF-8.
  Entry done{"1700000000123-1", 1700000000, 3.0, EntryStatus::Failed, "при\"вет\n", "network down"};
  EXPECT_EQ(serialize_entry(done),
            "{\"id\":\"1700000000123-1\",\"started_at\":1700000000,\"duration_s\":3.0,\"status\":\"failed\","
            "\"text\":\"при\\\"вет\\n\",\"error\":\"network down\"}");
}

TEST(HistoryEntry, EveryStatusSurvivesARoundTrip) {
  for (auto st : {EntryStatus::Recording, EntryStatus::Ok, EntryStatus::Failed, EntryStatus::Interrupted,
                  EntryStatus::Cancelled}) {
    // The negative start time and the duration with four decimals must come back equal, so neither
    // sign nor precision may get lost in the text.
    Entry e{"42-7", -5, 12.3456, st, "text", std::nullopt};
    auto back = parse_entry(serialize_entry(e));
    // Stops before the dereference below when nothing was parsed.
    ASSERT_TRUE(back.has_value()) << entry_status_name(st);
    EXPECT_EQ(*back, e);
  }
  EXPECT_EQ(entry_status_name(EntryStatus::Interrupted), "interrupted");
  EXPECT_EQ(entry_status_name(EntryStatus::Cancelled), "cancelled");
}

TEST(HistoryEntry, ReadsOptionalMembersAndIgnoresUnknownKeys) {
  // Leaves out text and error, writes the duration without a fraction and adds an unknown array,
  // which must be skipped as a whole.
  auto e = parse_entry(R"({"id":"1","started_at":2,"duration_s":3,"status":"ok","extra":[1,2]})");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->duration_s, 3.0) << "an integer is a valid duration";
  EXPECT_FALSE(e->text.has_value());
  EXPECT_FALSE(e->error.has_value());

  auto n = parse_entry(R"({"error":null,"text":null,"status":"cancelled","duration_s":0.5,"started_at":2,"id":"1"})");
  ASSERT_TRUE(n.has_value()) << "key order does not matter when reading";
  EXPECT_EQ(n->status, EntryStatus::Cancelled);
}

TEST(HistoryEntry, UnreadableRecords) {
  // Apart from the array and the empty text, each row is a valid record with one thing broken: a
  // required key missing, a status in the wrong case or unknown, a wrong type, a repeated id, text
  // after the object, a refused id or a cut-off end.
  const char* bad[] = {
      R"({"started_at":2,"duration_s":3.0,"status":"ok"})",
      R"({"id":"1","duration_s":3.0,"status":"ok"})",
      R"({"id":"1","started_at":2,"status":"ok"})",
      R"({"id":"1","started_at":2,"duration_s":3.0})",
      R"({"id":"1","started_at":2,"duration_s":3.0,"status":"Ok"})",
      R"({"id":"1","started_at":2,"duration_s":3.0,"status":"deleted"})",
      R"({"id":"1","started_at":2.5,"duration_s":3.0,"status":"ok"})",
      R"({"id":"1","started_at":"2","duration_s":3.0,"status":"ok"})",
      R"({"id":"1","started_at":2,"duration_s":"3","status":"ok"})",
      R"({"id":1,"started_at":2,"duration_s":3.0,"status":"ok"})",
      R"({"id":"1","started_at":2,"duration_s":3.0,"status":"ok","text":5})",
      R"({"id":"1","started_at":2,"duration_s":3.0,"status":"ok","error":false})",
      R"({"id":"1","id":"2","started_at":2,"duration_s":3.0,"status":"ok"})",
      R"({"id":"1","started_at":2,"duration_s":3.0,"status":"ok"} x)",
      R"({"id":"../x","started_at":2,"duration_s":3.0,"status":"ok"})",
      R"(["1",2,3.0,"ok"])",
      R"({"id":"1","started_at":2,"duration_s":3.0,"status":"o)",
      "",
  };
  for (const char* text : bad) EXPECT_FALSE(parse_entry(text).has_value()) << text;
}

TEST(HistoryEntry, IdRule) {
  struct Case {
    std::string id;
    bool valid;
  };
  // The length limit lies between the rows of 40 and 41 digits. The last row passes its length of
  // 3 explicitly, because a string built from the literal alone would end at the NUL and become
  // the valid id "a".
  const Case cases[] = {
      {"abc-DEF-123", true},
      {"1700000000123-12", true},
      {std::string(40, '9'), true},
      {"", false},
      {"a.b", false},
      {"..", false},
      {"../x", false},
      {"a/b", false},
      {std::string(41, '9'), false},
      {"a b", false},
      {"a_b", false},
      {"é", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(entry_id_is_valid(c.id), c.valid) << "id " << c.id;
}
