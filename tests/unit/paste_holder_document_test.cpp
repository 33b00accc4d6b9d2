#include <gtest/gtest.h>

#include "core/paste/holder_document.h"

using namespace talvex;

TEST(HolderDocument, WritesKeysInByteOrder) {
  EXPECT_EQ(holder_input(ClipboardContent{"hi \"there\"", {}, {}, {}}),
            "{\"files\":null,\"h\":0,\"html\":null,\"image\":false,\"len\":0,\"text\":\"hi \\\"there\\\"\",\"w\":0}\n");
  ClipboardContent files;
  files.files = std::vector<std::string>{"/a b"};
  const RgbaPixels pixels{2, 3, std::vector<std::uint8_t>(24, 0x0a)};
  // The content's own image (its PNG) does not travel: the pixels given do, or no image at all.
  ClipboardContent with_png = files;
  with_png.image = ClipboardImage{2, 3, "png bytes"};
  for (const ClipboardContent& content : {files, with_png}) {
    std::string in = holder_input(content, &pixels);
    EXPECT_EQ(in.substr(0, in.find('\n') + 1),
              "{\"files\":[\"/a b\"],\"h\":3,\"html\":null,\"image\":true,\"len\":24,\"text\":null,\"w\":2}\n");
    EXPECT_EQ(in.size() - in.find('\n') - 1, 24u);  // the pixel bytes, line feeds among them
    EXPECT_EQ(parse_holder_input(in), (HolderInput{files, pixels}));
  }
  EXPECT_EQ(holder_input(with_png),
            "{\"files\":[\"/a b\"],\"h\":0,\"html\":null,\"image\":false,\"len\":0,\"text\":null,\"w\":0}\n");
}

TEST(HolderDocument, FileListWithNonUtf8PathIsLeftOut) {
  ClipboardContent c{"t", {}, {}, std::vector<std::string>{"/ok", "/bad\xff"}};
  auto back = parse_holder_input(holder_input(c));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (HolderInput{{"t", {}, {}, {}}, {}}));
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
      {"len not w*4*h drops only the image", "{\"image\":true,\"w\":2,\"h\":3,\"len\":4,\"text\":\"t\"}\nabcd",
       {{"t", {}, {}, {}}, {}}},
      {"sizes whose product overflows", "{\"image\":true,\"w\":4611686018427387904,\"h\":4,\"len\":0}\n", {}},
      {"negative sizes count as 0", "{\"image\":true,\"w\":-2,\"h\":3,\"len\":0}\n", {{}, RgbaPixels{0, 3, {}}}},
      {"image false ignores the bytes", "{\"image\":false,\"len\":3,\"text\":\"\"}\nxyz", {{"", {}, {}, {}}, {}}},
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
                          std::string("{\"image\":true,\"len\":18446744073709551615}\n")}) {
    EXPECT_FALSE(parse_holder_input(bad)) << bad;
  }
}
