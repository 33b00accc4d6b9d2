#include <sys/stat.h>

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include "core/runtime/fs.h"
#include "shell/autostart.h"
#include "tests/support/test_util.h"

namespace talvex::test {
namespace {

// The entry's command line as the desktop reads it back.
std::vector<std::string> desktop_argv(const std::filesystem::path& entry) {
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  if (!info) return {};
  std::vector<std::string> out;
  gchar** argv = nullptr;
  if (g_shell_parse_argv(g_app_info_get_commandline(G_APP_INFO(info)), nullptr, &argv, nullptr)) {
    for (gchar** a = argv; *a; ++a) out.emplace_back(*a);
    g_strfreev(argv);
  }
  g_object_unref(info);
  return out;
}

// The entry's TryExec program when the desktop accepts the entry; none when it skips it.
std::optional<std::string> desktop_try_exec(const std::filesystem::path& entry) {
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  if (!info) return std::nullopt;
  gchar* value = g_desktop_app_info_get_string(info, "TryExec");
  std::optional<std::string> out = value ? std::optional<std::string>(value) : std::string();
  g_free(value);
  g_object_unref(info);
  return out;
}

TEST(Autostart, EntryWrittenAndRemoved) {
  TempDir dir;
  ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").c_str());
  // A program path with characters the entry format must quote ("%" is covered by ExecQuoting: the
  // desktop library's own check does not undo its doubling in the program path).
  auto exe = dir / "Lumen Quokkas $HOME \"x\" `y`" / "talvex";
  std::filesystem::create_directories(exe.parent_path());
  ASSERT_TRUE(atomic_replace(exe, "#!/bin/sh\n", 0755));

  Autostart autostart("Lumen Quokkas", "lumen-quokkas", exe.string());
  EXPECT_EQ(autostart.entry_path(), dir / "config" / "autostart" / "lumen-quokkas.desktop");
  EXPECT_FALSE(autostart.is_enabled());
  ASSERT_TRUE(autostart.disable());  // nothing to remove is fine

  ASSERT_TRUE(autostart.enable());
  EXPECT_TRUE(autostart.is_enabled());
  auto text = read_file(autostart.entry_path());
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("[Desktop Entry]\nType=Application\n")) << *text;
  EXPECT_NE(text->find("\nName=Lumen Quokkas\n"), std::string::npos);
  EXPECT_EQ(desktop_argv(autostart.entry_path()), (std::vector<std::string>{exe.string(), "--autostart"})) << *text;
  EXPECT_EQ(desktop_try_exec(autostart.entry_path()), exe.string()) << *text;
  {
    // A removed program (an uninstalled package) makes the desktop skip the entry left behind.
    std::filesystem::rename(exe, exe.parent_path() / "kept");
    EXPECT_EQ(desktop_try_exec(autostart.entry_path()), std::nullopt);
    std::filesystem::rename(exe.parent_path() / "kept", exe);
    EXPECT_EQ(desktop_try_exec(autostart.entry_path()), exe.string());
  }
  struct stat st;
  ASSERT_EQ(::stat(autostart.entry_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Again: the entry as written stays the very same file; one that differs in text or permissions is
  // written anew.
  ASSERT_TRUE(autostart.apply(true));
  EXPECT_EQ(read_file(autostart.entry_path()), text);
  struct stat again;
  ASSERT_EQ(::stat(autostart.entry_path().c_str(), &again), 0);
  EXPECT_EQ(again.st_ino, st.st_ino);
  ASSERT_EQ(::chmod(autostart.entry_path().c_str(), 0600), 0);
  ASSERT_TRUE(autostart.apply(true));
  ASSERT_EQ(::stat(autostart.entry_path().c_str(), &again), 0);
  EXPECT_EQ(again.st_mode & 0777, 0644u);
  ASSERT_TRUE(atomic_replace(autostart.entry_path(), *text + "Hidden=true\n", 0644));
  ASSERT_TRUE(autostart.apply(true));
  EXPECT_EQ(read_file(autostart.entry_path()), text);
  ASSERT_TRUE(autostart.apply(false));
  EXPECT_FALSE(autostart.is_enabled());
  EXPECT_FALSE(std::filesystem::exists(autostart.entry_path()));

  // The application's own entry starts this program.
  auto own = Autostart::for_app("Lumen Quokkas", "lumen-quokkas");
  ASSERT_TRUE(own.apply(true));
  EXPECT_EQ(desktop_argv(own.entry_path()),
            (std::vector<std::string>{std::filesystem::read_symlink("/proc/self/exe").string(), "--autostart"}));
}

TEST(Autostart, ProgramPathAndFailures) {
  TempDir dir;
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  ASSERT_TRUE(atomic_replace(dir / "Lumen Quokkas.AppImage", "image"));
  const std::string image = (dir / "Lumen Quokkas.AppImage").string();
  // The AppImage's file only when this program runs from inside its mount; its variables also reach
  // programs started from an AppImage's launcher, which must not write that image into our entry.
  struct Case {
    const char* name;
    const char* appimage;
    std::string appdir;
    std::string expected;
  } cases[] = {
      {"running from the AppImage", image.c_str(), self.parent_path().string(), image},
      {"no AppImage", nullptr, "", self.string()},
      {"another AppImage's variables", image.c_str(), dir.path().string(), self.string()},
      {"APPIMAGE alone", image.c_str(), "", self.string()},
      {"APPIMAGE names no file", "/home/u/Apps/Lumen Quokkas.AppImage", self.parent_path().string(), self.string()},
  };
  for (const auto& c : cases) {
    ScopedEnv appimage("APPIMAGE", c.appimage);
    ScopedEnv appdir("APPDIR", c.appdir.empty() ? nullptr : c.appdir.c_str());
    EXPECT_EQ(Autostart::current_executable(), c.expected) << c.name;
  }
  // A config folder that cannot exist: the failure is reported, not hidden.
  ASSERT_TRUE(atomic_replace(dir / "file", "x"));
  ScopedEnv config("XDG_CONFIG_HOME", (dir / "file").c_str());
  Autostart autostart("Lumen Quokkas", "lumen-quokkas", "/usr/bin/talvex");
  auto r = autostart.enable();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().full().starts_with("autostart folder")) << r.error().full();
  EXPECT_FALSE(Autostart("Lumen Quokkas", "lumen-quokkas", "").enable());
}

TEST(Autostart, ExecQuoting) {
  struct Case {
    const char* arg;
    const char* quoted;
  } cases[] = {
      {"/usr/bin/talvex", "/usr/bin/talvex"},
      {"/opt/Lumen Quokkas/talvex", R"("/opt/Lumen Quokkas/talvex")"},
      {"/a/$x`y`\"z\\", R"("/a/\\$x\\`y\\`\\"z\\\\")"},
      {"/a/100%", R"("/a/100%%")"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_arg(c.arg), c.quoted) << c.arg;
}

}  // namespace
}  // namespace talvex::test
