#pragma once
// The page in a window as the shell sees it. The web engine behind it lives in a module of its own
// (see page_module.h), so nothing here names WebKitGTK: a start in the tray never maps the engine.
#include <memory>
#include <string>

#include "config/app_context.h"

typedef struct _GtkWidget GtkWidget;

namespace talvex {

class CommandDispatcher;
class ShellApp;

class Page {
 public:
  virtual ~Page() = default;
  virtual void start() = 0;  // loads the index page; call once the object is owned by a shared_ptr
  virtual GtkWidget* widget() const = 0;  // the web view
  virtual const std::string& label() const = 0;
  // Any thread.
  virtual void emit(std::string name, std::string payload_json) = 0;
  // Main thread: the window is going away; nothing more reaches the page.
  virtual void shut() = 0;
};

// The module's one entry point. Its name carries the version of this interface, so a module built
// from other sources is refused by name instead of being called with a layout it does not know.
using PageFactory = void (*)(const AppContext* ctx, ShellApp* app, CommandDispatcher* dispatcher,
                             const std::string* label, std::shared_ptr<Page>* out);
inline constexpr const char* kPageFactorySymbol = "talvex_page_new_v1";
inline constexpr const char* kPageModuleFile = "libtalvex-page.so";

}  // namespace talvex
