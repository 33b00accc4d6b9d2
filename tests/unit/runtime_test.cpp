#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "core/runtime/channel.h"
#include "core/runtime/error.h"
#include "core/runtime/fs.h"
#include "core/runtime/json.h"
#include "core/runtime/keyed_hash.h"
#include "core/runtime/panic.h"
#include "core/runtime/thread.h"
#include "core/runtime/utf8.h"
#include "tests/support/colliding_names.h"
#include "tests/support/test_util.h"

using namespace talvex;
using namespace std::chrono_literals;

TEST(Error, FullJoinsCausesWithColons) {
  Error e = Error("cannot open x").wrap("settings").wrap("start");
  EXPECT_EQ(e.full(), "start: settings: cannot open x");
  EXPECT_EQ(e.message, "start");
}

TEST(Channel, ClosesForReceiverWhenLastSenderDrops) {
  auto [tx, rx] = make_channel<int>();
  auto tx2 = tx;
  tx.send(1);
  tx.reset();
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty) << "queue drained but a sender remains";
  std::thread t([s = std::move(tx2)]() mutable {
    s.send(2);
    s.reset();
  });
  t.join();
  EXPECT_EQ(rx.recv().value(), 2) << "values sent before the close are still delivered";
  EXPECT_EQ(rx.recv().error(), RecvError::Closed);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Closed);
}

TEST(Channel, SendFailsOnceReceiverIsGone) {
  auto [tx, rx] = make_channel<std::string>();
  EXPECT_TRUE(tx.send("a"));
  rx.close();
  EXPECT_FALSE(tx.send("b"));
}

TEST(Channel, RecvUntilReturnsAtDeadline) {
  auto [tx, rx] = make_channel<int>();
  auto start = std::chrono::steady_clock::now();
  auto r = rx.recv_until(start + 50ms);
  EXPECT_EQ(r.error(), RecvError::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

TEST(Channel, RecvWakesOnSendFromAnotherThread) {
  auto [tx, rx] = make_channel<int>();
  std::thread t([s = tx] { s.send(7); });
  EXPECT_EQ(rx.recv_timeout(20s).value(), 7);
  t.join();
}

TEST(Channel, ReplyClosedWhenReplierLeavesWithoutAnswer) {
  auto [reply_tx, reply_rx] = make_reply<int>();
  auto h = spawn_thread("talvex-test-replier", [r = std::move(reply_tx)]() mutable { r.reset(); });
  EXPECT_EQ(reply_rx.recv_timeout(20s).error(), RecvError::Closed);
  ASSERT_TRUE(h.join());
}

TEST(Thread, ReturnsValueAndKeepsFullName) {
  auto h = spawn_thread("talvex-update-install", [] {
    char kernel[32] = {};
    pthread_getname_np(pthread_self(), kernel, sizeof kernel);
    return current_thread_name() + "|" + kernel;
  });
  auto r = h.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "talvex-update-install|talvex-update-i");
}

TEST(Thread, FailingWorkerReachesHookWithFullNameAndProcessGoesOn) {
  std::mutex mu;
  std::vector<PanicInfo> seen;
  auto old = set_panic_hook([&](const PanicInfo& p) {
    std::lock_guard lock(mu);
    seen.push_back(p);
  });
  auto h1 = spawn_thread("talvex-dictation", []() -> int { panic("boom"); });
  auto h2 = spawn_thread("talvex-cloud-job", [] { throw std::runtime_error("bad thing"); });
  auto r1 = h1.join();
  auto r2 = h2.join();
  set_panic_hook(old);
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().message, "boom");
  EXPECT_EQ(r1.error().thread, "talvex-dictation");
  EXPECT_NE(r1.error().file.find("runtime_test.cpp"), std::string::npos);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message, "bad thing");
  ASSERT_EQ(seen.size(), 2u);
}

TEST(ThreadDeathTest, PanicOnMainThreadExits101AfterHook) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        install_process_guards();
        set_panic_hook([](const PanicInfo& p) { std::fprintf(stderr, "hook saw %s on %s\n", p.message.c_str(), p.thread.c_str()); });
        panic("main failed");
      },
      testing::ExitedWithCode(101), "hook saw main failed on main");
}

TEST(ThreadDeathTest, TerminateExits101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        install_process_guards();
        std::terminate();
      },
      testing::ExitedWithCode(101), "panicked");
}

