#pragma once
// The desktop's window and menu requests on Qt for a running application.
#include "host/desktop.hpp"

#include <memory>

namespace shell {

class App;

std::unique_ptr<host::WindowSystem> make_window_system(App& app);
std::unique_ptr<host::MenuSystem> make_menu_system(App& app);

}  // namespace shell
