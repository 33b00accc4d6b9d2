/*
 * Checks the rules behind a paste: which window classes select which key chord, which kinds of a
 * saved clipboard content are offered again, how many bytes an RGBA image takes, and how file
 * lists are written and read. File lists come in two forms, the plain URI list and the GNOME one
 * with a leading verb line, and both use the same cap, deadline and error values. The last test
 * ties the paste flags to the key matcher's.
 */
#include <gtest/gtest.h>

#include "core/paste/clipboard_content.h"
#include "core/paste/paste_once.h"
#include "core/paste/uri_list.h"
#include "core/paste/window_classes.h"

using namespace talvex;

TEST(WindowClasses, TableHoldsEveryClassOnce) {
  EXPECT_EQ(xterm_like_classes().size(), 8u);
  EXPECT_EQ(terminal_classes().size(), 20u);
  EXPECT_EQ(password_prompt_classes().size(), 29u);
  // The first and last entries pin the edges of the lists, which the sizes alone would not.
  EXPECT_EQ(terminal_classes().front(), "gnome-terminal");
  EXPECT_EQ(password_prompt_classes().front(), "polkit-gnome-authentication-agent-1");
  EXPECT_EQ(password_prompt_classes().back(), "kwallet-query");
  for (std::size_t i = 0; i < kWindowClassTable.size(); ++i)
    for (std::size_t j = i + 1; j < kWindowClassTable.size(); ++j) EXPECT_NE(kWindowClassTable[i], kWindowClassTable[j]);
}

TEST(WindowClasses, NamesMatchList) {
  // A name matches when, trimmed and lower-cased, it equals an entry, starts with one followed by
  // a separator such as - or _, or ends in a dot plus the entry. So xterm-256color matches xterm,
  // while xterm2 and myalacritty match nothing here.
  struct Case {
    std::vector<std::string> names;
    bool xterm_like, terminal, prompt;
  } cases[] = {
      {{"XTerm"}, true, false, false},
      {{"xterm-256color"}, true, false, false},
      {{"  URxvt\t"}, true, false, false},
      {{"steam"}, false, false, false},               // "st" needs a separator after it
      {{"st_sub"}, true, false, false},
      {{"xterm2"}, false, false, false},
      {{"org.wezfurlong.wezterm"}, false, true, false},  // ends in "." plus the entry
      {{"Alacritty"}, false, true, false},
      {{"myalacritty"}, false, false, false},
      {{"firefox", "Navigator"}, false, false, false},
      {{"firefox", "kitty"}, false, true, false},     // any name of the list may match
      {{"pinentry-gtk-2", "Pinentry-gtk-2"}, false, false, true},
      {{"org.gnome.gcr-prompter"}, false, false, true},
      {{"pinentry-tty"}, false, false, true},
      {{"KWALLETD5"}, false, false, true},
      {{}, false, false, false},
      {{""}, false, false, false},
  };
  for (const auto& c : cases) {
    // An empty list has no first name to index.
    std::string label = c.names.empty() ? "(none)" : c.names[0];
    EXPECT_EQ(names_match_list(c.names, xterm_like_classes()), c.xterm_like) << label;
    EXPECT_EQ(names_match_list(c.names, terminal_classes()), c.terminal) << label;
    EXPECT_EQ(names_match_list(c.names, password_prompt_classes()), c.prompt) << label;
  }
}

TEST(WindowClasses, LowerCasesFullUnicode) {
  // Full lower-casing turns "İ" into "i" plus a combining dot, so it cannot pass for "i".
  EXPECT_FALSE(names_match_list({"KİTTY"}, terminal_classes()));
  // Upper case alone is no obstacle, so the refusal above comes from the dotted letter.
  EXPECT_TRUE(names_match_list({"KITTY"}, terminal_classes()));
  // A no-break space around the name is white space too.
  EXPECT_TRUE(names_match_list({"\u00a0foot\u3000"}, terminal_classes()));
}

TEST(PasteKeys, ChordPerWindow) {
  EXPECT_EQ(choose_paste_keys({"Alacritty"}), PasteKeys::CtrlShiftV);
  EXPECT_EQ(choose_paste_keys({"xterm-256color"}), PasteKeys::ShiftInsert);
  EXPECT_EQ(choose_paste_keys({"Navigator", "firefox"}), PasteKeys::CtrlV);
  // A window without names gets the same chord as one found in no list.
  EXPECT_EQ(choose_paste_keys({}), PasteKeys::CtrlV);
  EXPECT_EQ(paste_keys_name(PasteKeys::CtrlShiftV), "CtrlShiftV");
}

TEST(ClipboardContent, OfferAndKinds) {
  ClipboardContent all{"t", "<b>h</b>", ClipboardImage{1, 1, "png bytes"}, std::vector<std::string>{"/a"}};
  EXPECT_EQ(clipboard_kinds(all), "text+html+image+files");
  // Copied from the content, or taken over from a content given up, the offer is the same.
  auto expect_offer = [](const ClipboardContent& content, const ClipboardContent& offer) {
    EXPECT_EQ(choose_offer(content), offer);
    // The temporary lets choose_offer take the content over while content itself stays intact.
    EXPECT_EQ(choose_offer(ClipboardContent(content)), offer);
  };
  expect_offer(all, ClipboardContent{{}, {}, {}, std::vector<std::string>{"/a"}});
  // Dropping kinds one by one walks down the order of preference: files, then image, then text
  // together with its HTML.
  all.files.reset();
  expect_offer(all, ClipboardContent{{}, {}, ClipboardImage{1, 1, "png bytes"}, {}});
  all.image.reset();
  expect_offer(all, ClipboardContent{"t", "<b>h</b>", {}, {}});
  all.html.reset();
  expect_offer(all, ClipboardContent{"t", {}, {}, {}});
  EXPECT_TRUE(choose_offer(ClipboardContent{}).empty());
  // A text that is present but empty still counts as a kind.
  EXPECT_EQ(clipboard_kinds(ClipboardContent{"", "<i>x</i>", {}, {}}), "text+html");
}