TEST(ThreadDeathTest, SigpipeIgnored) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        install_process_guards();
        int p[2];
        if (pipe(p) != 0) std::_Exit(2);
        close(p[0]);
        bool failed = write(p[1], "x", 1) < 0 && errno == EPIPE;
        std::_Exit(failed ? 0 : 3);
      },
      testing::ExitedWithCode(0), "");
}

TEST(Utf8, CountsCutsAndRepairs) {
  EXPECT_EQ(utf8_char_count("приве́т"), 7u);
  EXPECT_EQ(utf8_cut_with_ellipsis("абвгд", 3), "абв\u2026");
  EXPECT_EQ(utf8_cut_with_ellipsis("абв", 3), "абв");
  EXPECT_EQ(utf8_lossy("a\xFF" "b\xE2\x82"), "a\uFFFDb\uFFFD");
  EXPECT_TRUE(utf8_valid("日本 🙂"));
  EXPECT_FALSE(utf8_valid("\xC0\xAF"));
  EXPECT_EQ(lower_case("ПрИвЕт GitHub İ"), "привет github i");
  for (char32_t c : {U'\t', U' ', U'\u00A0', U'\u2028', U'\u3000', U'\u0085'}) EXPECT_TRUE(is_white_space(c));
  for (char32_t c : {U'a', U'\u200B', U'_'}) EXPECT_FALSE(is_white_space(c));
}

// UTF-16 as UTF-8 in both byte orders: characters of every UTF-8 length, surrogate pairs, and what
// cannot be decoded (a lone or reversed surrogate, a high one at the very end, an odd last byte).
TEST(Utf8, Utf16BytesConvertInBothByteOrders) {
  struct Case {
    const char* name;
    std::u16string units;
    std::string odd_tail;  // bytes after the units
    std::string utf8;
  } cases[] = {
      {"one to three bytes", u"aéд—￿", "", "aéд—￿"},
      {"surrogate pair", u"x🙂y", "", "x🙂y"},
      {"lone low surrogate", std::u16string{u'a', char16_t(0xdc00), u'b'}, "", "a�b"},
      {"reversed pair", std::u16string{char16_t(0xde42), char16_t(0xd83d)}, "", "��"},
      {"high surrogate at the end", std::u16string{u'a', char16_t(0xd83d)}, "", "a�"},
      {"high surrogate before a letter", std::u16string{char16_t(0xd83d), u'b'}, "", "�b"},
      {"odd last byte", u"ab", "c", "ab"},
      {"nothing", u"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool le : {true, false}) {
      std::string bytes;
      for (char16_t u : c.units) {
        const char lo = static_cast<char>(u & 0xff), hi = static_cast<char>(u >> 8);
        bytes += le ? lo : hi;
        bytes += le ? hi : lo;
      }
      bytes += c.odd_tail;
      auto utf8 = utf16_to_utf8(bytes, le);
      ASSERT_TRUE(utf8);
      EXPECT_EQ(*utf8, c.utf8) << (le ? "little-endian" : "big-endian");
    }
  }
  // Past its deadline a conversion gives nothing; one that began in time is not cut short.
  std::string big;
  for (int i = 0; i < (3 << 20) / 2; ++i) big += {'a', '\0'};
  EXPECT_EQ(utf16_to_utf8(big, true, std::chrono::steady_clock::now() - 1ms), std::nullopt);
  auto converted = utf16_to_utf8(big, true, std::chrono::steady_clock::now() + 1h);
  ASSERT_TRUE(converted);
  EXPECT_EQ(*converted, std::string(big.size() / 2, 'a'));
  EXPECT_EQ(converted->capacity(), converted->size()) << "room beyond the text";
}

struct JsonCase {
  const char* name;
  std::string text;
  bool ok;
};

