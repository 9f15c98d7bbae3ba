#include "app/linux/PacRunners.h"

#include <dlfcn.h>
#include <link.h>

#include <string>
#include <string_view>
#include <vector>

namespace kestro::app {

namespace {

// A PAC runner module of libproxy, e.g. ".../libproxy/0.4.18/modules/pacrunner_webkit.so".
bool isPacRunner(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash != std::string_view::npos && path.find("/libproxy/") != std::string_view::npos &&
         path.substr(slash + 1).starts_with("pacrunner_");
}

int collectPacRunner(dl_phdr_info* info, std::size_t, void* paths) {
  if (info->dlpi_name != nullptr && isPacRunner(info->dlpi_name)) {
    static_cast<std::vector<std::string>*>(paths)->emplace_back(info->dlpi_name);
  }
  return 0;
}

}  // namespace

void keepPacRunnersLoaded() {
  std::vector<std::string> paths;
  // Opened after the walk: the walk holds the loader's list.
  ::dl_iterate_phdr(collectPacRunner, &paths);
  for (const std::string& path : paths) {
    // Only a module already loaded. The handle is kept on purpose (no dlclose undoes it), and
    // RTLD_NODELETE tells the loader the same; what the module loaded, the JavaScript engine,
    // stays with it.
    [[maybe_unused]] void* const kept =
        ::dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
  }
}

}  // namespace kestro::app
