#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <regex>

#include "app/x11/x11_selection.h"
#include "core/paste/holder_document.h"
#include "core/runtime/fs.h"
#include "core/runtime/utf8.h"
#include "tests/support/background_process.h"
#include "tests/support/png_fixtures.h"
#include "tests/support/selection_requestor.h"
#include "tests/support/test_util.h"

extern char** environ;

using namespace talvex;
using namespace std::chrono_literals;
using test::BackgroundProcess;
using test::TempDir;
using test::run_process;
using test::wait_until;

namespace {

std::vector<std::string> holder_argv() { return {test::talvex_exe().string(), "--hold-clipboard"}; }

bool says_held(BackgroundProcess& p) { return wait_until([&] { return p.output() == "held\n"; }); }

std::string xclip_out(const char* target) {
  return run_process({"xclip", "-o", "-selection", "clipboard", "-t", target}).out;
}

}  // namespace

TEST(ClipboardHolder, HoldsTextUntilAnotherClientCopies) {
  BackgroundProcess holder(holder_argv(),
                           "{\"files\":null,\"h\":0,\"html\":null,\"image\":false,\"len\":0,\"text\":\"held text\",\"w\":0}\n");
  ASSERT_TRUE(says_held(holder));
  EXPECT_EQ(xclip_out("UTF8_STRING"), "held text");
  EXPECT_EQ(run_process({"xsel", "--clipboard", "--output"}).out, "held text");
  EXPECT_TRUE(holder.running());

  BackgroundProcess other({"xclip", "-i", "-selection", "clipboard", "-quiet"}, "theirs");
  EXPECT_EQ(holder.wait_exit(20s), 0);
}