TEST(Json, StrictReaderTable) {
  const JsonCase cases[] = {
      {"plain object", R"({"a":1,"b":[true,null]})", true},
      {"byte-order mark", "\xEF\xBB\xBF{}", false},
      {"duplicate member", R"({"a":1,"a":2})", false},
      {"duplicate in nested object", R"({"x":{"k":1,"k":1}})", false},
      {"empty name given twice", R"({"":1,"":2})", false},
      {"same key in sibling objects", R"([{"k":1},{"k":2}])", true},
      {"trailing text", R"({"a":1} x)", false},
      {"second document", R"({} {})", false},
      {"trailing white space", "{}\n  ", true},
      {"comment", "{} // c", false},
      {"invalid utf-8 in string", "\"\xFF\"", false},
      {"overlong utf-8", "\"\xC0\xAF\"", false},
      {"lone high surrogate", R"("\ud800")", false},
      {"lone low surrogate", R"("\udc00x")", false},
      {"surrogate pair", R"("\ud83d\ude42")", true},
      {"escaped NUL", R"("a\u0000b")", true},
      {"empty", "", false},
      // A NUL byte is no end of input: what follows it is trailing text, and inside a string it is
      // an unescaped control character.
      {"NUL after number", std::string("123\0xyz", 7), false},
      {"NUL between documents", std::string("{\"a\":1}\0{\"b\":2}", 15), false},
      {"NUL before brackets", std::string("[1]\0]]]", 7), false},
      {"NUL alone after value", std::string("[1]\0", 4), false},
      {"NUL inside string", std::string("\"a\0b\"", 5), false},
      {"NUL first", std::string("\0{}", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_json_strict(c.text).has_value(), c.ok) << c.name;
}

std::string nested(const std::string& open, const std::string& close, int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += open;
  s += "0";
  for (int i = 0; i < levels; ++i) s += close;
  return s;
}

TEST(Json, NestingDepthIsLimited) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"arrays at the limit", nested("[", "]", kJsonMaxDepth), true},
      {"objects at the limit", nested("{\"k\":", "}", kJsonMaxDepth), true},
      {"arrays one past", nested("[", "]", kJsonMaxDepth + 1), false},
      {"objects one past", nested("{\"k\":", "}", kJsonMaxDepth + 1), false},
      {"mixed one past", nested("[{\"k\":", "}]", kJsonMaxDepth / 2 + 1), false},
      // Refused before anything is built or walked: neither a complete nor an unclosed document of a
      // million levels may exhaust the stack.
      {"a million closed", nested("[", "]", 1'000'000), false},
      {"a million unclosed", std::string(1'000'000, '['), false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json_strict(c.text);
    ASSERT_EQ(parsed.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_NE(parsed.error().full().find("nested deeper than"), std::string::npos) << c.name;
    }
  }
  // A document at the limit survives what its readers do with it.
  auto deepest = parse_json_strict(nested("[", "]", kJsonMaxDepth)).value();
  Json copy = deepest;
  EXPECT_EQ(parse_json_strict(dump_json(copy)).value(), deepest);
}

