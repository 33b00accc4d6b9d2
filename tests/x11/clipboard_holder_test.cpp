#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "app/x11/x11_selection.h"
#include "core/paste/holder_document.h"
#include "tests/support/background_process.h"
#include "tests/support/test_util.h"

using namespace talvex;
using namespace std::chrono_literals;
using test::BackgroundProcess;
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

TEST(ClipboardHolder, ImageComesOutWithItsSize) {
  ClipboardContent c;
  c.image = ClipboardImage{2, 3, std::vector<std::uint8_t>(24, 0x80)};
  c.text = "caption";  // not offered beside an image
  BackgroundProcess holder(holder_argv(), holder_input(c));
  ASSERT_TRUE(says_held(holder));
  std::string png = xclip_out("image/png");
  EXPECT_EQ(run_process({"identify", "-format", "%wx%h", "png:-"}, png).out, "2x3");
  EXPECT_EQ(xclip_out("TARGETS").find("UTF8_STRING"), std::string::npos);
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

TEST(ClipboardHolder, FileListWinsOverText) {
  ClipboardContent c;
  c.files = std::vector<std::string>{"/tmp/report.pdf"};
  c.text = "report.pdf";
  BackgroundProcess holder(holder_argv(), holder_input(c));
  ASSERT_TRUE(says_held(holder));
  EXPECT_EQ(xclip_out("text/uri-list"), "file:///tmp/report.pdf\r\n");
}

TEST(ClipboardHolder, BrokenInputEndsWithoutHolding) {
  for (std::string doc : {std::string("{\"text\":\"no line feed\"}"), std::string("{not json\n"),
                          std::string("{\"image\":true,\"w\":1,\"h\":1,\"len\":4,\"text\":\"t\"}\nab")}) {
    BackgroundProcess holder(holder_argv(), doc);
    EXPECT_NE(holder.wait_exit(20s), 0) << doc;
    EXPECT_EQ(holder.output(), "") << doc;
  }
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