// An older copy of the program hands its image over as RGBA pixels (across an update's restart): the
// holder offers a PNG of exactly those pixels, as another program reads it: every alpha, odd sizes,
// and a picture large enough to go out in INCR chunks.
TEST(ClipboardHolder, OffersAPngOfPixelsHandedInTheOlderForm) {
  auto noise = [](std::uint32_t w, std::uint32_t h) {
    RgbaPixels img{w, h, {}};
    std::uint32_t x = 12345;
    for (std::uint64_t i = 0; i < std::uint64_t{w} * h * 4; ++i) {
      x = x * 1103515245u + 12345u;
      img.bytes.push_back(static_cast<std::uint8_t>(x >> 23));
    }
    return img;
  };
  struct Case {
    const char* name;
    RgbaPixels pixels;
  } cases[] = {
      {"one transparent pixel", RgbaPixels{1, 1, {0x12, 0x34, 0x56, 0x00}}},
      {"2x3 of every kind of alpha",
       RgbaPixels{2, 3, {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 1, 10, 20, 30, 0, 200, 100, 50, 254, 1, 2, 3, 4}}},
      {"700x400 noise", noise(700, 400)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The text is not offered beside an image.
    const std::string input = "{\"files\":null,\"h\":" + std::to_string(c.pixels.height) +
                              ",\"html\":null,\"image\":true,\"len\":" + std::to_string(c.pixels.bytes.size()) +
                              ",\"text\":\"caption\",\"w\":" + std::to_string(c.pixels.width) + "}\n" +
                              std::string(c.pixels.bytes.begin(), c.pixels.bytes.end());
    BackgroundProcess holder(holder_argv(), input);
    ASSERT_TRUE(says_held(holder));
    const std::string png = xclip_out("image/png");
    EXPECT_EQ(run_process({"identify", "-format", "%wx%h", "png:-"}, png).out,
              std::to_string(c.pixels.width) + "x" + std::to_string(c.pixels.height));
    const std::string rgba = test::rgba_by_imagemagick(png);
    EXPECT_EQ(rgba.size(), c.pixels.bytes.size());
    EXPECT_TRUE(rgba == std::string(c.pixels.bytes.begin(), c.pixels.bytes.end()));
    EXPECT_EQ(xclip_out("TARGETS").find("UTF8_STRING"), std::string::npos);
  }
}

TEST(ClipboardHolder, SizesThatDoNotAddUpGiveNoImage) {
  for (std::string doc : {std::string("{\"image\":true,\"w\":4611686018427387904,\"h\":8,\"len\":0,\"text\":\"t\"}\n"),
                          std::string("{\"image\":true,\"w\":2,\"h\":3,\"len\":4,\"text\":\"t\"}\nabcd")}) {
    BackgroundProcess holder(holder_argv(), doc);
    ASSERT_TRUE(says_held(holder)) << doc;
    auto targets = xclip_out("TARGETS");
    EXPECT_EQ(targets.find("image/png"), std::string::npos) << targets;
    EXPECT_EQ(xclip_out("UTF8_STRING"), "t");
  }
}

// What the holder was handed as served it offers as it is, under its type alone.
TEST(ClipboardHolder, OffersAnImageAsServedUnderItsType) {
  const std::string jpeg = test::convert_png({"-size", "300x200", "plasma:fractal", "JPEG:-"});
  ASSERT_FALSE(jpeg.empty());
  ClipboardContent c{"caption", {}, ClipboardImage{0, 0, jpeg, "image/jpeg"}, {}};
  BackgroundProcess holder(holder_argv(), holder_input(c));
  ASSERT_TRUE(says_held(holder));
  EXPECT_TRUE(xclip_out("image/jpeg") == jpeg);
  const std::string targets = xclip_out("TARGETS");
  EXPECT_EQ(targets.find("image/png"), std::string::npos) << targets;
  EXPECT_EQ(targets.find("UTF8_STRING"), std::string::npos) << targets;
}

TEST(ClipboardHolder, FileListWinsOverText) {
  ClipboardContent c;
  c.files = std::vector<std::string>{"/tmp/report.pdf"};
  c.text = "report.pdf";
  BackgroundProcess holder(holder_argv(), holder_input(c));
  ASSERT_TRUE(says_held(holder));
  EXPECT_EQ(xclip_out("text/uri-list"), "file:///tmp/report.pdf\r\n");
}

// The holder answers "held" only once it owns the clipboard with its offer; otherwise it says why and
// ends: nothing to offer, or no display to offer it on.
TEST(ClipboardHolder, SaysWhyItHoldsNothing) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> env;
    std::string answer;
  } cases[] = {
      {"an empty document", "{}\n", {}, "not held: nothing to hold\n"},
      {"a document that is no object", "[\"text\"]\n", {}, "not held: nothing to hold\n"},
      {"an empty counted document", holder_input(ClipboardContent{}), {}, "not held: nothing to hold\n"},
      {"no display", holder_input(ClipboardContent{"t", {}, {}, {}}), {"DISPLAY=:65000"},
       "not held: cannot open the X display\n"},
  };
  for (const auto& c : cases) {
    BackgroundProcess holder(holder_argv(), c.input, c.env);
    EXPECT_EQ(holder.wait_exit(20s), 1) << c.name;
    EXPECT_EQ(holder.output(), c.answer) << c.name;
  }
}