// The readers that take events instead of a value get the same limits: nothing at all of a text with
// a NUL byte or a byte-order mark, and no level past the limit.
TEST(Json, EventReadersHearNothingPastTheLimits) {
  struct Counter : nlohmann::json_sax<Json> {
    int events = 0, opened = 0;
    bool count() {
      ++events;
      return true;
    }
    bool null() override { return count(); }
    bool boolean(bool) override { return count(); }
    bool number_integer(number_integer_t) override { return count(); }
    bool number_unsigned(number_unsigned_t) override { return count(); }
    bool number_float(number_float_t, const string_t&) override { return count(); }
    bool string(string_t&) override { return count(); }
    bool binary(binary_t&) override { return count(); }
    bool start_object(std::size_t) override { return ++opened, count(); }
    bool key(string_t&) override { return count(); }
    bool end_object() override { return count(); }
    bool start_array(std::size_t) override { return ++opened, count(); }
    bool end_array() override { return count(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
  };
  struct Case {
    const char* name;
    std::string text;
    JsonFault::Kind kind;
    std::size_t offset;
    int opened;
  };
  const Case cases[] = {
      {"NUL after a document", std::string("[1]\0]]]", 7), JsonFault::Kind::nul_byte, 3, 0},
      {"byte-order mark", "\xEF\xBB\xBF[]", JsonFault::Kind::byte_order_mark, 0, 0},
      {"deep arrays", nested("[", "]", 100'000), JsonFault::Kind::too_deep, kJsonMaxDepth, kJsonMaxDepth},
      // Brackets inside texts, escaped quotes among them, do not count towards the fault's offset.
      {"deep under quoted brackets", "[\"[{\\\"\"," + nested("[", "]", kJsonMaxDepth), JsonFault::Kind::too_deep,
       8 + kJsonMaxDepth - 1, kJsonMaxDepth},
      {"trailing text", "[] x", JsonFault::Kind::syntax, 3, 1},
  };
  for (const auto& c : cases) {
    Counter counter;
    auto fault = read_json_events(c.text, counter);
    ASSERT_TRUE(fault) << c.name;
    EXPECT_EQ(fault->kind, c.kind) << c.name;
    EXPECT_EQ(fault->offset, c.offset) << c.name;
    EXPECT_EQ(counter.opened, c.opened) << c.name;
    if (c.opened == 0) {
      EXPECT_EQ(counter.events, 0) << c.name;
    }
  }
  // A handler's own refusal stops the read there.
  struct NoStrings : Counter {
    bool string(string_t&) override { return false; }
  } no_strings;
  auto refused = read_json_events(R"([1,"a",2])", no_strings);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, JsonFault::Kind::refused);
  EXPECT_EQ(no_strings.events, 2);
}

TEST(Json, KeepsIntegersAndFloatsApartAndOrder) {
  auto j = parse_json_strict(R"({"z":1,"a":1.0,"m":-3,"big":18446744073709551615,"e":1e2})").value();
  EXPECT_EQ(json_int(j["z"]), 1);
  EXPECT_EQ(json_int(j["a"]), std::nullopt);
  EXPECT_EQ(json_number(j["a"]), 1.0);
  EXPECT_EQ(json_uint(j["m"]), std::nullopt);
  EXPECT_EQ(json_int(j["m"]), -3);
  EXPECT_EQ(json_int(j["big"]), std::nullopt);
  EXPECT_EQ(json_uint(j["big"]), 18446744073709551615ull);
  EXPECT_EQ(json_int(j["e"]), std::nullopt);
  EXPECT_EQ(dump_json(j), R"({"z":1,"a":1.0,"m":-3,"big":18446744073709551615,"e":100.0})");
  EXPECT_EQ(json_member(j, "nope"), nullptr);
}

// Objects far past the size where member names get an index, of ordinary names and of names made to
// share one slot under the standard library's fixed-seed hash: every member kept in order, a repeat
// found wherever it stands, and repeats of one name kept as a single marked copy.
TEST(Json, ObjectsOfManyMembersOrRepeats) {
  constexpr std::size_t kMembers = 100'000;
  std::vector<std::string> ordinary;
  for (std::size_t i = 0; i < kMembers; ++i) ordinary.push_back("k" + std::to_string(i));
  const std::vector<std::string> colliding = test::names_colliding_in_std_hash(kMembers);
  ASSERT_EQ(colliding.size(), kMembers) << "std::hash is not the hash these names are made for";
  struct NameSet {
    const char* what;
    const std::vector<std::string>& names;
  };
  for (const NameSet& set : {NameSet{"ordinary names", ordinary}, NameSet{"colliding names", colliding}}) {
    SCOPED_TRACE(set.what);
    std::string distinct = "{";
    for (std::size_t i = 0; i < kMembers; ++i)
      distinct += (i ? "," : "") + dump_json(Json(set.names[i])) + ":" + std::to_string(i);
    auto j = parse_json_strict(distinct + "}").value();
    ASSERT_EQ(j.size(), kMembers);
    std::size_t at = 0;
    for (const auto& [name, value] : j.items()) {
      ASSERT_EQ(name, set.names[at]) << at;
      ASSERT_EQ(json_uint(value), at);
      ++at;
    }
    EXPECT_EQ(json_int(*json_member(j, set.names[77777])), 77777);

    // The first name, the two around where the index takes over, one in the middle and the last.
    for (std::size_t repeat : {0, 16, 17, 54321, 99999}) {
      const std::string& name = set.names[repeat];
      auto repeated = parse_json_strict(distinct + "," + dump_json(Json(name)) + ":0}");
      ASSERT_FALSE(repeated) << repeat;
      EXPECT_EQ(repeated.error().full(), "invalid json: duplicate member \"" + name + "\"") << repeat;
    }
  }

  // One name a hundred thousand times beside others, and a repeat whose value is itself deep and full
  // of repeats: the first copy, one marked copy of the second, and nothing of the rest.
  std::string repeats = R"({"a":"first","b":[{"c":1,"c":2,"c":3}],"a":"second")";
  for (std::size_t i = 0; i < kMembers; ++i) repeats += R"(,"a":{"x":[{"a":1,"a":2}],"x":0})";
  repeats += R"(,"b":[],"b":{"d":{"d":1,"d":2}},"z":true})";
  auto marked = read_json_document(repeats, JsonRepeats::mark);
  ASSERT_TRUE(marked);
  const std::string mark(1, kDuplicateMark);
  Json expected = Json::object();
  expected["a"] = "first";
  expected["b"] = Json::array({Json::object({{"c", 1}, {mark + "c", 2}})});
  expected[mark + "a"] = "second";
  expected[mark + "b"] = Json::array();
  expected["z"] = true;
  EXPECT_EQ(*marked, expected);
}

// Names made to collide under the fixed-seed std::hash are as spread out as any others under the
// keyed hash: hardly two of them share even the low 32 bits that choose a slot and tag a member.
TEST(KeyedHash, NamesMadeToCollideUnderAFixedSeedSpreadOut) {
  const std::vector<std::string> names = test::names_colliding_in_std_hash(20'000);
  ASSERT_EQ(names.size(), 20'000u) << "std::hash is not the hash these names are made for";
  std::set<std::uint32_t> low_bits;
  for (const std::string& name : names) low_bits.insert(static_cast<std::uint32_t>(keyed_hash(name)));
  // 20,000 random 32-bit values share one about 0.05 times on average; more than five is not chance.
  EXPECT_GE(low_bits.size(), names.size() - 5);
  EXPECT_EQ(keyed_hash(names[0]), keyed_hash(std::string(names[0])));
}

// The key is chosen per process: the same name hashes to one value in one run and another in the next.
TEST(KeyedHash, EachProcessHasAKeyOfItsOwn) {
  const std::string child = (test::binary_dir() / "tests" / "keyed_hash_child").string();
  std::set<std::string> seen;
  for (int run = 0; run < 3; ++run) {
    auto r = test::run_process({child, "refresh_token"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(r.out.size(), 17u) << r.out;  // 16 hex digits and a line feed
    seen.insert(r.out);
  }
  EXPECT_EQ(seen.size(), 3u);
}

TEST(Json, WriterReplacesInvalidUtf8) {
  Json j = {{"t", std::string("a\xFFz")}};
  EXPECT_EQ(dump_json(j), "{\"t\":\"a\uFFFDz\"}");
}

TEST(Files, AtomicReplaceWritesWithFinalModeAndLeavesNoTemporary) {
  test::TempDir dir;
  auto target = dir / "settings.json";
  ASSERT_TRUE(atomic_replace(target, "old", 0644));
  ::umask(022);
  ASSERT_TRUE(atomic_replace(target, "new", 0600));
  EXPECT_EQ(read_file(target).value(), "new");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir / "settings.json.tmp"));
}

TEST(Files, AtomicReplaceRefusesLinkedTemporary) {
  test::TempDir dir;
  auto victim = dir / "victim";
  ASSERT_TRUE(atomic_replace(victim, "keep", 0644));
  fs::create_symlink(victim, dir / "a.json.tmp");
  EXPECT_FALSE(atomic_replace(dir / "a.json", "x", 0600));
  EXPECT_EQ(read_file(victim).value(), "keep");
}

TEST(Files, AtomicReplaceFailureKeepsOldFile) {
  test::TempDir dir;
  auto target = dir / "r.json";
  ASSERT_TRUE(atomic_replace(target, "old", 0600));
  auto r = atomic_replace(target, "new", 0600, dir / "missing-folder" / "r.tmp");
  ASSERT_FALSE(r);
  EXPECT_EQ(read_file(target).value(), "old");
}

// A flush that fails, as it does on NFS or over a quota: here because the temporary name is a FIFO,
// which cannot be flushed. Every failed save gives its descriptor back, the old file stays and the
// temporary name is gone.
TEST(Files, AtomicReplaceWhoseFlushFailsClosesItsFile) {
  test::TempDir dir;
  auto target = dir / "r.json";
  ASSERT_TRUE(atomic_replace(target, "old", 0600));
  auto open_descriptors = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(::mkfifo((dir / "r.json.tmp").c_str(), 0600), 0);
    // A reader, so that opening the FIFO for writing does not wait.
    const int reader = ::open((dir / "r.json.tmp").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const auto before = open_descriptors();
    auto r = atomic_replace(target, "new", 0600);
    EXPECT_EQ(open_descriptors(), before) << "round " << round;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "cannot write " + (dir / "r.json.tmp").string() + ": " + std::strerror(EINVAL));
    ::close(reader);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "r.json.tmp")));
    EXPECT_EQ(read_file(target).value(), "old");
  }
}

TEST(Files, XdgFoldersFollowTheRules) {
  test::ScopedEnv home("HOME", "/home/u");
  {
    test::ScopedEnv cfg("XDG_CONFIG_HOME", "/x/cfg");
    test::ScopedEnv data("XDG_DATA_HOME", "relative/data");
    EXPECT_EQ(user_config_dir(), "/x/cfg");
    EXPECT_EQ(user_data_dir(), "/home/u/.local/share");
  }
  test::ScopedEnv cfg("XDG_CONFIG_HOME", "");
  EXPECT_EQ(user_config_dir(), "/home/u/.config");
  test::ScopedEnv tmp("TMPDIR", nullptr);
  EXPECT_EQ(temp_dir(), "/tmp");
}
