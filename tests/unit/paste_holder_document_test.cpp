#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/paste/holder_document.h"

using namespace talvex;

namespace {

// A source that hands out at most `step` bytes a read and does not tell its size, as a pipe does.
HolderSource trickling(std::string_view input, std::size_t step) {
  auto rest = std::make_shared<std::string_view>(input);
  return HolderSource{[rest, step](char* buf, std::size_t n) -> Result<std::size_t> {
                        n = std::min({n, step, rest->size()});
                        std::memcpy(buf, rest->data(), n);
                        rest->remove_prefix(n);
                        return n;
                      },
                      std::nullopt};
}

}  // namespace

TEST(HolderDocument, HeaderCountsEachKindInByteOrder) {
  ClipboardContent all;
  all.files = std::vector<std::string>{"/a b", "/\xff\n"};
  all.html = "<p>h</p>";
  all.image = ClipboardImage{5, 7, "\x89PNG\n\x1a\n", "image/png"};
  all.text = "caf\xe9";
  EXPECT_EQ(holder_header(all, SelectionTime{4000000000u}),
            "talvex-clipboard 2\n{\"files\":[4,3],\"html\":8,\"image\":7,\"since\":4000000000,\"text\":4,"
            "\"type\":\"image/png\"}\n");
  EXPECT_EQ(holder_payload(all), (std::vector<std::string_view>{"/a b", "/\xff\n", "<p>h</p>", "\x89PNG\n\x1a\n",
                                                                 "caf\xe9"}));
  EXPECT_EQ(holder_input(ClipboardContent{"hi", {}, {}, {}}),
            "talvex-clipboard 2\n{\"files\":null,\"html\":null,\"image\":null,\"since\":0,\"text\":2,"
            "\"type\":null}\nhi");
}

// Whatever bytes the session kept reach the holder as they are: texts that are not UTF-8 (a Latin-1
// text, an encoded surrogate, a code point past U+10FFFF), NUL bytes and line feeds, empty kinds, and
// an image of any type; read at once from a file or a few bytes at a time from a pipe.
TEST(HolderDocument, EveryKindComesBackAsItsBytes) {
  const std::string nul_text("a\0b\nc\0", 6);
  struct Case {
    const char* name;
    ClipboardContent content;
  } cases[] = {
      {"Latin-1 text", {"caf\xe9 na\xefve \xff\xfe end", {}, {}, {}}},
      {"encoded surrogate and past U+10FFFF", {"\xed\xa0\x80 and \xf4\x90\x80\x80", {}, {}, {}}},
      {"NUL bytes and line feeds", {nul_text, "<b>\n" + nul_text + "</b>", {}, {}}},
      {"empty text", {"", {}, {}, {}}},
      {"empty HTML beside a text", {"t", "", {}, {}}},
      {"paths that are not UTF-8", {{}, {}, {}, std::vector<std::string>{"/tmp/a\xff" "b.txt", "/tmp/c d%2F\ne"}}},
      {"empty file list", {{}, {}, {}, std::vector<std::string>{}}},
      {"JPEG with line feeds",
       {{}, {}, ClipboardImage{0, 0, std::string("\xff\xd8\x00\n\xff\xd9", 6), "image/jpeg"}, {}}},
      {"every kind", {"alt", "<img>", ClipboardImage{0, 0, "<svg/>", "image/svg+xml"}, std::vector<std::string>{"/x"}}},
  };
  for (const auto& c : cases) {
    for (std::optional<SelectionTime> since : {std::optional<SelectionTime>(), std::optional(SelectionTime{77})}) {
      SCOPED_TRACE(std::string(c.name) + (since ? ", since" : ""));
      const std::string input = holder_input(c.content, since);
      const HolderInput want{c.content, {}, since};
      EXPECT_EQ(read_holder_input(holder_source(input)), want);
      for (std::size_t step : {1, 3, 7}) EXPECT_EQ(read_holder_input(trickling(input, step)), want) << step;
      // Bytes past the counted ones are not the content's.
      EXPECT_EQ(read_holder_input(holder_source(input + "more")), want);
    }
  }
}