// The holder claims the clipboard as of the moment it is given, the moment our offer took it: a copy
// made after that moment wins, however late the holder comes, and with none it holds.
TEST(ClipboardHolder, ClaimsAsOfTheMomentItIsGiven) {
  auto ours = X11Clipboard::open();
  ASSERT_TRUE(ours);
  for (bool copied_since : {true, false}) {
    SCOPED_TRACE(copied_since ? "copied since" : "nothing copied since");
    auto offered = std::make_shared<const ClipboardContent>(ClipboardContent{"ours, handed over", {}, {}, {}});
    ASSERT_TRUE((*ours)->set(offered, Selection::Clipboard, false));
    const OfferOwnership owned = (*ours)->owns_clipboard_with(*offered);
    ASSERT_TRUE(owned);
    std::unique_ptr<BackgroundProcess> later;
    if (copied_since) {
      later = std::make_unique<BackgroundProcess>(std::vector<std::string>{"xclip", "-i", "-selection", "clipboard",
                                                                            "-quiet"},
                                                  "the later copy");
      ASSERT_TRUE(wait_until([] { return xclip_out("UTF8_STRING") == "the later copy"; }));
    }
    BackgroundProcess holder(holder_argv(), holder_input(*offered, owned.since));
    if (copied_since) {
      EXPECT_EQ(holder.wait_exit(20s), 1);
      EXPECT_EQ(holder.output(), "not held: the clipboard changed since it was handed over\n");
      EXPECT_EQ(xclip_out("UTF8_STRING"), "the later copy");
      EXPECT_TRUE(later->running()) << "the later copy lost the clipboard";
    } else {
      ASSERT_TRUE(says_held(holder));
      EXPECT_EQ(xclip_out("UTF8_STRING"), "ours, handed over");
    }
  }
}

TEST(ClipboardHolder, BrokenInputEndsWithoutHolding) {
  for (std::string doc : {std::string("{\"text\":\"no line feed\"}"), std::string("{not json\n"),
                          std::string("{\"image\":true,\"w\":1,\"h\":1,\"len\":4,\"text\":\"t\"}\nab")}) {
    BackgroundProcess holder(holder_argv(), doc);
    EXPECT_NE(holder.wait_exit(20s), 0) << doc;
    EXPECT_EQ(holder.output(), "") << doc;
  }
}

// The holder serves through the program's own clipboard object: a MULTIPLE naming STRING and
// UTF8_STRING over the large non-ASCII text it holds gets the Latin-1 form and the text, each in INCR
// chunks.
TEST(ClipboardHolder, AnswersAMultipleOverALargeText) {
  ClipboardContent c;
  c.text.emplace();
  for (int i = 0; c.text->size() < (1u << 20); ++i)
    *c.text += "\xd1\x81\xd1\x82\xd1\x80\xd0\xbe\xd0\xba\xd0\xb0 " + std::to_string(i) + " caf\xc3\xa9\n";
  std::string latin1;
  for (char32_t ch : utf8_decode(*c.text)) latin1 += ch <= 0xff ? static_cast<char>(ch) : '?';
  BackgroundProcess holder(holder_argv(), holder_input(c));
  ASSERT_TRUE(says_held(holder));

  test::SelectionRequestor r;
  ASSERT_TRUE(r.ok());
  const xcb_atom_t as_string = r.atom("TALVEX_TEST_STRING"), as_utf8 = r.atom("TALVEX_TEST_UTF8"),
                   list = r.atom("TALVEX_TEST_PAIRS");
  const std::vector<xcb_atom_t> pairs = {XCB_ATOM_STRING, as_string, r.atom("UTF8_STRING"), as_utf8};
  r.ask_multiple(pairs, list);
  ASSERT_EQ(r.answer(std::chrono::steady_clock::now() + 60s), list);
  EXPECT_EQ(r.take(list).data, std::string(reinterpret_cast<const char*>(pairs.data()), pairs.size() * 4));
  auto fetched = r.fetch({as_string, as_utf8}, std::chrono::steady_clock::now() + 60s);
  const auto& s = fetched[as_string];
  EXPECT_TRUE(s.complete && s.type == XCB_ATOM_STRING && s.incr_hint == latin1.size() && s.data == latin1);
  const auto& u = fetched[as_utf8];
  EXPECT_TRUE(u.complete && u.incr_hint == c.text->size() && u.data == *c.text);
}