TEST(ClipboardContent, RgbaByteCountIsChecked) {
  EXPECT_EQ(rgba_byte_count(2, 3), 24u);
  EXPECT_EQ(rgba_byte_count(0, 99), 0u);
  // In the refused cases width times height still fits 64 bits; the factor four overflows. 2^62 *
  // 4 is 2^64, one past the range, while 2^30 * 2^31 * 4 is 2^63 and fits.
  EXPECT_EQ(rgba_byte_count(1ull << 62, 1), std::nullopt);
  EXPECT_EQ(rgba_byte_count(1ull << 30, 1ull << 31), 1ull << 63);
  EXPECT_EQ(rgba_byte_count(1ull << 31, 1ull << 31), std::nullopt);
  EXPECT_EQ(rgba_byte_count(1ull << 32, 1ull << 31), std::nullopt);
}

TEST(UriList, RoundTripsAwkwardPaths) {
  // Left unescaped, a percent sign could be read as the start of an escape, and a hash or question
  // mark as the start of another URI part.
  std::vector<std::string> paths = {"/home/u/My File.txt", "/tmp/100%/#hash?", "/tmp/\xd0\xb4\xd0\xbe\xd0\xba"};
  std::string list = encode_uri_list(paths);
  EXPECT_EQ(list.substr(0, list.find("\r\n")), "file:///home/u/My%20File.txt");
  EXPECT_EQ(decode_uri_list(list), paths);
  EXPECT_EQ(decode_gnome_copied_files(encode_gnome_copied_files(paths)), paths);
}

TEST(UriList, SkipsWhatIsNotALocalFile) {
  // Only the last line survives: the scheme may be in any case, localhost counts as this machine,
  // and a bare newline ends a line as CRLF does.
  EXPECT_EQ(decode_uri_list("# comment\r\nhttps://x.org/a\r\nfile://otherhost/etc/x\r\nFILE://localhost/ok\n"),
            (std::vector<std::string>{"/ok"}));
  // A list without a local file is an error, not an empty list.
  EXPECT_EQ(decode_uri_list("https://x.org/a"), std::unexpected(FileListFail::NoFiles));
  // An escape without two hex digits is kept as written.
  EXPECT_EQ(decode_uri_list("file:///bad%zz%4"), (std::vector<std::string>{"/bad%zz%4"}));
  // The first line of the GNOME form must be the verb, so a list that starts with a URI is
  // refused.
  EXPECT_EQ(decode_gnome_copied_files("file:///a"), std::unexpected(FileListFail::NoFiles));
  EXPECT_EQ(decode_gnome_copied_files("cut\nfile:///a"), (std::vector<std::string>{"/a"}));
  EXPECT_EQ(decode_gnome_copied_files(""), std::unexpected(FileListFail::NoFiles));
}

// A list is taken whole up to its cap, which counts paths only (not comments or other URIs), and not
// at all past it, in either form; decoding stops at its deadline.
TEST(UriList, AListIsTakenWholeUpToItsCapAndDeadline) {
  auto paths = [](std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back("/f/" + std::to_string(i));
    return out;
  };
  // Four lines that give no path. Were they counted, the list at the cap would come out as
  // TooMany. In the GNOME form they can only follow, since the verb comes first.
  const std::string skipped = "# a comment\r\nhttps://x.org/a\r\nfile://otherhost/x\r\n\r\n";
  struct Case {
    const char* name;
    std::size_t paths;
    bool kept;
  } cases[] = {{"at the cap", kMaxFileListPaths, true}, {"one past the cap", kMaxFileListPaths + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto list = paths(c.paths);
    const FileList want = c.kept ? FileList(list) : std::unexpected(FileListFail::TooMany);
    EXPECT_TRUE(decode_uri_list(skipped + encode_uri_list(list) + skipped) == want);
    EXPECT_TRUE(decode_gnome_copied_files(encode_gnome_copied_files(list) + "\n" + skipped) == want);
  }
  const std::string text = encode_uri_list(paths(1000));
  // A deadline already passed gives Late and no partial list.
  EXPECT_EQ(decode_uri_list(text, std::chrono::steady_clock::now() - std::chrono::milliseconds(1)),
            std::unexpected(FileListFail::Late));
  EXPECT_EQ(decode_gnome_copied_files("copy\n" + text, std::chrono::steady_clock::now() - std::chrono::milliseconds(1)),
            std::unexpected(FileListFail::Late));
  EXPECT_EQ(decode_uri_list(text, std::chrono::steady_clock::now() + std::chrono::hours(1)), paths(1000));
}

#include "core/hotkey/input_flags.h"
#include "core/paste/paste_flags.h"

// Compares addresses, because two separate flags could hold equal values and pass a comparison by
// value.
TEST(PasteFlags, AreTheKeyMatchersFlags) {
  // Two separate pairs would let our own synthetic keys drive dictations.
  EXPECT_EQ(&simulating_flag(), &g_simulating_keys);
  EXPECT_EQ(&user_acted_flag(), &g_user_acted);
}