TEST(HolderDocument, CountedFormRefusesWhatItCannotTrust) {
  const std::string line = "talvex-clipboard 2\n";
  struct Case {
    const char* name;
    std::string input;
  } cases[] = {
      {"no document", line},
      {"document without its line feed", line + "{\"text\":1}"},
      {"not JSON", line + "{text:1}\nx"},
      {"not an object", line + "[1]\nx"},
      {"a negative count", line + "{\"text\":-1}\n"},
      {"a text as a string", line + "{\"text\":\"x\"}\n"},
      {"a count with a fraction", line + "{\"html\":1.5}\nx"},
      {"a path as a string", line + "{\"files\":[1,\"/a\"]}\nx"},
      {"files not a list", line + "{\"files\":3}\nabc"},
      {"an image without a type", line + "{\"image\":1}\nx"},
      {"an image of another type", line + "{\"image\":1,\"type\":\"text/plain\"}\nx"},
      {"a time past the server's clock", line + "{\"since\":4294967296,\"text\":0}\n"},
      {"a member given twice", line + "{\"text\":1,\"text\":1}\nx"},
      {"fewer bytes than counted", line + "{\"files\":[2],\"text\":3}\nabcd"},
      {"a count past any input", line + "{\"text\":18446744073709551615}\nx"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(read_holder_input(holder_source(c.input))) << c.name;
    EXPECT_FALSE(read_holder_input(trickling(c.input, 5))) << c.name;
  }
  // A document past its bound is refused before it is all read.
  std::string huge = line + "{\"text\":0" + std::string(kMaxHolderDocumentBytes, ' ');
  EXPECT_FALSE(read_holder_input(holder_source(huge + "}\n")));
}

// An input that does not start with the form's line is the older form, read as parse_holder_input
// reads it (a JSON document with its strings, then an image's bytes).
TEST(HolderDocument, OlderFormIsReadWhole) {
  const std::string older = "{\"files\":[\"/a\"],\"h\":0,\"html\":\"<p>\",\"image\":true,\"len\":3,"
                            "\"text\":\"t\\u00e9\","
                            "\"type\":\"image/gif\",\"w\":0}\nGIF";
  const HolderInput want{{"t\xc3\xa9", "<p>", ClipboardImage{0, 0, "GIF", "image/gif"}, std::vector<std::string>{"/a"}},
                         {}, {}};
  EXPECT_EQ(parse_holder_input(older), want);
  EXPECT_EQ(read_holder_input(holder_source(older)), want);
  EXPECT_EQ(read_holder_input(trickling(older, 2)), want);
  // Short inputs of either form.
  for (std::string short_input : {std::string(""), std::string("{}"), std::string("talvex-clipboard 2")})
    EXPECT_FALSE(read_holder_input(holder_source(short_input))) << short_input;
  EXPECT_EQ(read_holder_input(holder_source("{}\n")), HolderInput{});
}

// A holder that does not know "type" (an older copy of the program) reads "len" bytes as w × 4 × h
// pixels: with w and h written as 0 it refuses an image as served and keeps the rest.
TEST(HolderDocument, ReaderWithoutTypeRefusesAnImageAsServed) {
  const std::string in = "{\"files\":null,\"h\":0,\"html\":null,\"image\":true,\"len\":16,\"text\":\"t\",\"w\":0}\n" +
                         std::string(16, '\x7f');
  EXPECT_EQ(parse_holder_input(in), (HolderInput{{"t", {}, {}, {}}, {}, {}}));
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
    EXPECT_EQ(read_holder_input(holder_source(c.input)), c.want) << c.name;
  }
}

TEST(HolderDocument, RefusesBrokenInput) {
  for (std::string bad : {std::string("{\"text\":\"x\"}"), std::string("{\"text\":\n"),
                          std::string("{\"image\":true,\"w\":1,\"h\":1,\"len\":4}\nabc"),
                          std::string("{\"image\":true,\"type\":\"image/png\",\"len\":4}\nabc"),
                          std::string("{\"image\":true,\"len\":18446744073709551615}\n")}) {
    EXPECT_FALSE(parse_holder_input(bad)) << bad;
    EXPECT_FALSE(read_holder_input(holder_source(bad))) << bad;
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
