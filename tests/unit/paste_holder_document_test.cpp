#include <gtest/gtest.h>

#include "core/paste/holder_document.h"
#include "core/runtime/json.h"

using namespace talvex;

namespace {

std::string written_in_pieces(const ClipboardContent& c, std::size_t piece_bytes) {
  std::string out;
  EXPECT_TRUE(write_holder_input(
      c,
      [&](std::string_view piece) {
        out += piece;
        return true;
      },
      piece_bytes));
  return out;
}

}  // namespace

TEST(HolderDocument, WritesKeysInByteOrder) {
  EXPECT_EQ(holder_input(ClipboardContent{"hi \"there\"", {}, {}, {}}),
            "{\"files\":null,\"h\":0,\"html\":null,\"image\":false,\"len\":0,\"text\":\"hi \\\"there\\\"\","
            "\"type\":null,\"w\":0}\n");
  // The image travels as served, line feeds among its bytes; its size is not written.
  ClipboardContent c;
  c.files = std::vector<std::string>{"/a b"};
  c.image = ClipboardImage{5, 7, "\x89PNG\n\n\x1a\nrest", "image/png"};
  const std::string in = holder_input(c);
  EXPECT_EQ(in,
            "{\"files\":[\"/a b\"],\"h\":0,\"html\":null,\"image\":true,\"len\":12,\"text\":null,"
            "\"type\":\"image/png\",\"w\":0}\n\x89PNG\n\n\x1a\nrest");
  ClipboardContent back = c;
  back.image = ClipboardImage{0, 0, c.image->bytes, "image/png"};
  EXPECT_EQ(parse_holder_input(in), (HolderInput{back, {}}));
}

TEST(HolderDocument, ImageOfAnyTypeComesBackAsWritten) {
  for (std::string type : {"image/png", "image/jpeg", "image/svg+xml"}) {
    ClipboardContent c{"alt", "<img>", ClipboardImage{0, 0, std::string("\xff\xd8\x00\n\xff\xd9", 6), type}, {}};
    EXPECT_EQ(parse_holder_input(holder_input(c)), (HolderInput{c, {}})) << type;
  }
}

// A text or HTML written in pieces is, byte for byte, what the whole would be: cuts fall inside
// characters, inside broken sequences and inside runs of stray continuation bytes.
TEST(HolderDocument, TextWrittenInPiecesEqualsTheWholeDocument) {
  std::vector<std::string> texts = {
      "plain ascii with \"quotes\", \\ and \n\t\x01 controls",
      "Ünïcödé ✓ 𝄞 mixed — текст",
      "broken \xe2\x82 lead \xe2 then \xf0\x9f\x98 cut \xc3",
      "stray \x80\x80\x80\x80\x80\x80 continuations \xbf",
      "overlong \xc0\xaf and \xe0\x80\x80 and surrogate \xed\xa0\x80 and \xf4\x90\x80\x80 above",
      "\xff\xfe invalid bytes \xf8\x88\x80\x80\x80",
      "",
  };
  std::string controls = "every control character and DEL:";
  for (char c = 0; c < 0x20; ++c) controls += c;
  texts.push_back(controls + '\x7f');
  for (const std::string& t : texts) {
    ClipboardContent c{t, t + "<b>", {}, {}};
    const std::string whole = "{\"files\":null,\"h\":0,\"html\":" + dump_json(Json(t + "<b>")) +
                              ",\"image\":false,\"len\":0,\"text\":" + dump_json(Json(t)) + ",\"type\":null,\"w\":0}\n";
    EXPECT_EQ(holder_input(c), whole) << t;
    for (std::size_t piece = 1; piece <= 6; ++piece) EXPECT_EQ(written_in_pieces(c, piece), whole) << t << " " << piece;
  }
}

