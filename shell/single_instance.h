#pragma once
// One running instance per user session: the first process owns a well-known name on the session
// bus; a later one hands its arguments and working folder to it over that name and ends. Without a
// session bus every process runs on its own.
#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;
typedef struct _GDBusMethodInvocation GDBusMethodInvocation;

namespace talvex {

class SingleInstance {
 public:
  using Handler = std::function<void(std::vector<std::string> args, std::string cwd)>;

  // The guard of the running instance; none when another instance took our arguments.
  static std::unique_ptr<SingleInstance> acquire(const std::string& identifier, const std::vector<std::string>& args,
                                                 const std::string& cwd);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Called on the main loop for each later launch.
  void on_second_launch(Handler handler) { handler_ = std::move(handler); }
  // Whether this process holds the name (false without a session bus).
  bool active() const { return registration_ != 0; }

 private:
  SingleInstance() = default;
  static void on_method(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*, GDBusMethodInvocation*,
                        void*);

  GDBusConnection* conn_ = nullptr;
  unsigned registration_ = 0;
  Handler handler_;
};

// The object path for a reverse-domain identifier: "/com/example/app".
std::string instance_object_path(const std::string& identifier);

}  // namespace talvex
