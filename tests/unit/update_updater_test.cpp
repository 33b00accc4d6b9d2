/*
 * Runs the updater against local HTTPS servers, from asking for a manifest to holding a verified
 * package on disk. Two tests cover check(): which endpoint decides, and which releases are
 * offered. The other two hand download() a ready-made release, so they never depend on a manifest,
 * and look at the stored file, the progress reports and what remains after a failure. One rig with
 * its certificate authority and download directory is shared by the whole suite, so a test has to
 * release its packages before it expects that directory to be empty.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/runtime/fs.h"
#include "core/update/updater.h"
#include "tests/support/update_rig.h"

namespace talvex {
namespace {

using test::TestHttpsServer;
using test::UpdateRig;

// The updater fills in the two placeholders; manifest_path() gives the finished path for this
// machine. The servers answer only on the finished path, so a wrong substitution ends in a 404.
constexpr const char* kPath = "/updates/desktop/{{target}}-{{arch}}.json";

std::string manifest_path() { return "/updates/desktop/linux-" + build_arch() + ".json"; }

class UpdaterTest : public ::testing::Test {
 protected:
  // Runs once for all tests of the class, so the rig is built a single time and deleted after the
  // last test.
  static void SetUpTestSuite() { rig_ = new UpdateRig(); }
  static void TearDownTestSuite() { delete rig_; }
  static UpdateRig* rig_;

  // The cap is set on the configuration before the updater is built; tests that do not care about
  // it get the regular limit.
  Updater make(std::vector<std::string> endpoints, std::uint64_t cap = UpdaterConfig::kMaxPackageBytes) {
    auto c = rig_->config(std::move(endpoints));
    c.max_package_bytes = cap;
    auto u = Updater::make(c, rig_->transport());
    EXPECT_TRUE(u) << u.error().full();
    return std::move(*u);
  }
  // Stands in for what check() would have found. The URL is dereferenced without a test, so
  // callers must pass one that parses.
  PendingUpdate release(const std::string& url, const std::string& signature) {
    PendingUpdate p;
    p.version = "0.1.21";
    p.download_url = *parse_release_url(url);
    p.signature = signature;
    p.timeout = std::chrono::seconds(30);
    return p;
  }
  bool downloads_empty() const { return fs::is_empty(rig_->downloads.path()); }
};
UpdateRig* UpdaterTest::rig_ = nullptr;

// The first endpoint that answers with a valid manifest decides; a failing one hands over to the next.
TEST_F(UpdaterTest, CheckAsksTheEndpointsInOrder) {
  struct Case {
    const char* name;
    int first_status;          // 0: nobody listens
    // Null means a proper manifest, built below from the expected version.
    const char* first_body;
    const char* offered;       // what the second endpoint offers; null: it fails too
    std::optional<std::string> expected;  // the version found; nullopt: up to date
    bool error;
  } cases[] = {
      {"first answers", 200, nullptr, "0.1.22", "0.1.21", false},
      {"first refuses the connection", 0, "", "0.1.22", "0.1.22", false},
      {"first answers 500", 500, "oops", "0.1.22", "0.1.22", false},
      {"first serves broken JSON", 200, "{\"version\":", "0.1.22", "0.1.22", false},
      {"first serves a manifest without a package", 200, "{\"version\":\"0.1.23\"}", "0.1.22", "0.1.22", false},
      {"same version", 200, nullptr, nullptr, std::nullopt, false},
      {"both fail", 500, "", nullptr, std::nullopt, true},
  };
  // The package itself is never fetched here; the manifests need just a signature to carry.
  auto pkg = rig_->package(100);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpsServer first(rig_->ca), second(rig_->ca);
    // Atomic because the server handles requests on its own threads while the test reads the
    // counter.
    std::atomic<int> second_hits{0};
    // A case that expects no update gets a manifest for 0.1.20, which is not newer than the
    // running version. So "same version" serves 0.1.20 and must come back as up to date, without
    // an error.
    std::string first_manifest =
        c.first_body ? c.first_body
                     : rig_->manifest(c.expected ? *c.expected : "0.1.20", first.url("/p.deb"), pkg.signature);
    first.server().Get(manifest_path(), [&](const httplib::Request&, httplib::Response& res) {
      res.status = c.first_status;
      res.set_content(first_manifest, "application/json");
    });
    second.server().Get(manifest_path(), [&](const httplib::Request&, httplib::Response& res) {
      ++second_hits;
      if (!c.offered) {
        res.status = 503;
        return;
      }
      res.set_content(rig_->manifest(c.offered, second.url("/p.deb?x=1"), pkg.signature), "application/json");
    });
    // Status 0 never reaches the handler: the endpoint points to port 1 instead, where the
    // connection is refused.
    std::string first_endpoint = c.first_status == 0 ? std::string("https://127.0.0.1:1") + kPath : first.url(kPath);
    auto updater = make({first_endpoint, second.url(kPath)});
    auto r = updater.check();
    if (c.error) {
      ASSERT_FALSE(r);
      // When all endpoints fail, the error has to name the failure of each, not just the last.
      EXPECT_NE(r.error().full().find("503"), std::string::npos) << r.error().full();
      EXPECT_NE(r.error().full().find("500"), std::string::npos) << r.error().full();
      continue;
    }
    ASSERT_TRUE(r) << r.error().full();
    // The second endpoint is asked once, unless the first sent status 200 with a proper manifest.
    // "Same version" belongs to that group as well: being up to date is an answer, not a reason to
    // move on.
    EXPECT_EQ(second_hits.load(), c.first_status == 200 && !c.first_body ? 0 : 1);
    if (!c.expected) {
      // Success has two layers: the outer result says the check worked, the inner optional whether
      // there is something newer.
      EXPECT_FALSE(*r);
      continue;
    }
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->version, *c.expected);
    EXPECT_EQ((*r)->signature, pkg.signature);
    EXPECT_EQ((*r)->notes, "Fixes");
  }
}

TEST_F(UpdaterTest, CheckOffersOnlyNewerReleasesOverHttps) {
  TestHttpsServer server(rig_->ca);
  // The handler reads this string at each request, so changing it between checks gives one server
  // and one updater a new manifest per case.
  std::string body;
  server.server().Get(manifest_path(), [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/json");
  });
  auto updater = make({server.url(kPath)});
  const std::string https = server.url("/p.deb");
  struct Case {
    std::string version, url;
    // An unreadable version or an address that is not https is an error even though the manifest
    // itself was delivered, while an old or equal version is merely no offer. 0.1.20+build5 counts
    // as equal because build data does not rank.
    int outcome;  // 1 offered, 0 none, -1 error
  } cases[] = {
      {"0.1.21", https, 1}, {"0.2.0-beta.1", https, 1}, {"0.1.20", https, 0}, {"0.1.20+build5", https, 0},
      {"0.1.20-rc.1", https, 0}, {"0.0.99", https, 0}, {"zero", https, -1},
      {"0.1.21", "http://127.0.0.1/p.deb", -1}, {"0.1.21", "p.deb", -1},
  };
  for (const auto& c : cases) {
    body = rig_->manifest(c.version, c.url, "sig");
    auto r = updater.check();
    // Fatal, so that the inner optional is looked at only when the outcome agrees so far: -1 needs
    // an error, 0 and 1 need a result.
    ASSERT_EQ(r.has_value(), c.outcome >= 0) << c.version << " " << c.url;
    if (r) {
      EXPECT_EQ(r->has_value(), c.outcome == 1) << c.version;
    }
  }
  // An endpoint that is not https is never asked.
  auto plain = make({"http://127.0.0.1:9" + std::string(kPath)});
  EXPECT_FALSE(plain.check());
}

TEST_F(UpdaterTest, DownloadStreamsIntoAPrivateFileAndVerifies) {
  // Both signature forms are combined with both ways of sending the body, since a chunked response
  // announces no length.
  for (bool legacy : {false, true}) {
    for (bool announce_length : {true, false}) {
      SCOPED_TRACE(std::string(legacy ? "legacy" : "prehashed") + (announce_length ? ", length" : ", chunked"));
      auto pkg = rig_->package(700'000, 3, legacy);
      TestHttpsServer server(rig_->ca);
      server.server().Get("/pkg.deb", [&](const httplib::Request&, httplib::Response& res) {
        if (announce_length) {
          res.set_content(pkg.bytes, "application/octet-stream");
          return;
        }
        res.set_chunked_content_provider("application/octet-stream", [&](std::size_t offset, httplib::DataSink& sink) {
          // Sends 50,000 bytes per call, so 700,000 bytes take 14 calls. The last one starts at
          // 650,000, reaches the end and signals done; without that the response would not finish.
          const std::size_t n = std::min<std::size_t>(50'000, pkg.bytes.size() - offset);
          sink.write(pkg.bytes.data() + offset, n);
          if (offset + n == pkg.bytes.size()) sink.done();
          return true;
        });
      });
      auto updater = make({server.url(kPath)});
      std::uint64_t done = 0;
      std::size_t calls = 0;
      std::optional<std::uint64_t> length;
      // The callback receives the size of each new piece, not a running total, which is why the
      // pieces are added up and must come to the full size.
      auto package = updater.download(release(server.url("/pkg.deb"), pkg.signature),
                                      [&](std::uint64_t chunk, std::optional<std::uint64_t> l) {
                                        done += chunk;
                                        ++calls;
                                        length = l;
                                      });
      ASSERT_TRUE(package) << package.error().full();
      EXPECT_EQ(done, pkg.bytes.size());
      EXPECT_GT(calls, 1u);
      // The total is passed on when the server announced it and stays empty for a chunked
      // response.
      EXPECT_EQ(length, announce_length ? std::optional<std::uint64_t>(pkg.bytes.size()) : std::nullopt);
      EXPECT_EQ(package->size(), pkg.bytes.size());
      EXPECT_EQ(read_file(package->path()).value_or(""), pkg.bytes);
      struct stat st{};
      // The directory must be closed to other users, since the package waits there between
      // verification and use.
      ASSERT_EQ(::stat(package->dir().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      // Verification can be repeated on the open descriptor after the download. The URL is a
      // filler needed to build the release.
      EXPECT_TRUE(updater.verify(release("https://x/", pkg.signature), package->fd()));
      // Copied before release(), so that the removal can be checked afterwards.
      const auto dir = package->dir();
      package->release();
      EXPECT_FALSE(fs::exists(dir));
    }
  }
}

TEST_F(UpdaterTest, DownloadFailuresLeaveNothingBehind) {
  auto pkg = rig_->package(300'000, 5);
  std::string flipped = pkg.bytes;
  // XOR with 0x40 changes one bit, so the byte is sure to differ while the length stays the same
  // and only the signature can tell.
  flipped[1234] = static_cast<char>(flipped[1234] ^ 0x40);
  auto other = rig_->package(300'000, 6);
  TestHttpsServer server(rig_->ca);
  auto& s = server.server();
  s.Get("/good", [&](const httplib::Request&, httplib::Response& res) { res.set_content(pkg.bytes, "application/x"); });
  s.Get("/flipped", [&](const httplib::Request&, httplib::Response& res) { res.set_content(flipped, "application/x"); });
  // Leads from https to a plain http address, which must be refused at the redirect and not just
  // for the first URL.
  s.Get("/to-http", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "http://127.0.0.1:" + std::to_string(server.port()) + "/good");
  });
  s.Get("/to-good", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", server.url("/good"));
  });
  // No length is announced here, so the cap can only be enforced by counting bytes as they arrive.
  s.Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/x", [&](std::size_t offset, httplib::DataSink& sink) {
      const std::size_t n = std::min<std::size_t>(10'000, pkg.bytes.size() - offset);
      sink.write(pkg.bytes.data() + offset, n);
      if (offset + n == pkg.bytes.size()) sink.done();
      return true;
    });
  });

  struct Case {
    const char* name;
    std::string url;
    std::string signature;
    // 1 << 20 is 1,048,576 bytes, well above the 300,000-byte package; 200,000 lies below it and
    // must stop the download.
    std::uint64_t cap;
    const char* expected;  // a piece of the error text; null: success
  } cases[] = {
      {"a flipped byte", server.url("/flipped"), pkg.signature, 1 << 20, "signature"},
      {"another package's signature", server.url("/good"), other.signature, 1 << 20, "signature"},
      {"no such file", server.url("/missing"), pkg.signature, 1 << 20, "404"},
      {"larger than the cap, announced", server.url("/good"), pkg.signature, 200'000, "larger than 200000 bytes"},
      {"larger than the cap, chunked", server.url("/chunked"), pkg.signature, 200'000, "larger than 200000 bytes"},
      {"redirect to plain http", server.url("/to-http"), pkg.signature, 1 << 20, "\"http\""},
      {"a query that names a signature", server.url("/missing?X-Signature=abc"), pkg.signature, 1 << 20, "404"},
      {"plain http address", "http://127.0.0.1:" + std::to_string(server.port()) + "/good", pkg.signature, 1 << 20,
       "refusing"},
      {"redirect within https", server.url("/to-good"), pkg.signature, 1 << 20, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto updater = make({server.url(kPath)}, c.cap);
    // A null callback is allowed and means that no progress is reported.
    auto r = updater.download(release(c.url, c.signature), nullptr);
    if (!c.expected) {
      ASSERT_TRUE(r) << r.error().full();
      // The successful case has to give up its package here, or the check for an empty directory
      // below would fail.
      r->release();
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().full().find(c.expected), std::string::npos) << r.error().full();
      if (std::string_view(c.expected) != "signature") {
        // Only a real mismatch may speak of a signature, so that a missing file or an oversized
        // package is not reported as a forged one.
        EXPECT_EQ(r.error().full().find("signature"), std::string::npos) << r.error().full();
      }
    }
    // Holds for the signature cases too, where the whole file had already been fetched before it
    // was refused.
    EXPECT_TRUE(downloads_empty());
  }
}

}  // namespace
}  // namespace talvex
