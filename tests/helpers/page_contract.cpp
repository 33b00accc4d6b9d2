// Prints what the browser tests need to serve the page the way the application does: the policy
// header of the index page (with the hash of the packed script) and the bridge script the shell
// injects and the names of the application's commands, as one JSON object
// {"policy": …, "bridge": …, "commands": […]}.
#include <iostream>

#include "app/commands/command_table.h"
#include "config/app_context.h"
#include "config/page_assets.h"
#include "config/page_scripts.h"
#include "core/runtime/json.h"

int main() {
  auto assets = talvex::embedded_page_assets();
  auto served = talvex::serve_asset(assets, talvex::configured_content_security_policy(), "/");
  if (!served || !served->content_security_policy) {
    std::cerr << "page_contract: the index page has no policy\n";
    return 1;
  }
  talvex::Json commands = talvex::Json::array();
  for (const auto& c : talvex::command_table()) commands.push_back(std::string(c.name));
  talvex::Json out = {{"policy", *served->content_security_policy},
                      {"bridge", talvex::shell_page_scripts().at(0)},
                      {"commands", commands}};
  std::cout << out.dump() << "\n";
  return 0;
}