TEST(HolderDocument, SinkThatRefusesStopsTheWriting) {
  ClipboardContent c{std::string(100, 'x'), {}, ClipboardImage{0, 0, "bytes", "image/png"}, {}};
  int pieces = 0;
  EXPECT_FALSE(write_holder_input(
      c, [&](std::string_view) { return ++pieces < 3; }, 10));
  EXPECT_EQ(pieces, 3);
}

TEST(HolderDocument, FileListWithNonUtf8PathIsLeftOut) {
  ClipboardContent c{"t", {}, {}, std::vector<std::string>{"/ok", "/bad\xff"}};
  auto back = parse_holder_input(holder_input(c));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (HolderInput{{"t", {}, {}, {}}, {}}));
}

// A holder that does not know "type" (an older copy of the program) reads "len" bytes as w × 4 × h
// pixels: with w and h written as 0 it refuses an image as served and keeps the rest.
TEST(HolderDocument, ReaderWithoutTypeRefusesAnImageAsServed) {
  ClipboardContent c{"t", {}, ClipboardImage{0, 0, std::string(16, '\x7f'), "image/png"}, {}};
  std::string in = holder_input(c);
  const std::string key = ",\"type\":\"image/png\"";
  ASSERT_NE(in.find(key), std::string::npos);
  in.erase(in.find(key), key.size());
  EXPECT_EQ(parse_holder_input(in), (HolderInput{{"t", {}, {}, {}}, {}}));
}

TEST(HolderDocument, ReadsLeniently) {
  struct Case {
    const char* name;
    std::string input;
    HolderInput want;
  } cases[] = {
      {"any key order, other keys ignored", "{\"w\":0,\"text\":\"x\",\"extra\":1,\"html\":\"<p>\"}\n",
       {{"x", "<p>", {}, {}}, {}}},
      {"non-string files skipped, empty list present", "{\"files\":[1,\"/a\",null]}\n",
       {{{}, {}, {}, std::vector<std::string>{"/a"}}, {}}},
      {"empty file list", "{\"files\":[]}\n", {{{}, {}, {}, std::vector<std::string>{}}, {}}},
      {"not an object", "[\"text\"]\n", {}},
      {"served image, bytes past len ignored", "{\"type\":\"image/gif\",\"image\":true,\"len\":3}\nGIFxyz",
       {{{}, {}, ClipboardImage{0, 0, "GIF", "image/gif"}, {}}, {}}},
      {"served image of no bytes", "{\"type\":\"image/gif\",\"image\":true,\"len\":0}\n",
       {{{}, {}, ClipboardImage{0, 0, "", "image/gif"}, {}}, {}}},
      {"a type that is no image type drops only the image",
       "{\"type\":\"text/plain\",\"image\":true,\"len\":3,\"text\":\"t\"}\nabc", {{"t", {}, {}, {}}, {}}},
      {"a type that is no string drops only the image", "{\"type\":null,\"image\":true,\"len\":3,\"html\":\"h\"}\nabc",
       {{{}, "h", {}, {}}, {}}},
      {"bare image/ is no type", "{\"type\":\"image/\",\"image\":true,\"len\":0}\n", {}},
      {"older form: RGBA pixels", "{\"image\":true,\"w\":1,\"h\":2,\"len\":8}\n\x01\x02\x03\x04\n\x06\x07\x08",
       {{}, RgbaPixels{1, 2, {1, 2, 3, 4, 10, 6, 7, 8}}}},
      {"older form: len not w*4*h drops only the image",
       "{\"image\":true,\"w\":2,\"h\":3,\"len\":4,\"text\":\"t\"}\nabcd", {{"t", {}, {}, {}}, {}}},
      {"older form: sizes whose product overflows", "{\"image\":true,\"w\":4611686018427387904,\"h\":4,\"len\":0}\n",
       {}},
      {"older form: negative sizes count as 0", "{\"image\":true,\"w\":-2,\"h\":3,\"len\":0}\n",
       {{}, RgbaPixels{0, 3, {}}}},
      {"image false ignores the bytes", "{\"image\":false,\"type\":\"image/png\",\"len\":3,\"text\":\"\"}\nxyz",
       {{"", {}, {}, {}}, {}}},
  };
  for (const auto& c : cases) {
    auto r = parse_holder_input(c.input);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(*r, c.want) << c.name;
  }
}

