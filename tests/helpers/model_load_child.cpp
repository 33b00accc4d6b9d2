// Runs one model load in a process of its own, so a test can watch the library end it.
// Usage: model_load_child FOLDER NAME SIZE SHA256 [NAME SIZE SHA256]...
// Prints the phases it was given, one per line, on standard output, and whether the speech library
// was in the process before and after the load.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "app/recognition/model_loader.h"

using namespace talvex;

namespace {

bool speech_library_mapped() {
  std::ifstream maps("/proc/self/maps");
  std::stringstream text;
  text << maps.rdbuf();
  const std::string all = text.str();
  return all.find(kSpeechLibraryFile) != std::string::npos || all.find("libonnxruntime.so") != std::string::npos;
}

void say_mapped(const char* when) {
  std::printf("speech library %s: %s\n", when, speech_library_mapped() ? "mapped" : "absent");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || (argc - 2) % 3 != 0) {
    std::fprintf(stderr, "usage: model_load_child FOLDER NAME SIZE SHA256...\n");
    return 2;
  }
  ModelSpec spec{"child", "", {}};
  for (int i = 2; i + 2 < argc; i += 3) spec.files.push_back({argv[i], argv[i + 2], std::strtoull(argv[i + 1], nullptr, 10)});
  ModelLoadHooks hooks;
  hooks.set_phase = [](Phase p) {
    std::printf("phase %s\n", std::string(phase_name(p)).c_str());
    std::fflush(stdout);
  };
  hooks.update_model_status = [](const ModelStatusChange&) {};
  hooks.publish = [](std::shared_ptr<Recognizer>) { std::printf("published\n"); };
  hooks.recognition_threads = [] { return 1u; };
  hooks.ui_text = [](std::string_view key) { return std::string(key); };
  hooks.count_error = [](std::string_view) {};
  hooks.cloud_usable = [] { return false; };
  hooks.open_main_window = [] {};
  say_mapped("before the load");
  load_model(spec, argv[1], hooks);
  say_mapped("after the load");
  return 0;
}