// The program's exit may come before its holder answers "held": the answer then finds no reader, and
// the holder, whose input was complete, keeps holding. Its answer is held up in a full pipe until the
// test closes the pipe's read end, as the program's end does.
TEST(ClipboardHolder, KeepsHoldingWhenNoOneReadsItsAnswer) {
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ::fcntl(out[1], F_SETFL, O_NONBLOCK);
  const std::string block(4096, 'x');
  while (::write(out[1], block.data(), block.size()) > 0) {
  }
  while (::write(out[1], "x", 1) > 0) {
  }
  ::fcntl(out[1], F_SETFL, 0);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &pipe_signal);  // as a program started from a desktop has it
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  auto argv_strings = holder_argv();
  std::vector<char*> argv;
  for (auto& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  const std::string input = holder_input(ClipboardContent{"kept after the program", {}, {}, {}});
  ASSERT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(in[1]);

  // The main thread's system call: "1 0x1 ..." while it waits to write to standard output.
  auto writing_answer = [&] {
    std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/syscall");
    std::string line;
    std::getline(f, line);
    return line.starts_with("1 0x1 ");
  };
  ASSERT_TRUE(wait_until(writing_answer));
  ::close(out[0]);
  ASSERT_TRUE(wait_until([&] { return !writing_answer(); }));
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the holder ended with status " << status;
  EXPECT_EQ(xclip_out("UTF8_STRING"), "kept after the program");
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(ClipboardHolder, ClosesInheritedDescriptors) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);  // inheritable on purpose
  BackgroundProcess holder(holder_argv(), "{\"text\":\"x\"}\n");
  ::close(p[1]);
  ::fcntl(p[0], F_SETFL, O_NONBLOCK);
  ASSERT_TRUE(says_held(holder));
  // End of file only once no process holds the write end any more.
  char b;
  EXPECT_TRUE(wait_until([&] { return ::read(p[0], &b, 1) == 0; }));
  ::close(p[0]);
}

// A package update renames the new program over the running one before the restart's hand-off; a
// removal leaves nothing in its place. The clipboard still reaches a holder: the one the update's
// restart names, else the program's new file, else the running image itself.
TEST(ClipboardHolder, HandOffAfterTheProgramFileWasReplacedOrRemoved) {
  namespace fs = std::filesystem;
  const fs::path helper = test::binary_dir() / "tests" / "clipboard_handoff";
  enum class Change { Replace, Remove };
  struct Case {
    const char* name;
    Change change;
    bool restart_program;  // the update's restart names the installed program
  } cases[] = {
      {"replaced by rename", Change::Replace, false},
      {"replaced by rename, before an update's restart", Change::Replace, true},
      {"removed", Change::Remove, false},
      {"removed, before an update's restart", Change::Remove, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir, installed;
    const fs::path program = dir / "talvex", restart_into = installed / "talvex";
    fs::copy_file(helper, program);
    fs::copy_file(helper, restart_into);
    const std::string text = std::string("kept: ") + c.name;
    std::vector<std::string> argv{program.string(), text};
    if (c.restart_program) argv.push_back(restart_into.string());
    BackgroundProcess app(argv);
    ASSERT_TRUE(wait_until([&] { return app.output() == "ready\n"; })) << app.output();

    if (c.change == Change::Replace) {
      fs::copy_file(helper, dir / "talvex.new");
      fs::rename(dir / "talvex.new", program);
    } else {
      fs::remove(program);
    }
    const fs::path own_link = "/proc/" + std::to_string(app.pid()) + "/exe";
    ASSERT_EQ(fs::read_symlink(own_link).string(), program.string() + " (deleted)");
    ASSERT_EQ(::kill(app.pid(), SIGUSR1), 0);
    ASSERT_EQ(app.wait_exit(60s), 0) << app.output();

    std::smatch m;
    const std::string out = app.output();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("talvex: clipboard handed to the helper \\(pid ([0-9]+)\\)\n")))
        << out;
    const pid_t holder = std::stoi(m[1]);
    const fs::path expected = c.restart_program        ? restart_into
                              : c.change == Change::Replace ? program
                                                            : fs::path(program.string() + " (deleted)");
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(holder) + "/exe"), expected);
    // The program has ended: only the holder can answer now.
    EXPECT_EQ(xclip_out("UTF8_STRING"), text);
    ::kill(holder, SIGKILL);
  }
}