TEST(HolderDocument, RefusesBrokenInput) {
  for (std::string bad : {std::string("{\"text\":\"x\"}"), std::string("{\"text\":\n"),
                          std::string("{\"image\":true,\"w\":1,\"h\":1,\"len\":4}\nabc"),
                          std::string("{\"image\":true,\"type\":\"image/png\",\"len\":4}\nabc"),
                          std::string("{\"image\":true,\"len\":18446744073709551615}\n")}) {
    EXPECT_FALSE(parse_holder_input(bad)) << bad;
  }
}

// A long text or HTML is decoded in pieces: whatever the pieces' size, the verdict and the content are
// those of reading the document whole, for cuts inside escapes, surrogate pairs and characters, and for
// strings the reader refuses.
TEST(HolderDocument, LongStringsReadInPiecesAsWhole) {
  const std::string docs[] = {
      "{\"text\":\"a\\\"b\\\\c\\/d\\n\\u00e9\\ud83d\\ude00 \xf0\x9f\x98\x80 \xd0\xb6 end\",\"html\":\"<p>\\u0041</p>\"}\n",
      "{\"html\":\"x\",\"text\":\"\\uD83D\\uDE00\\uDBFF\\uDFFF tail\"}\n",
      "{\"text\":\"short escapes \\/ \\b\\f\\r\\t\\n \\u0000 \\u001F \\u007f x\"}\n",
      "{\"text\":\"ends in a backslash escape \\\\\"}\n",
      "{\"html\":\"<i>beside an image</i>\",\"text\":\"alt \\n text\",\"type\":\"image/gif\",\"image\":true,\"len\":4}\nGIF\n",
      "{\"text\":\"beside pixels\",\"image\":true,\"w\":1,\"h\":1,\"len\":4}\n\x01\x02\x03\x04",
      "{\"text\":\"beside too few image bytes\",\"type\":\"image/gif\",\"image\":true,\"len\":9}\nGIF",
      "{ \"text\" : \"spaced \\t\" , \"files\" : [\"/a\"], \"extra\": {\"text\": \"nested, not ours\"} }\n",
      "{\"te\\u0078t\":\"escaped key\",\"image\":false}\n",
      "{\"text\":\"lone high \\ud83d then x\"}\n",
      "{\"text\":\"lone low \\ude00\"}\n",
      "{\"text\":\"bad escape \\q\"}\n",
      "{\"text\":\"raw control \x01 char\"}\n",
      "{\"text\":\"broken \xe2\x82 utf-8\"}\n",
      "{\"text\":\"twice, long\",\"text\":\"twice\"}\n",
      "{\"text\":\"unterminated}\n",
      "{\"text\":\"good\",}\n",
      std::string("{\"html\":\"nul \0 inside\"}\n", 24),
  };
  for (const std::string& doc : docs) {
    const auto whole = parse_holder_input(doc);
    for (std::size_t piece : {0, 1, 2, 3, 5, 7}) {
      const auto pieces = parse_holder_input(doc, piece);
      EXPECT_EQ(pieces.has_value(), whole.has_value()) << doc << " in pieces of " << piece;
      if (pieces && whole) {
        EXPECT_EQ(*pieces, *whole) << doc << " in pieces of " << piece;
      }
    }
  }
  auto first = parse_holder_input(docs[0], 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->content.text, "a\"b\\c/d\n\xc3\xa9\xf0\x9f\x98\x80 \xf0\x9f\x98\x80 \xd0\xb6 end");
  EXPECT_EQ(first->content.html, "<p>A</p>");
}
